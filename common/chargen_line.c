/*
 * chargen_line.c - the character generator's lines (see chargen_line.h).
 */
#include "chargen_line.h"

char chargen_next(char c)
{
    /* Without the wrap, "~" (126) would step to 127, an unprintable character. */
    return c == CHARGEN_LAST ? (char)CHARGEN_FIRST : (char)(c + 1);
}

void chargen_fill_line(char *line, char start)
{
    char c = start;
    for (int k = 0; k < CHARGEN_LINE_CHARS; ++k) {
        line[k] = c;
        c = chargen_next(c);
    }
    /* The loop filled indexes 0 to 58; this is 59. */
    line[CHARGEN_LINE_CHARS] = '\0';
}
