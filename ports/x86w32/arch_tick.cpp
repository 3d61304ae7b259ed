/*
 * arch_tick.cpp - the start of multitasking, the 25 ms tick, and (with the service layer)
 * the key poll and console output.
 *
 * The host timer releases the tick semaphore every 25 ms; the interrupt thread (the main
 * thread, from the start of multitasking on) sleeps 12 ms, waits for a tick and runs the
 * kernel's tick routine as an interrupt. The semaphore keeps at most 80 ticks; a release
 * beyond that fails and the tick is lost. Without a timer the interrupt thread paces the
 * ticks itself with 25 ms sleeps.
 *
 * Beneath that, the host timer has no thread of its own (host_clock.cpp): the interrupt
 * thread's wait for the tick semaphore is host_timerWait, which sleeps to the period's
 * absolute deadline and runs arch_timerCallback there, on the interrupt thread, for every
 * period that has ended; and the 12 ms pause and the wait for the deadline are one sleep
 * of the host, with the host's finest timer precision (what the minimum timer period is
 * elsewhere). The ticks that reach the kernel are the same as with a timer thread that
 * released the semaphore at each deadline: still paced on absolute time, still at most 80
 * pending and the rest lost, still at most one per 12 ms while a backlog is worked off.
 */
#include "arch_port.h"

/* ---- Local constants ------------------------------------------------------------------ */

/** Sleep of the interrupt thread before each wait for a tick, in ms. */
static constexpr std::uint32_t kTickPauseMs = 12;

/* ---- Local functions --------------------------------------------------------------------- */

/** Once per timer period, as the host timer catches up: one more pending tick (lost beyond 80). */
static void arch_timerCallback(void)
{
    host_semRelease(tickSem_g.load());
}

/** The interrupt thread's endless loop: one tick interrupt per pending tick. */
[[noreturn]] static void arch_timerLoop(void)
{
    for (;;) {
        HostSem *tick = tickSem_g.load();
        if (tick != nullptr) {
            arch_check(host_timerWait(tick, kTickPauseMs), ARCH_CHECK_TICK_WAIT);
        } else {
            host_sleepMs(ARCH_TICK_MS);
        }
        arch_executeInterrupt(vdl_timerTick);
    }
}

/* ---- Exported functions ------------------------------------------------------------------- */

/**
 * Starts multitasking on the main thread, at depth 1 inside the critical section that
 * vdlInit entered: starts the first task's thread, then the tick, and becomes the
 * interrupt thread. Never returns.
 */
void arch_startFirstTask(void)
{
    host_threadSetPriority(HOST_PRIORITY_HIGHEST);
    arch_check(host_semWait(cpuLockSem_g), ARCH_CHECK_START_CPU);
    arch_intRestore(-1);
    arch_startTaskThread(thisTask_g);
    host_semRelease(cpuLockSem_g);

    HostSem *tick = host_semCreate(0, ARCH_MAX_PENDING_TICKS);
    tickSem_g.store(tick);
    if (tick != nullptr && !host_timerStart(ARCH_TICK_MS, arch_timerCallback)) {
        tickSem_g.store(nullptr);
        host_semClose(tick);
    }
    arch_timerLoop();
}

#if VDL_WITH_SVC
/**
 * On every second tick (first on the second), at interrupt level before the tick
 * routine: hands every waiting key with a non-zero code to the service layer.
 */
void arch_keyPoll(void)
{
    std::int32_t before = keyPollCnt_g.load();
    keyPollCnt_g.store(before + 1);
    if (before < 1) {
        return;
    }
    keyPollCnt_g.store(0);
    while (host_keyWaiting()) {
        int key = host_keyRead();
        if (key != 0) {
            svc_keyPut(key);
        }
    }
}

/*
 * Console output is made at any level, at interrupt level too, while a task thread may be
 * suspended inside its own printf holding stdout's lock; so it is written with system
 * calls on the descriptor (host_putChar, host_putText), never through stdio.
 */

/** Writes the low byte of ch to standard output; takes no lock. @return 1 */
int arch_putchar(int ch)
{
    host_putChar(ch & 0xff);
    return 1;
}

/** Writes count characters to standard output in order, as one write; takes no lock. */
void arch_putText(const char *text, std::uint32_t count)
{
    host_putText(text, count);
}
#endif
