/*
 * chargen_line.h - the character generator's lines.
 *
 * A line is 59 printable characters, each the one after its predecessor in the cycle
 * of the 94 characters "!" (33) to "~" (126), "!" following "~"; every next line
 * starts one character further. Plain C with no other header, usable from C++.
 */
#ifndef VANDREL_CHARGEN_LINE_H
#define VANDREL_CHARGEN_LINE_H

#ifdef __cplusplus
extern "C" {
#endif

enum {
    CHARGEN_LINE_CHARS = 59,   /* printable characters of one line */
    CHARGEN_FIRST = '!',       /* first character of the cycle, and of every connection */
    CHARGEN_LAST = '~',        /* last character of the cycle */
    CHARGEN_CYCLE = CHARGEN_LAST - CHARGEN_FIRST + 1
};

/** The character after c in the cycle: "!" follows "~". */
char chargen_next(char c);

/**
 * Writes the line that starts with start: CHARGEN_LINE_CHARS characters and a
 * terminating NUL, so line must hold CHARGEN_LINE_CHARS + 1 characters at least.
 */
void chargen_fill_line(char *line, char start);

#ifdef __cplusplus
}
#endif

#endif /* VANDREL_CHARGEN_LINE_H */
