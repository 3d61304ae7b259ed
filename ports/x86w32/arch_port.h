/*
 * arch_port.h - what the port's sources share: the port's area of the task block, the
 * thread states, the port's flags and host objects, and the lines of its checks.
 *
 * Included by the port's sources and by the port's tests; never by the kernel.
 */
#ifndef ARCH_PORT_H
#define ARCH_PORT_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "host/host.h"
#include "vdl_int.h"

/* ---- Names ---------------------------------------------------------------------------- */

/** The port's source path as its check reports give it. */
constexpr const char *ARCH_SOURCE_NAME = "ports/x86w32/arch_c";

/** Smallest stack of a task thread in bytes. */
constexpr std::uint32_t ARCH_MIN_STACK = 65536;

/** Largest stack of a task thread in bytes: arch_taskInit refuses a task that asks for more. */
constexpr std::uint32_t ARCH_MAX_STACK = HOST_THREAD_MAX_STACK;

/** Pending ticks the tick semaphore holds at most. */
constexpr std::int32_t ARCH_MAX_PENDING_TICKS = 80;

/* ---- Task threads ---------------------------------------------------------------------- */

/** States of a task's thread (ArchTaskData::arch_state). */
constexpr std::int32_t ARCH_STATE_NEW = 0;        /* set up, no host thread yet */
constexpr std::int32_t ARCH_STATE_RUNNING = 1;    /* holds the processor, or parked on taskSem */
constexpr std::int32_t ARCH_STATE_SUSPENDED = 2;  /* suspended by an interrupt-level switch */
constexpr std::int32_t ARCH_STATE_ENDING = 3;     /* ends at its next task-level switch */
constexpr std::int32_t ARCH_STATE_ENDED = 4;      /* done with the task block, ending */

/**
 * The port's area at the start of every task block. Fields that another thread reads
 * while they change are atomics (the dump, the interrupt thread's wait for threadHandle,
 * the thread's own store of its id). may_alias: the kernel declares the area as words.
 */
struct __attribute__((may_alias)) ArchTaskData {
    std::atomic<HostSem *> taskSem;          /* parks the thread after a task-level switch */
    std::atomic<HostThread *> threadHandle;  /* null until the thread is started */
    std::atomic<std::uint32_t> threadId;     /* host thread id */
    std::atomic<std::int32_t> arch_state;    /* ARCH_STATE_... */
    VdlTaskFunc taskFunc;                    /* what the thread runs */
    void *taskArg;                           /* its argument */
    std::uint32_t stackSize;                 /* bytes, at least ARCH_MIN_STACK */
    std::int32_t threadPriority;             /* HOST_PRIORITY_... the thread gives itself */
    std::atomic<std::int32_t> blockIntFl;    /* blockInterrupt_g saved while suspended */
};

static_assert(offsetof(VdlTask, archArea) == 0, "the port's area starts the task block");
static_assert(sizeof(ArchTaskData) <= sizeof(VdlTask::archArea), "the port's area fits");
static_assert(std::atomic<HostSem *>::is_always_lock_free &&
                  std::atomic<std::int32_t>::is_always_lock_free,
              "the task block's atomics are plain words");

/** The port's area of a task block. */
inline ArchTaskData *arch_data(VdlTask *task)
{
    return reinterpret_cast<ArchTaskData *>(task->archArea);
}

/* ---- Flags and host objects (arch_cpu.cpp) ------------------------------------------------ */

/* Every flag is read and written with sequentially consistent loads and stores, never a
   read-modify-write; see the handshake in arch_cpu.cpp. */
extern std::atomic<std::int32_t> taskLockCnt_g;
extern std::atomic<std::int32_t> blockInterrupt_g;
extern std::atomic<std::int32_t> interruptWaiting_g;
extern std::atomic<std::int32_t> interruptActive_g;
extern std::atomic<std::int32_t> interruptExecuting_g;
extern std::atomic<std::int32_t> interruptMutexCnt_g;
extern std::atomic<std::uint32_t> interruptThreadId_g;
extern std::atomic<std::int32_t> idleWaiting_g;
extern std::atomic<std::int32_t> archInitDone_g;
extern std::atomic<std::int32_t> keyPollCnt_g;
extern std::atomic<std::int32_t> idleTaskSetUp_g;

extern HostSem *cpuLockSem_g;
extern HostMutex *interruptMutex_g;
extern HostSem *interruptWaitSem_g;
extern HostSem *idleSem_g;
extern std::atomic<HostSem *> tickSem_g;

/* ---- Checks ------------------------------------------------------------------------------ */

/** The line that a port check's report prints. */
enum ArchCheckLine : int {
    ARCH_CHECK_HALT_AFTER_ASSERT = 195,  /* halt after the kernel assertion report: CPU lock */
    ARCH_CHECK_HALT = 239,               /* every other halt: CPU lock */
    ARCH_CHECK_ENTER_MUTEX = 337,        /* interrupt entry: interrupt mutex */
    ARCH_CHECK_ENTER_CONSUME = 352,      /* interrupt entry: consume a pending wake-up */
    ARCH_CHECK_ENTER_WAIT = 357,         /* interrupt entry: wait for the depth to fall */
    ARCH_CHECK_ENTER_CPU = 361,          /* interrupt entry: CPU lock */
    ARCH_CHECK_ENTER_DEPTH = 372,        /* interrupt entry: depth still 0 */
    ARCH_CHECK_ENTRY_RETURNED = 452,     /* thread entry: vdlTaskExit returned */
    ARCH_CHECK_START_SEM = 460,          /* thread start: semaphore made */
    ARCH_CHECK_START_THREAD = 468,       /* thread start: host thread started */
    ARCH_CHECK_TICK_WAIT = 523,          /* timer loop: tick semaphore */
    ARCH_CHECK_INIT_WAITSEM = 554,       /* init: interruptWaitSem_g made */
    ARCH_CHECK_INIT_CPULOCK = 557,       /* init: cpuLockSem_g made */
    ARCH_CHECK_INIT_MUTEX = 560,         /* init: interruptMutex_g made */
    ARCH_CHECK_INIT_IDLESEM = 563,       /* init: idleSem_g made */
    ARCH_CHECK_SWITCH_EXECUTING = 632,   /* task switch: no interrupt executes */
    ARCH_CHECK_SWITCH_CALLER = 633,      /* task switch: caller is the running task */
    ARCH_CHECK_SWITCH_NEXT = 634,        /* task switch: next differs */
    ARCH_CHECK_SWITCH_DEPTH = 635,       /* task switch: depth above 0 */
    ARCH_CHECK_SWITCH_SUSP_CPU = 657,    /* task switch to suspended: CPU lock */
    ARCH_CHECK_SWITCH_SUSP_DEPTH = 658,  /* task switch to suspended: depth 1 */
    ARCH_CHECK_SWITCH_SUSP_RESUME = 662, /* task switch to suspended: previous count 1 */
    ARCH_CHECK_SWITCH_NEW_CPU = 668,     /* task switch to new: CPU lock */
    ARCH_CHECK_SWITCH_NEW_DEPTH = 669,   /* task switch to new: depth 1 */
    ARCH_CHECK_SWITCH_NEXT_STATE = 674,  /* task switch: next is new, running or suspended */
    ARCH_CHECK_SWITCH_PARK = 679,        /* task switch: own semaphore */
    ARCH_CHECK_SWITCH_OLD_STATE = 686,   /* task switch: caller was running or ending */
    ARCH_CHECK_SWITCH_WOKEN_DEPTH = 688, /* task switch, woken: depth above 0 */
    ARCH_CHECK_ISW_STATE = 698,          /* interrupt switch: current is running */
    ARCH_CHECK_ISW_SUSPEND = 709,        /* interrupt switch: previous count 0 */
    ARCH_CHECK_ISW_SUSP_DEPTH = 727,     /* interrupt switch to suspended: depth 0 */
    ARCH_CHECK_ISW_SUSP_RESUME = 732,    /* interrupt switch to suspended: previous count 1 */
    ARCH_CHECK_ISW_NEW_DEPTH = 737,      /* interrupt switch to new: depth 0 */
    ARCH_CHECK_ISW_NEXT_STATE = 742,     /* interrupt switch: next is new, running or suspended */
    ARCH_CHECK_START_CPU = 754,          /* start of multitasking: CPU lock */
    ARCH_CHECK_IDLE_WAIT = 770,          /* idle wait: idle semaphore */
    ARCH_CHECK_DISABLE_CALLER = 788,     /* critical section: caller is the running task */
    ARCH_CHECK_DISABLE_EXECUTING = 800,  /* critical section: no interrupt executes */
    ARCH_CHECK_RESTORE_DEPTH = 821,      /* restore: depth above 0 */
    ARCH_CHECK_RESTORE_FLAGS = 822,      /* restore: flags differ from the depth */
    ARCH_CHECK_RESTORE_EXECUTING = 823,  /* restore: no interrupt executes */
    ARCH_CHECK_RESTORE_CALLER = 826,     /* restore: caller is the running task */
    ARCH_CHECK_RESTORE_NESTED = 830,     /* restore at depth 2 or more: flags not 0 */
    ARCH_CHECK_RESTORE_OUTER = 835,      /* restore at depth 1: flags 0 or less */
};

/** Reports the port check of the given line and halts, unless ok holds. */
inline void arch_check(bool ok, ArchCheckLine line)
{
    if (!ok) {
        arch_assertDump(ARCH_SOURCE_NAME, line);
    }
}

/* ---- The port's own operations across its sources ----------------------------------------- */

/** Enters interrupt level: returns holding the interrupt mutex and the CPU lock. */
void arch_interruptEnter(void);
/** Leaves interrupt level (one nesting level). */
void arch_interruptLeave(void);
/** Makes the task's semaphore and host thread (the task is new). */
void arch_startTaskThread(VdlTask *task);
/** Hands the processor to the task that an interrupt-level switch chose, if one did; on the
    interrupt's thread after it gave back the CPU lock, while it still holds the mutex. */
void arch_handOverFromInterrupt(void);
#if VDL_WITH_SVC
/** The key poll of every second tick: hands each waiting non-zero key to svc_keyPut. */
void arch_keyPoll(void);
#endif

#endif /* ARCH_PORT_H */
