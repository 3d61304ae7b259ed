/*
 * arch.h - the contract between the kernel and its host port.
 *
 * The port turns one console process into one virtual processor: every task runs on a
 * host thread of its own, exactly one task thread holds the processor at a time, and
 * the process's main thread becomes the interrupt thread that runs the 25 ms tick.
 * Each operation below says in one line what the kernel expects of it; the definitions
 * say how the port does it.
 */
#ifndef ARCH_H
#define ARCH_H

#include <cstdint>

#include "vdl.h"
#include "vdl_config.h"

/* ---- What the kernel relies on ---------------------------------------------------- */

/** Pointer-sized words of the port's area at the start of every task block. */
constexpr std::uint32_t ARCH_TASK_WORDS = VDLCFG_SERVICE_LAYER ? 17 : 16;

/** Tick period in milliseconds. */
constexpr std::uint32_t ARCH_TICK_MS = 1000 / ARCH_TICKS_PER_SECOND;
static_assert(ARCH_TICK_MS == 25, "the kernel's time base is a 25 ms tick");

extern "C" {

/* ---- Called by the kernel ---------------------------------------------------------- */

/** Makes the port's host objects (once); first step of vdlInit. */
void arch_init(void);
/** Enters the critical section (nests); stores the depth found in *flags. */
void arch_intDisable(int32_t *flags);
/** Leaves one level of the critical section; flags is what arch_intDisable stored. */
void arch_intRestore(int32_t flags);
/** First set bit of mask at or after bit start, searching upward and wrapping. */
uint32_t arch_nextSetBit(uint32_t mask, uint32_t start);
/** Prepares a task's port area inside the critical section; 0 when accepted. */
int32_t arch_taskInit(VdlTask *task, uint32_t stackSize, VdlTaskFunc func, void *arg);
/** Marks the running task so that its thread ends at its next task-level switch. */
void arch_taskExit(VdlTask *task);
/** Task-level switch to nextTask_g; returns when the caller is chosen again. */
void arch_switchFromTask(void);
/** Interrupt-level switch to nextTask_g on the interrupt thread; returns to the interrupt. */
void arch_switchFromInterrupt(void);
/** Starts thisTask_g and the tick; turns the calling thread into the interrupt thread. */
[[noreturn]] void arch_startFirstTask(void);
/** The idle task's wait: returns once an interrupt has ended since the last call. */
void arch_idle(void);
/** Kernel assertion report and halt. */
[[noreturn]] void arch_assertFailed(const char *text, const char *file, int line);

/* ---- The port's own operations ------------------------------------------------------ */

/** Runs routine as an interrupt between vdl_isrBegin and vdl_isrEnd. A host thread that
    carries no task (a simulated device) gets the interrupt thread's host level at its first
    interrupt, unless it already runs at that level or higher. */
void arch_executeInterrupt(void (*routine)(void));
/** Locks and unlocks the simulated system from any host thread. */
void arch_systemLock(void);
void arch_systemUnlock(void);
/** Port check report with the state dump, and halt. */
[[noreturn]] void arch_assertDump(const char *file, int line);
/** Stops the calling thread for good. */
[[noreturn]] void arch_halt(void);

#if VDL_WITH_SVC
/** Writes one character to standard output; returns 1. Takes no lock (a system call). */
int arch_putchar(int ch);
/** Writes count characters to standard output in order; takes no lock (a system call). */
void arch_putText(const char *text, uint32_t count);
/** The service layer's key routine, run at interrupt level by the key poll. */
void svc_keyPut(int key);
#endif

}  // extern "C"

#endif /* ARCH_H */
