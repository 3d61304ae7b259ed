/*
 * chargen_stream.h - the byte stream a chargen connection carries, from its start.
 *
 * Byte i belongs to line i / 61 at column i % 61: columns 0 to 58 hold the printable
 * character 33 + (line + column) mod 94, column 59 a line feed, column 60 a carriage
 * return. Written from that rule alone, not from the server's code. Plain C.
 */
#ifndef VANDREL_TEST_CHARGEN_STREAM_H
#define VANDREL_TEST_CHARGEN_STREAM_H

#ifdef __cplusplus
extern "C" {
#endif

static inline char chargen_stream_byte(unsigned long i)
{
    unsigned long line = i / 61, column = i % 61;
    if (column == 59) {
        return '\n';
    }
    if (column == 60) {
        return '\r';
    }
    return (char)(33 + (line + column) % 94);
}

#ifdef __cplusplus
}
#endif

#endif
