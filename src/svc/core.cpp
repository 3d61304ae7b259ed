/*
 * core.cpp - start-up, the root task, named tasks and kernel objects, processor load.
 *
 * svcInit makes the heap area one free block and starts the kernel with the root task in
 * place of the program's first task. The root task, in this order: installs the end
 * handler on itself and then the idle hook, measures the idle reference over one window
 * of 40 ticks while only the idle task runs, sets up the registry, the console and keys
 * and the bottom halves (whose task is the first named one, t0), registers itself as
 * "root-task" and calls the program's first function.
 *
 * Processor load: the idle hook counts its calls per window of 40 ticks; a window's count
 * against the reference gives the load. The figures change only inside the kernel's
 * critical section.
 *
 * Named tasks and objects reserve their name first, then create the kernel object and
 * complete the entry; a failed creation removes the name again. Tasks made here carry
 * the end handler, which removes their name when they end.
 */
#include "svc_int.h"

/* ---- Local constants ------------------------------------------------------------------- */

/** The root task's sleeps: one tick to reach a tick boundary, then the window and two more. */
static constexpr std::uint32_t ROOT_ALIGN_TICKS = 1;
static constexpr std::uint32_t ROOT_MEASURE_TICKS = SVC_LOAD_WINDOW_TICKS + 2;

/* ---- Exported variables ------------------------------------------------------------------ */

VdlTaskFunc rootFirstTask_g;
void *rootFirstArg_g;

std::uint32_t idleCount_g;
std::uint32_t windowEnd_g;
std::uint32_t lastWindow_g;
std::uint32_t loadReference_g;
std::uint32_t loadScaled_g;

/* ---- Local functions --------------------------------------------------------------------- */

static void setEndHandler(VdlTask *task)
{
    task->endHandler = svc_taskEndHandler;
}

/* Reserve the name, create the object, complete the entry (or remove it again). */
template <typename Handle, typename Create>
static Handle *createNamed(std::uint32_t kind, const char *name, const char *pattern, Create create)
{
    SvcRegEntry *entry = svc_regReserve(kind, name == nullptr ? pattern : name);
    if (entry == nullptr) {
        return nullptr;
    }
    Handle *h = create();
    if (h == nullptr) {
        svc_regRemove(kind, 0, entry);
        return nullptr;
    }
    svc_regSetHandle(entry, reinterpret_cast<std::uintptr_t>(h));
    return h;
}

/* ---- Start-up and the root task ------------------------------------------------------------ */

void svcInit(VdlTaskFunc firstTask, void *firstArg, std::uint32_t priority, std::uint32_t stackSize,
             std::uint32_t idleStack)
{
    rootFirstTask_g = firstTask;
    rootFirstArg_g = firstArg;
    svc_heapInit();
    vdlInit(svc_rootTask, nullptr, priority, stackSize, idleStack);
}

/** The root task: sets the layer up, then runs the program's first function. */
void svc_rootTask(void *arg)
{
    setEndHandler(thisTask_g);
    vdlIdleSetHook(svc_idleHook);

    vdlTaskSleep(ROOT_ALIGN_TICKS);
    std::int32_t flags;
    arch_intDisable(&flags);
    windowEnd_g = tickCounter_g + SVC_LOAD_WINDOW_TICKS;
    idleCount_g = 0;
    arch_intRestore(flags);
    vdlTaskSleep(ROOT_MEASURE_TICKS);

    arch_intDisable(&flags);
    std::uint32_t reference = lastWindow_g == 0 ? 1 : lastWindow_g;
    arch_intRestore(flags);
    loadScaled_g = 0;
    if (reference > SVC_LOAD_SCALE_LIMIT) {
        reference >>= SVC_LOAD_SCALE_SHIFT;
        loadScaled_g = 1;
    }
    loadReference_g = reference;

    svc_regInit();
    svc_consoleInit();
    svc_bottomHalfInit();
    SvcRegEntry *entry = svc_regReserve(SVC_KIND_TASK, "root-task");
    if (entry != nullptr) {
        svc_regSetHandle(entry, reinterpret_cast<std::uintptr_t>(vdlTaskGetCurrent()));
    }
    rootFirstTask_g(rootFirstArg_g);
}

/**
 * The idle hook: counts its calls and closes the window once its end tick has come. The
 * pass that closes a window is the first pass of the next one, so every window counts the
 * passes of its own 40 ticks, as the reference window does (which the root task opens
 * with a count of 0 before the idle task's first pass in it).
 */
void svc_idleHook(void)
{
    std::uint32_t now = tickCounter_g;
    std::int32_t flags;
    arch_intDisable(&flags);
    if (static_cast<std::int32_t>(now - windowEnd_g) < 0) {
        ++idleCount_g;
    } else {
        lastWindow_g = idleCount_g;
        windowEnd_g = now + SVC_LOAD_WINDOW_TICKS;
        idleCount_g = 1;
    }
    arch_intRestore(flags);
}

/* ---- Processor load -------------------------------------------------------------------------- */

/** The load in per cent of one window's idle count against the reference. */
std::uint32_t svc_loadPercent(std::uint32_t b)
{
    if (loadScaled_g) {
        b >>= SVC_LOAD_SCALE_SHIFT;
    }
    std::uint32_t reference = loadReference_g == 0 ? 1 : loadReference_g;  /* 0 before start-up measured it */
    std::int32_t d = static_cast<std::int32_t>(reference - b);
    if (d < 0) {
        return 0;
    }
    /* 64 bits: a scaled reference can reach 2^21, whose product with 2048 needs 33 */
    std::uint64_t load = (std::uint64_t{static_cast<std::uint32_t>(d)} * 2048u / reference) / 20u;
    return load > 100 ? 100 : static_cast<std::uint32_t>(load);
}

std::uint32_t svcCpuLoad(void)
{
    std::uint32_t now = tickCounter_g;
    std::int32_t flags;
    arch_intDisable(&flags);
    std::uint32_t b = lastWindow_g;
    if (static_cast<std::int32_t>(now - windowEnd_g - SVC_LOAD_WINDOW_TICKS) >= 0) {
        /* the idle task has not closed a window for a whole window: it did not run */
        windowEnd_g = now + SVC_LOAD_WINDOW_TICKS;
        idleCount_g = 0;
        lastWindow_g = 0;
    }
    arch_intRestore(flags);
    return svc_loadPercent(b);
}

/* ---- Named tasks ------------------------------------------------------------------------------ */

VdlTask *svcTaskCreate(VdlTaskFunc func, void *arg, std::uint32_t priority, std::uint32_t stackSize,
                       const char *name)
{
    SvcRegEntry *entry = svc_regReserve(SVC_KIND_TASK, name == nullptr ? "t*" : name);
    if (entry == nullptr) {
        return nullptr;
    }
    vdlSchedulerLock();
    VdlTask *t = vdlTaskCreate(func, arg, priority, stackSize);
    if (t != nullptr) {
        setEndHandler(t);
        svc_regSetHandle(entry, reinterpret_cast<std::uintptr_t>(t));
    }
    vdlSchedulerUnlock();
    if (t == nullptr) {
        svc_regRemove(SVC_KIND_TASK, 0, entry);
    }
    return t;
}

/** The end handler of the layer's tasks: phase 0 removes the task's name. */
void svc_taskEndHandler(VdlTask *task, int phase)
{
    if (phase == 0) {
        svc_regRemove(SVC_KIND_TASK, reinterpret_cast<std::uintptr_t>(task), nullptr);
    }
}

/* ---- Named kernel objects ---------------------------------------------------------------------- */

VdlEvent *svcSemaCreate(std::int32_t initCount, std::uint32_t options, const char *name)
{
    return createNamed<VdlEvent>(SVC_KIND_SEMA, name, "s*", [initCount] { return vdlSemaCreate(initCount); });
}

void svcSemaDestroy(VdlEvent *sema)
{
    if (sema != nullptr) {
        svc_regRemove(SVC_KIND_SEMA, reinterpret_cast<std::uintptr_t>(sema), nullptr);
        vdlSemaDestroy(sema);
    }
}

VdlEvent *svcMutexCreate(std::uint32_t options, const char *name)
{
    return createNamed<VdlEvent>(SVC_KIND_MUTEX, name, "m*", [] { return vdlMutexCreate(); });
}

void svcMutexDestroy(VdlEvent *mutex)
{
    if (mutex != nullptr) {
        svc_regRemove(SVC_KIND_MUTEX, reinterpret_cast<std::uintptr_t>(mutex), nullptr);
        vdlMutexDestroy(mutex);
    }
}

VdlEvent *svcFlagCreate(const char *name)
{
    return createNamed<VdlEvent>(SVC_KIND_FLAG, name, "f*", [] { return vdlFlagCreate(); });
}

void svcFlagDestroy(VdlEvent *flags)
{
    if (flags != nullptr) {
        svc_regRemove(SVC_KIND_FLAG, reinterpret_cast<std::uintptr_t>(flags), nullptr);
        vdlFlagDestroy(flags);
    }
}

VdlTimer *svcTimerCreate(const char *name)
{
    return createNamed<VdlTimer>(SVC_KIND_TIMER, name, "r*", [] { return vdlTimerCreate(); });
}

void svcTimerDestroy(VdlTimer *timer)
{
    if (timer != nullptr) {
        svc_regRemove(SVC_KIND_TIMER, reinterpret_cast<std::uintptr_t>(timer), nullptr);
        vdlTimerDestroy(timer);
    }
}

/* ---- Message buffers ----------------------------------------------------------------------------- */

void *svcMessageAlloc(std::uint32_t size)
{
    if (size > VDLCFG_MAX_MESSAGE_BYTES) {
        return nullptr;
    }
    return vdlMessageAlloc();
}

void svcMessageFree(void *buffer)
{
    vdlMessageFree(buffer);
}

std::int32_t svcMessageSend(void *buffer, VdlTask *task)
{
    return vdlMessageSend(buffer, task);
}
