/*
 * console.cpp - console output, the format engine and the key ring.
 *
 * Output: every output call of a task that may wait takes the console semaphore; an
 * output call that writes gathers its text in a chunk of OUT_CHUNK characters on its own
 * stack and hands each full chunk, and the rest at the end of the call, to the port's
 * arch_putText (one system call each, rather than one per character). svcSprintf takes
 * the same lock and writes into the caller's buffer. Each run of the engine has its own
 * sink (the chunk, the output function or the buffer position) and digit buffer on the
 * caller's stack; the globals formatOut_g, sprintfPtr_g and digitBuf_g serve only
 * svc_format, the engine's entry for its tests.
 *
 * A caller that cannot wait (interrupt level, or the scheduler locked, as in a bottom
 * half) never takes the semaphore. consoleBusy_g tells it whether another call is writing
 * to the port right now, perhaps switched out in the middle of its text. (The port's
 * output takes no lock, so such a caller never waits for a task switched out inside it,
 * nor for one switched out inside its own printf.) If none is, the caller
 * writes its text at once; else the text goes into the deferred buffer, and the writing
 * call sends it out right after its own text, before it lets the console go. So a text
 * never lands inside another call's text; it may land between two calls that a task
 * makes for one line. The deferred buffer holds SVC_CONSOLE_DEFER_BYTES characters; a
 * text that does not fit any more is dropped whole and counted in consoleDropped_g.
 * svcSprintf of such a caller formats straight into its buffer.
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

/** Deferred characters the writing call takes out per critical section. */
static constexpr std::uint32_t DEFER_CHUNK = 64;
/** Characters an output call gathers on its stack before it hands them to the port. */
static constexpr std::uint32_t OUT_CHUNK = 128;

static const char NULL_TEXT[] = "(null)";
static const char LOWER_DIGITS[] = "0123456789abcdef";
static const char UPPER_DIGITS[] = "0123456789ABCDEF";

/* ---- Exported variables ------------------------------------------------------------------ */

VdlEvent *consoleSema_g;
SvcOutFunc formatOut_g;
char *sprintfPtr_g;
char digitBuf_g[SVC_DIGIT_BUF_BYTES];

volatile std::uint32_t consoleBusy_g;
char consoleDeferred_g[SVC_CONSOLE_DEFER_BYTES];
std::uint32_t deferRead_g;
std::uint32_t deferCount_g;
std::uint32_t consoleDropped_g;

std::uint8_t keyRing_g[SVC_KEY_RING_SLOTS];
volatile std::uint32_t keyWrite_g;
volatile std::uint32_t keyRead_g;
std::int32_t keyWaiters_g;
VdlEvent *keySema_g;

/* ---- Local records ---------------------------------------------------------------------- */

/* Where one run of the engine puts its characters, and its digit buffer. */
struct FormatSink {
    SvcOutFunc out;      /* each character, while buf and chunk are null */
    char *buf;           /* else the next position in a caller's buffer */
    char *digits;        /* SVC_DIGIT_BUF_BYTES */
    char *chunk;         /* else OUT_CHUNK characters gathered for the port */
    std::uint32_t held;  /* characters in chunk */
};

/* ---- Local functions --------------------------------------------------------------------- */

/* Hands the gathered characters to the port, in order. */
static void flushChunk(FormatSink &sink)
{
    if (sink.held > 0) {
        arch_putText(sink.chunk, sink.held);
        sink.held = 0;
    }
}

static void put(FormatSink &sink, int ch)
{
    if (sink.buf != nullptr) {
        *sink.buf++ = static_cast<char>(ch);
    } else if (sink.chunk != nullptr) {
        sink.chunk[sink.held++] = static_cast<char>(ch);
        if (sink.held == OUT_CHUNK) {
            flushChunk(sink);
        }
    } else {
        sink.out(ch);
    }
}

static void putText(FormatSink &sink, const char *s)
{
    if (s == nullptr) {
        s = NULL_TEXT;
    }
    for (; *s != '\0'; ++s) {
        if (*s == '\n') {
            put(sink, '\r');
        }
        put(sink, static_cast<unsigned char>(*s));
    }
}

/* Digits least significant first, then the fill up to the width, then the digits. */
static void putNumber(FormatSink &sink, std::uint32_t value, std::uint32_t base, const char *digits,
                      std::uint32_t width, char fill)
{
    std::uint32_t count = 0;
    do {
        sink.digits[count++] = digits[value % base];
        value /= base;
    } while (value != 0);
    for (; width > count; --width) {
        put(sink, fill);
    }
    while (count > 0) {
        put(sink, sink.digits[--count]);
    }
}

static void formatInto(FormatSink &sink, const char *fmt, const std::uintptr_t *args);

static bool isWidthDigit(char c)
{
    return c >= '1' && c <= '9';
}

/* Inside the critical section: true when the caller may wait for the console, a task with
   the scheduler unlocked. The level is read inside the section, where it is the caller's
   own. */
static bool callerCanWaitHere(void)
{
    return intNesting_g == 0 && schedLock_g == 0;
}

/* The same, outside the critical section. */
static bool callerCanWait(void)
{
    std::int32_t flags;
    arch_intDisable(&flags);
    bool canWait = callerCanWaitHere();
    arch_intRestore(flags);
    return canWait;
}

/* The deferred buffer's output function; called only inside the critical section. A
   character that finds the buffer full is counted in consoleDropped_g. */
static int deferPut(int ch)
{
    if (deferCount_g == SVC_CONSOLE_DEFER_BYTES) {
        ++consoleDropped_g;
    } else {
        consoleDeferred_g[(deferRead_g + deferCount_g) % SVC_CONSOLE_DEFER_BYTES] = static_cast<char>(ch);
        ++deferCount_g;
    }
    return 1;
}

/* Defers one call's whole text, inside the critical section; a text that does not fit is
   dropped whole (and counted), so no line is left cut short. */
static void deferText(const char *fmt, const std::uintptr_t *args)
{
    char digits[SVC_DIGIT_BUF_BYTES];
    FormatSink deferred = {deferPut, nullptr, digits, nullptr, 0};
    std::uint32_t count = deferCount_g;
    std::uint32_t dropped = consoleDropped_g;
    formatInto(deferred, fmt, args);
    if (consoleDropped_g != dropped) {
        consoleDropped_g += deferCount_g - count;
        deferCount_g = count;
    }
}

/* Ends the writing of the call that set consoleBusy_g: sends out what callers that
   could not wait left meanwhile (more may come while it writes), then clears the flag in
   the section that finds the deferred buffer empty. */
static void consoleRelease(void)
{
    char chunk[DEFER_CHUNK];
    for (;;) {
        std::int32_t flags;
        arch_intDisable(&flags);
        std::uint32_t n = 0;
        for (; n < DEFER_CHUNK && deferCount_g > 0; ++n) {
            chunk[n] = consoleDeferred_g[deferRead_g];
            deferRead_g = (deferRead_g + 1) % SVC_CONSOLE_DEFER_BYTES;
            --deferCount_g;
        }
        if (n == 0) {
            consoleBusy_g = 0;
        }
        arch_intRestore(flags);
        if (n == 0) {
            return;
        }
        arch_putText(chunk, n);
    }
}

/* One output call: the engine over fmt and args to the port (see the file's head). */
static void consoleWrite(const char *fmt, const std::uintptr_t *args)
{
    std::int32_t flags;
    arch_intDisable(&flags);
    bool locks = callerCanWaitHere();
    if (locks) {
        arch_intRestore(flags);
        vdlSemaWait(consoleSema_g, VDL_WAIT_FOREVER);
        arch_intDisable(&flags);
    } else if (consoleBusy_g != 0) {
        deferText(fmt, args);
        arch_intRestore(flags);
        return;
    }
    consoleBusy_g = 1;
    arch_intRestore(flags);
    char digits[SVC_DIGIT_BUF_BYTES];
    char chunk[OUT_CHUNK];
    FormatSink direct = {nullptr, nullptr, digits, chunk, 0};
    formatInto(direct, fmt, args);
    flushChunk(direct);
    consoleRelease();
    if (locks) {
        vdlSemaSignal(consoleSema_g);
    }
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
 * The format engine, into the given sink. The end of the format ends the output, also in
 * the middle of a directive.
 */
static void formatInto(FormatSink &sink, const char *fmt, const std::uintptr_t *args)
{
    std::uint32_t i = 0;
    for (;;) {
        char c = *fmt++;
        if (c == '\0') {
            return;
        }
        if (c != '%') {
            if (c == '\n') {
                put(sink, '\r');
            }
            put(sink, static_cast<unsigned char>(c));
            continue;
        }
        char cur = *fmt;
        if (cur == '\0') {
            return;
        }
        if (cur == '%') {
            put(sink, '%');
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
                put(sink, '-');
                word = 0u - word;  /* the magnitude; -2^31 gives 2^31 */
            }
            putNumber(sink, word, 10, LOWER_DIGITS, width, fill);
            break;
        }
        case 'u':
            putNumber(sink, word, 10, LOWER_DIGITS, width, fill);
            break;
        case 'o':
            putNumber(sink, word, 8, LOWER_DIGITS, width, fill);
            break;
        case 'x':
            putNumber(sink, word, 16, LOWER_DIGITS, width, fill);
            break;
        case 'X':
            putNumber(sink, word, 16, UPPER_DIGITS, width, fill);
            break;
        case 'c':
            put(sink, static_cast<unsigned char>(value));
            break;
        case 's':
            putText(sink, reinterpret_cast<const char *>(value));
            break;
        default:
            break;  /* an unknown letter prints nothing; its word stays taken */
        }
    }
}

/** The format engine over formatOut_g (with sprintfPtr_g and digitBuf_g), for its tests. */
void svc_format(const char *fmt, const std::uintptr_t *args)
{
    FormatSink sink = {formatOut_g, nullptr, digitBuf_g, nullptr, 0};
    formatInto(sink, fmt, args);
}

/* ---- Exported functions: output ------------------------------------------------------------ */

void svcPutChar(int ch)
{
    std::uintptr_t word = static_cast<unsigned char>(ch);
    consoleWrite("%c", &word);  /* the low byte as it is, no carriage return */
}

void svcPrintString(const char *s)
{
    std::uintptr_t word = reinterpret_cast<std::uintptr_t>(s);
    consoleWrite("%s", &word);
}

void svcPrintf(const char *fmt, const std::uintptr_t *args)
{
    consoleWrite(fmt, args);
}

void svcSprintf(char *buf, const char *fmt, const std::uintptr_t *args)
{
    bool locks = callerCanWait();
    if (locks) {
        vdlSemaWait(consoleSema_g, VDL_WAIT_FOREVER);
    }
    char digits[SVC_DIGIT_BUF_BYTES];
    FormatSink own = {nullptr, buf, digits, nullptr, 0};
    formatInto(own, fmt, args);
    *own.buf = '\0';
    if (locks) {
        vdlSemaSignal(consoleSema_g);
    }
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
