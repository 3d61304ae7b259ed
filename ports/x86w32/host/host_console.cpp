/*
 * host_console.cpp - set-up of the layer, console output, key input, and the end of the
 * process on SIGINT and SIGTERM.
 *
 * Console output is plain write system calls on the descriptor, never stdio: a task thread
 * may be suspended inside its own printf, holding stdout's lock, and the console's text is
 * written at interrupt level too. A write that a signal cuts short goes on with the rest.
 * Standard output's stdio stream (for task code's own printf) gets a line buffer of its
 * own, so a pipe or a file sees every line of it as soon as it is complete.
 *
 * SIGINT and SIGTERM are blocked in every thread and taken by a signal thread with
 * sigwait: it runs ordinary code, not a handler, so it can restore the terminal and flush
 * what stdout's stream holds before it ends the process with the same signal. It only
 * tries stdout's lock (a suspended task thread may hold it for good): after 20 tries 5 ms
 * apart it ends the process without that flush.
 *
 * Keys come from standard input one byte each. A terminal is switched to non-canonical,
 * no-echo mode while the program runs; a pipe delivers its bytes as they are; once the
 * input has ended, no key waits any more.
 */
#include "host_int.h"

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

/* ---- Set-up of the other sources (host_thread.cpp) ----------------------------------------- */

void host_pinToStartCpu(void);
bool host_threadsInit(void);

/* ---- Local variables ------------------------------------------------------------------------ */

static std::atomic<bool> initDone_s{false};
static char stdoutBuffer_s[4096];
static termios savedTerminal_s;
static std::atomic<bool> terminalChanged_s{false};
static int keyAhead_s = -1;      /* a byte read by host_keyWaiting, not yet taken */
static bool inputEnded_s = false;

/* ---- Local functions -------------------------------------------------------------------------- */

/* Writes count bytes to a descriptor in as few system calls as it takes; a call that a
   signal cuts short goes on with the rest. Takes no lock; errno is kept. */
static void writeAll(int fd, const char *text, std::size_t count)
{
    int saved = errno;
    while (count > 0) {
        ssize_t put = write(fd, text, count);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            break;
        }
        text += put;
        count -= static_cast<std::size_t>(put);
    }
    errno = saved;
}

static void restoreTerminal(void)
{
    if (terminalChanged_s.exchange(false)) {
        HOST_CALL(tcsetattr(0, TCSANOW, &savedTerminal_s));
    }
}

static void keyModeOn(void)
{
    if (isatty(0) == 0 || tcgetattr(0, &savedTerminal_s) != 0) {
        return;
    }
    termios keys = savedTerminal_s;
    keys.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    keys.c_cc[VMIN] = 1;
    keys.c_cc[VTIME] = 0;
    if (HOST_CALL(tcsetattr(0, TCSANOW, &keys))) {
        terminalChanged_s.store(true);
        std::atexit(restoreTerminal);
    }
}

static void stopSignals(sigset_t *set)
{
    sigemptyset(set);
    sigaddset(set, SIGINT);
    sigaddset(set, SIGTERM);
}

static void *signalMain(void *)
{
    host_threadSetName("signals");
    sigset_t set;
    stopSignals(&set);
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    restoreTerminal();
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (ftrylockfile(stdout) == 0) {
            fflush_unlocked(stdout);
            funlockfile(stdout);
            break;
        }
        host_sleepMs(5);
    }
    signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    HOST_CALL(pthread_sigmask(SIG_UNBLOCK, &one, nullptr));
    HOST_CALL(kill(getpid(), sig));
    host_stopForever();
}

static int readByte(bool wait)
{
    for (;;) {
        if (!wait) {
            pollfd fd = {0, POLLIN, 0};
            int n = poll(&fd, 1, 0);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return -1;
            }
            if ((fd.revents & (POLLIN | POLLHUP)) == 0) {
                inputEnded_s = true;   /* not readable at all (closed, invalid) */
                return -1;
            }
        }
        unsigned char byte;
        ssize_t got = read(0, &byte, 1);
        if (got == 1) {
            return byte;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && errno == EAGAIN) {
            return -1;
        }
        inputEnded_s = true;
        return -1;
    }
}

/* ---- Exported functions --------------------------------------------------------------------------- */

void host_init(bool keyInput)
{
    if (initDone_s.exchange(true)) {
        return;
    }
    host_pinToStartCpu();
    sigset_t set;
    stopSignals(&set);
    HOST_CALL(pthread_sigmask(SIG_BLOCK, &set, nullptr));
    HOST_CALL(setvbuf(stdout, stdoutBuffer_s, _IOLBF, sizeof stdoutBuffer_s));
    if (keyInput) {
        keyModeOn();
    }
    pthread_t thread;
    pthread_attr_t attr;
    if (HOST_CALL(pthread_attr_init(&attr))) {
        HOST_CALL(pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED));
        HOST_CALL(pthread_create(&thread, &attr, signalMain, nullptr));
        pthread_attr_destroy(&attr);
    }
    host_threadsInit();
}

int host_putChar(int ch)
{
    char byte = static_cast<char>(ch);
    writeAll(1, &byte, 1);
    return ch;
}

void host_putText(const char *text, std::uint32_t count)
{
    writeAll(1, text, count);
}

void host_errPrintf(const char *format, ...)
{
    char line[512];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    if (n < 0) {
        return;
    }
    writeAll(2, line, n < static_cast<int>(sizeof line) ? static_cast<std::size_t>(n) : sizeof line - 1);
}

bool host_keyWaiting(void)
{
    if (keyAhead_s >= 0) {
        return true;
    }
    if (inputEnded_s) {
        return false;
    }
    keyAhead_s = readByte(false);
    return keyAhead_s >= 0;
}

int host_keyRead(void)
{
    int key = keyAhead_s;
    keyAhead_s = -1;
    if (key < 0 && !inputEnded_s) {
        key = readByte(true);
    }
    return key < 0 ? 0 : key;
}
