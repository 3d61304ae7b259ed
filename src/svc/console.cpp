/*
 * console.cpp - console output, the format engine and the key ring.
 *
 * Output: every output call takes the console semaphore, points the engine's output
 * function at the port's arch_putchar and hands the text over one character at a time;
 * svcSprintf takes the same lock and points the engine at the caller's buffer. The engine,
 * its buffer position and its digit buffer are single globals guarded by that lock.
 *
 * The engine reads one pointer-sized word per directive (two for a '*' width), in order:
 * d and i use the low 32 bits as signed, u, o, x and X as unsigned, c the low byte, s the
 * whole word as a string address, '*' the low 8 bits. A line feed of the format or of a
 * string gets a carriage return before it; a %c line feed does not.
 *
 * Keys: the port's key poll (interrupt level) and software interrupt 0 put keys into a
 * ring of 11 slots (10 usable); svcKeyWait takes them, waiting on a semaphore while the
 * ring is empty. The ring's indices and the waiter count change only inside the kernel's
 * critical section.
 */
#include "svc_int.h"

/* ---- Local constants ------------------------------------------------------------------ */

static const char NULL_TEXT[] = "(null)";
static const char LOWER_DIGITS[] = "0123456789abcdef";
static const char UPPER_DIGITS[] = "0123456789ABCDEF";

/* ---- Exported variables ------------------------------------------------------------------ */

VdlEvent *consoleSema_g;
SvcOutFunc formatOut_g;
char *sprintfPtr_g;
char digitBuf_g[SVC_DIGIT_BUF_BYTES];

std::uint8_t keyRing_g[SVC_KEY_RING_SLOTS];
volatile std::uint32_t keyWrite_g;
volatile std::uint32_t keyRead_g;
std::int32_t keyWaiters_g;
VdlEvent *keySema_g;

/* ---- Local functions --------------------------------------------------------------------- */

static void putText(const char *s)
{
    if (s == nullptr) {
        s = NULL_TEXT;
    }
    for (; *s != '\0'; ++s) {
        if (*s == '\n') {
            formatOut_g('\r');
        }
        formatOut_g(static_cast<unsigned char>(*s));
    }
}

/* Digits least significant first, then the fill up to the width, then the digits. */
static void putNumber(std::uint32_t value, std::uint32_t base, const char *digits,
                      std::uint32_t width, char fill)
{
    std::uint32_t count = 0;
    do {
        digitBuf_g[count++] = digits[value % base];
        value /= base;
    } while (value != 0);
    for (; width > count; --width) {
        formatOut_g(fill);
    }
    while (count > 0) {
        formatOut_g(digitBuf_g[--count]);
    }
}

static bool isWidthDigit(char c)
{
    return c >= '1' && c <= '9';
}

static void consoleLock(void)
{
    vdlSemaWait(consoleSema_g, VDL_WAIT_FOREVER);
}

static void consoleUnlock(void)
{
    vdlSemaSignal(consoleSema_g);
}

static void keySoftInt(std::uint32_t key)
{
    svc_keyPut(static_cast<int>(key));
}

/* ---- Exported functions: the engine -------------------------------------------------------- */

/** svcSprintf's output function: stores the character and moves the position on. */
int svc_bufferPutChar(int ch)
{
    *sprintfPtr_g++ = static_cast<char>(ch);
    return 1;
}

/**
 * The format engine. Called only with the console lock held and formatOut_g set.
 * The end of the format ends the output, also in the middle of a directive.
 */
void svc_format(const char *fmt, const std::uintptr_t *args)
{
    std::uint32_t i = 0;
    for (;;) {
        char c = *fmt++;
        if (c == '\0') {
            return;
        }
        if (c != '%') {
            if (c == '\n') {
                formatOut_g('\r');
            }
            formatOut_g(static_cast<unsigned char>(c));
            continue;
        }
        char cur = *fmt;
        if (cur == '\0') {
            return;
        }
        if (cur == '%') {
            formatOut_g('%');
            ++fmt;
            continue;
        }

        std::uintptr_t value = args[i++];  /* taken before the rest of the directive is read */
        std::uint32_t width = 0;
        char fill = ' ';
        if (isWidthDigit(cur)) {
            width = static_cast<std::uint32_t>(cur - '0');
            cur = *++fmt;
        } else {
            if (cur == ' ') {
                cur = *++fmt;
            } else if (cur == '0' || cur == '.') {
                fill = '0';
                cur = *++fmt;
            }
            if (isWidthDigit(cur)) {
                width = static_cast<std::uint32_t>(cur - '0');
                cur = *++fmt;
            } else if (cur == '*') {
                width = static_cast<std::uint32_t>(args[i++] & 0xFFu);
                cur = *++fmt;
            }
        }
        if (cur == 'h' || cur == 'l') {
            cur = *++fmt;
        }
        if (cur == '\0') {
            return;
        }
        ++fmt;  /* past the conversion letter */

        std::uint32_t word = static_cast<std::uint32_t>(value);
        switch (cur) {
        case 'd':
        case 'i': {
            std::int32_t v = static_cast<std::int32_t>(word);
            if (v < 0) {
                formatOut_g('-');
                word = 0u - word;  /* the magnitude; -2^31 gives 2^31 */
            }
            putNumber(word, 10, LOWER_DIGITS, width, fill);
            break;
        }
        case 'u':
            putNumber(word, 10, LOWER_DIGITS, width, fill);
            break;
        case 'o':
            putNumber(word, 8, LOWER_DIGITS, width, fill);
            break;
        case 'x':
            putNumber(word, 16, LOWER_DIGITS, width, fill);
            break;
        case 'X':
            putNumber(word, 16, UPPER_DIGITS, width, fill);
            break;
        case 'c':
            formatOut_g(static_cast<unsigned char>(value));
            break;
        case 's':
            putText(reinterpret_cast<const char *>(value));
            break;
        default:
            break;  /* an unknown letter prints nothing; its word stays taken */
        }
    }
}

/* ---- Exported functions: output ------------------------------------------------------------ */

void svcPutChar(int ch)
{
    consoleLock();
    arch_putchar(static_cast<unsigned char>(ch));
    consoleUnlock();
}

void svcPrintString(const char *s)
{
    std::uintptr_t word = reinterpret_cast<std::uintptr_t>(s);
    consoleLock();
    formatOut_g = arch_putchar;
    svc_format("%s", &word);
    consoleUnlock();
}

void svcPrintf(const char *fmt, const std::uintptr_t *args)
{
    consoleLock();
    formatOut_g = arch_putchar;
    svc_format(fmt, args);
    consoleUnlock();
}

void svcSprintf(char *buf, const char *fmt, const std::uintptr_t *args)
{
    consoleLock();
    sprintfPtr_g = buf;
    formatOut_g = svc_bufferPutChar;
    svc_format(fmt, args);
    *sprintfPtr_g = '\0';
    consoleUnlock();
}

/* ---- Exported functions: keys --------------------------------------------------------------- */

/**
 * The key routine: puts a key into the ring (a full ring drops it) and wakes a waiting
 * reader. Run at interrupt level by the port's key poll and as the handler of software
 * interrupt 0.
 */
void svc_keyPut(int key)
{
    std::int32_t flags;
    arch_intDisable(&flags);
    std::uint32_t next = keyWrite_g + 1;
    if (next == SVC_KEY_RING_SLOTS) {
        next = 0;
    }
    if (next != keyRead_g) {
        keyRing_g[keyWrite_g] = static_cast<std::uint8_t>(key);
        keyWrite_g = next;
    }
    std::int32_t waiters = keyWaiters_g;
    arch_intRestore(flags);
    if (waiters != 0) {
        vdlSemaSignal(keySema_g);
    }
}

int svcKeyWait(void)
{
    std::int32_t flags;
    arch_intDisable(&flags);
    while (keyRead_g == keyWrite_g) {
        ++keyWaiters_g;
        arch_intRestore(flags);
        vdlSemaWait(keySema_g, VDL_WAIT_FOREVER);
        arch_intDisable(&flags);
        --keyWaiters_g;
    }
    std::uint8_t key = keyRing_g[keyRead_g];
    std::uint32_t next = keyRead_g + 1;
    keyRead_g = next == SVC_KEY_RING_SLOTS ? 0 : next;
    arch_intRestore(flags);
    return static_cast<signed char>(key);
}

int svcKeyAvailable(void)
{
    return keyRead_g != keyWrite_g ? 1 : 0;
}

/** Sets up the key ring, its semaphore, software interrupt 0 and the console lock. */
void svc_consoleInit(void)
{
    /* The ring's indices start at 0 with the program and are not reset here: keys that
       the port's poll delivered while the root task calibrated (piped input is there from
       the first poll on) stay in the ring for the first reader instead of being lost. */
    keyWaiters_g = 0;
    keySema_g = vdlSemaCreate(0);
    vdlSoftIntSetHandler(SVC_SOFTINT_KEYS, keySoftInt);
    consoleSema_g = vdlSemaCreate(1);
}
