/*
 * arch_switch.cpp - task threads: setting up a task's port area, starting, parking,
 * suspending, resuming and ending its host thread, the two context switches, and the
 * idle wait.
 *
 * Each transition of a thread's arch_state (table in arch_cpu.cpp) has one function
 * here, which tests the state it starts from where the port has a check for it and
 * writes the new state in one place. The two switches only choose the transitions.
 *
 * A task's thread is started when the task first gets the processor, by whoever switches
 * to it: the running task's thread (task level), the interrupt thread (interrupt level),
 * or the main thread for the first task. An ending task's block goes back to the kernel's
 * pool before its last switch, and the next task may take it for a new task as soon as it
 * runs; so the ending thread takes its two handles out of the block while it still holds
 * the processor and never touches the block after the hand-over.
 */
#include "arch_port.h"

/* ---- Local constants ---------------------------------------------------------------------- */

/** Longest sleep while waiting for a thread handle that its starter has not stored yet. */
static constexpr std::uint32_t kMaxHandleSleepMs = 100;

/* ---- Local variables ---------------------------------------------------------------------- */

/** The task that an interrupt-level switch chose and whose thread does not have the processor
    yet; read and written only by the thread that holds the interrupt mutex. */
static VdlTask *handOverTo_s = nullptr;

/* ---- Local records -------------------------------------------------------------------------- */

/** What an ending thread takes out of its task block before the hand-over. */
struct ArchEndingThread {
    HostSem *taskSem;
    HostThread *thread;
};

/* ---- Local functions: thread entry ------------------------------------------------------------ */

/** Writes the decimal digits of n at out; @return the position after them. */
static char *putNumber(char *out, std::uint32_t n)
{
    char digits[10];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n != 0);
    while (count > 0) {
        *out++ = digits[--count];
    }
    return out;
}

/**
 * Names the calling task thread after its task as it starts: "idle-task" for the idle
 * task, else "task-p<priority>-s<slot>" (at most 12 characters), the task's priority and
 * its slot among the tasks of that priority. A reused carrier thus gets each new task's
 * name. No formatting call of the C library: the thread may be suspended at any point.
 */
static void nameTaskThread(VdlTask *task)
{
    if (arch_data(task)->threadPriority == HOST_PRIORITY_IDLE) {
        host_threadSetName("idle-task");
        return;
    }
    char name[16] = "task-p";
    char *end = putNumber(name + 6, VDLCFG_MAX_PRIORITIES - 1 - task->group);
    *end++ = '-';
    *end++ = 's';
    end = putNumber(end, arch_nextSetBit(task->bitmask, 0));
    *end = '\0';
    host_threadSetName(name);
}

/** The start routine of every task thread: runs the task function, then ends the task. */
static void arch_taskThreadEntry(void *arg)
{
    VdlTask *task = static_cast<VdlTask *>(arg);
    ArchTaskData *data = arch_data(task);
    data->threadId.store(host_threadSelf());
    host_threadSetPriority(data->threadPriority);
    nameTaskThread(task);
    data->taskFunc(data->taskArg);
    vdlTaskExit();
    arch_check(false, ARCH_CHECK_ENTRY_RETURNED);
}

/* ---- Local functions: transitions ------------------------------------------------------------- */

/** running (parked): wakes a thread parked at task level; it goes on inside its switch. */
static void threadWake(VdlTask *task)
{
    host_semRelease(arch_data(task)->taskSem.load());
}

/**
 * running: parks the calling task's thread on its own semaphore until a switch to it
 * releases it; it goes on at the depth that the switching thread had.
 */
static void threadPark(HostSem *ownSem)
{
    arch_check(host_semWait(ownSem), ARCH_CHECK_SWITCH_PARK);
    arch_check(taskLockCnt_g.load() > 0, ARCH_CHECK_SWITCH_WOKEN_DEPTH);
}

/**
 * suspended -> running: gives the thread back its blockInterrupt_g and undoes its
 * suspension; it goes on at the latest once the caller has woken it with
 * host_threadResumeEnd on the handle returned (after giving back the CPU lock, which the
 * thread may want at once).
 */
static HostThread *threadResume(VdlTask *task, ArchCheckLine resumeCheck, bool restoreDepth)
{
    ArchTaskData *data = arch_data(task);
    HostThread *thread = data->threadHandle.load();
    blockInterrupt_g.store(data->blockIntFl.load());
    data->arch_state.store(ARCH_STATE_RUNNING);
    if (restoreDepth) {
        arch_intRestore(-1);
    }
    arch_check(host_threadResumeBegin(thread) == 1, resumeCheck);
    return thread;
}

/**
 * running -> suspended: on the interrupt thread, stops the running task's thread
 * wherever it is and keeps its blockInterrupt_g with it.
 */
static void threadSuspend(VdlTask *task)
{
    ArchTaskData *data = arch_data(task);
    arch_check(data->arch_state.load() == ARCH_STATE_RUNNING, ARCH_CHECK_ISW_STATE);
    std::uint32_t pause = 0;
    while (data->threadHandle.load() == nullptr) {
        host_sleepMs(pause);
        pause = pause < kMaxHandleSleepMs ? pause + 1 : kMaxHandleSleepMs;
    }
    arch_check(host_threadSuspend(data->threadHandle.load()) == 0, ARCH_CHECK_ISW_SUSPEND);
    data->arch_state.store(ARCH_STATE_SUSPENDED);
    data->blockIntFl.store(blockInterrupt_g.load());
    blockInterrupt_g.store(0);
}

/**
 * ending -> ended: takes the handles out of the block, which belongs to the kernel's pool
 * again; after this the ending thread reads nothing more from it.
 */
static ArchEndingThread threadFinish(VdlTask *task)
{
    ArchTaskData *data = arch_data(task);
    ArchEndingThread ending = {data->taskSem.load(), data->threadHandle.load()};
    data->taskSem.store(nullptr);
    data->arch_state.store(ARCH_STATE_ENDED);
    return ending;
}

/** ended: gives back the handles and ends the calling thread (exit code 0). */
[[noreturn]] static void threadEnd(ArchEndingThread ending)
{
    if (ending.taskSem != nullptr) {
        host_semClose(ending.taskSem);
    }
    host_threadClose(ending.thread);
    host_threadEnd();
}

/* ---- Exported functions: transitions ----------------------------------------------------------- */

/**
 * -> new: fills the port's area of a task block (inside the critical section). The first
 * block set up after the port's initialisation is the idle task's and gets the idle task's
 * host level (HOST_PRIORITY_IDLE, the interrupt thread's nice value). Makes no host object.
 * @return 0, or 1 (the block untouched) for a stack above ARCH_MAX_STACK, which no host
 *         thread of the port has
 */
std::int32_t arch_taskInit(VdlTask *task, std::uint32_t stackSize, VdlTaskFunc func, void *arg)
{
    if (stackSize > ARCH_MAX_STACK) {
        return 1;
    }
    ArchTaskData *data = arch_data(task);
    data->arch_state.store(ARCH_STATE_NEW);
    data->threadId.store(0);
    data->threadHandle.store(nullptr);
    data->taskSem.store(nullptr);
    data->stackSize = stackSize >= ARCH_MIN_STACK ? stackSize : ARCH_MIN_STACK;
    data->taskFunc = func;
    data->taskArg = arg;
    data->threadPriority = HOST_PRIORITY_BELOW_NORMAL;
    if (idleTaskSetUp_g.load() == 0) {
        data->threadPriority = HOST_PRIORITY_IDLE;
        idleTaskSetUp_g.store(1);
    }
    data->blockIntFl.store(0);
    return 0;
}

/** running -> ending: the task's thread ends at its next task-level switch. */
void arch_taskExit(VdlTask *task)
{
    arch_data(task)->arch_state.store(ARCH_STATE_ENDING);
}

/**
 * new -> running: makes the task's semaphore and starts its host thread, which begins
 * with the processor and outside any critical section. The thread's handle and id are in
 * the block before it runs: started at an interrupt's end, once the CPU lock is given
 * back, the task may run, end and leave its block to a new task at once, and a store after
 * the start would then give the new task this thread's handle.
 */
void arch_startTaskThread(VdlTask *task)
{
    ArchTaskData *data = arch_data(task);
    HostSem *sem = host_semCreate(0, 1);
    arch_check(sem != nullptr, ARCH_CHECK_START_SEM);
    data->taskSem.store(sem);
    data->arch_state.store(ARCH_STATE_RUNNING);
    std::uint32_t tid = 0;
    HostThread *thread = host_threadTake(data->stackSize, &tid);
    arch_check(thread != nullptr, ARCH_CHECK_START_THREAD);
    data->threadId.store(tid);
    data->threadHandle.store(thread);
    host_threadRun(thread, arch_taskThreadEntry, task);
}

/* ---- Exported functions: switches ---------------------------------------------------------------- */

/**
 * Task-level switch, on the running task's thread inside its critical section: makes
 * nextTask_g the running task and hands it the processor; returns when the caller gets
 * the processor back, or ends the caller's thread when its task is ending. A new or
 * suspended next task is only taken over at depth 1 (checks 669, 658).
 */
void arch_switchFromTask(void)
{
    VdlTask *current = thisTask_g;
    VdlTask *next = nextTask_g;
    ArchTaskData *own = arch_data(current);
    ArchTaskData *their = arch_data(next);
    std::int32_t oldState = own->arch_state.load();

    arch_check(interruptExecuting_g.load() == 0, ARCH_CHECK_SWITCH_EXECUTING);
    arch_check(own->threadId.load() == host_threadSelf(), ARCH_CHECK_SWITCH_CALLER);
    arch_check(next != current, ARCH_CHECK_SWITCH_NEXT);
    arch_check(taskLockCnt_g.load() > 0, ARCH_CHECK_SWITCH_DEPTH);

    if (idleWaiting_g.load() != 0) {
        idleWaiting_g.store(0);
        host_semRelease(idleSem_g);
    }
    thisTask_g = next;
    HostSem *ownSem = own->taskSem.load();
    ArchEndingThread ending = {nullptr, nullptr};
    if (oldState == ARCH_STATE_ENDING) {
        ending = threadFinish(current);
    }

    switch (their->arch_state.load()) {
    case ARCH_STATE_RUNNING:
        threadWake(next);
        break;
    case ARCH_STATE_SUSPENDED: {
        host_sleepMs(0);
        arch_check(host_semWait(cpuLockSem_g), ARCH_CHECK_SWITCH_SUSP_CPU);
        arch_check(taskLockCnt_g.load() == 1, ARCH_CHECK_SWITCH_SUSP_DEPTH);
        HostThread *resumed = threadResume(next, ARCH_CHECK_SWITCH_SUSP_RESUME, true);
        host_semRelease(cpuLockSem_g);
        /* Woken only now: a thread of a higher host level (the idle task's), woken under
           the lock, would run at once and wait for the lock still held. An interrupt that
           comes in between finds the next task running and may suspend it again; its
           suspension is served once the wake has come. */
        host_threadResumeEnd(resumed);
        break;
    }
    case ARCH_STATE_NEW:
        arch_check(host_semWait(cpuLockSem_g), ARCH_CHECK_SWITCH_NEW_CPU);
        arch_check(taskLockCnt_g.load() == 1, ARCH_CHECK_SWITCH_NEW_DEPTH);
        arch_intRestore(-1);
        arch_startTaskThread(next);
        host_semRelease(cpuLockSem_g);
        break;
    default:
        arch_check(false, ARCH_CHECK_SWITCH_NEXT_STATE);
    }

    switch (oldState) {
    case ARCH_STATE_RUNNING:
        threadPark(ownSem);
        return;
    case ARCH_STATE_ENDING:
        threadEnd(ending);
    default:
        arch_check(false, ARCH_CHECK_SWITCH_OLD_STATE);
    }
}

/**
 * Interrupt-level switch, on the interrupt thread at the end of an interrupt (it holds
 * the CPU lock): suspends the running task's thread and makes nextTask_g the running
 * task. The interrupt flags are cleared here, so the next task may enter its critical
 * section at once. The next task's thread gets the processor only once the interrupt has
 * given back the CPU lock (arch_handOverFromInterrupt): woken earlier, it would find the
 * lock still held at its first entry into the critical section and wait for the interrupt
 * thread, which the host may have switched out for it.
 */
void arch_switchFromInterrupt(void)
{
    VdlTask *current = thisTask_g;
    VdlTask *next = nextTask_g;
    threadSuspend(current);
    thisTask_g = next;

    switch (arch_data(next)->arch_state.load()) {
    case ARCH_STATE_RUNNING:
        /* Parked at task level inside the critical section: it goes on at depth 1. */
        taskLockCnt_g.store(1);
        break;
    case ARCH_STATE_SUSPENDED:
        arch_check(taskLockCnt_g.load() == 0, ARCH_CHECK_ISW_SUSP_DEPTH);
        break;
    case ARCH_STATE_NEW:
        arch_check(taskLockCnt_g.load() == 0, ARCH_CHECK_ISW_NEW_DEPTH);
        break;
    default:
        arch_check(false, ARCH_CHECK_ISW_NEXT_STATE);
    }
    interruptActive_g.store(0);
    interruptExecuting_g.store(0);
    handOverTo_s = next;
}

/**
 * The second half of an interrupt-level switch. The interrupt mutex keeps every other
 * interrupt out until the chosen task's thread has been woken, resumed or started, and no
 * task thread runs meanwhile (the switched-out one is suspended, the chosen one not yet
 * going), so nothing can take the CPU lock or switch away from the chosen task first.
 */
void arch_handOverFromInterrupt(void)
{
    VdlTask *next = handOverTo_s;
    if (next == nullptr) {
        return;
    }
    handOverTo_s = nullptr;
    switch (arch_data(next)->arch_state.load()) {
    case ARCH_STATE_RUNNING:
        threadWake(next);
        break;
    case ARCH_STATE_SUSPENDED:
        host_threadResumeEnd(threadResume(next, ARCH_CHECK_ISW_SUSP_RESUME, false));
        break;
    case ARCH_STATE_NEW:
        arch_startTaskThread(next);
        break;
    default:
        arch_check(false, ARCH_CHECK_ISW_NEXT_STATE);
    }
}

/* ---- Exported functions: idle wait ------------------------------------------------------------------ */

/**
 * The idle task's wait, outside the critical section: returns once an interrupt has
 * ended, at once when one ended since the last call (the semaphore keeps one release).
 */
void arch_idle(void)
{
    idleWaiting_g.store(1);
    arch_check(host_semWait(idleSem_g), ARCH_CHECK_IDLE_WAIT);
}
