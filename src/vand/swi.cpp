/*
 * swi.cpp - software interrupts: a ring of pending requests and a handler per number.
 *
 * A request is queued from any level and run at the next scheduling point at task level
 * (inside the calling task's critical section), at the exit of the outermost interrupt
 * (on the interrupt thread), or in the idle loop. Handlers always run with intNesting_g
 * raised, so they count as interrupt level and cannot start a second run of the queue.
 */
#include "vdl_int.h"

/* ---- Local constants ------------------------------------------------------------------- */

/** One entry stays empty, so the ring holds every pending request plus one. */
static constexpr std::uint32_t kRingSize = VDLCFG_MAX_PENDING_SOFTINTS + 1;

static constexpr VdlCheck kSoftIntNumber = {"vdlSoftInt: interrupt number", 2593};
static constexpr VdlCheck kSetHandlerNumber = {"vdlSoftIntSetHandler: interrupt number", 2617};
static constexpr VdlCheck kDelHandlerNumber = {"vdlSoftIntDelHandler: interrupt number", 2640};

/* ---- Local records ------------------------------------------------------------------------- */

struct VdlSoftIntEntry {
    std::uint32_t intno;
    std::uint32_t param;
};

/* ---- Local variables ------------------------------------------------------------------------ */

static VdlSoftIntEntry softIntQueue_g[kRingSize];
static std::uint32_t softIntWrite_g;
static std::uint32_t softIntRead_g;
static VdlSoftIntHandler softIntHandlers_g[VDLCFG_MAX_SOFTINTS];

/* ---- Kernel-internal functions -------------------------------------------------------------- */

/** Empties the queue and removes every handler (vdlInit). */
void vdl_softIntInit(void)
{
    softIntWrite_g = 0;
    softIntRead_g = 0;
    for (VdlSoftIntHandler &handler : softIntHandlers_g) {
        handler = nullptr;
    }
}

/** True while requests wait to be run. */
bool vdl_softIntPending(void)
{
    return softIntRead_g != softIntWrite_g;
}

/**
 * Queues a request inside the critical section.
 * @return true when it was queued, false when 20 were pending and it was dropped
 */
bool vdl_softIntQueue(std::uint32_t intno, std::uint32_t param)
{
    std::int32_t flags;
    arch_intDisable(&flags);
    std::uint32_t next = (softIntWrite_g + 1) % kRingSize;
    bool queued = next != softIntRead_g;
    if (queued) {
        softIntQueue_g[softIntWrite_g] = VdlSoftIntEntry{intno, param};
        softIntWrite_g = next;
    }
    arch_intRestore(flags);
    return queued;
}

/**
 * Runs every queued request, oldest first, with intNesting_g raised. The indices are read
 * again after each handler, so requests that handlers queue run in the same pass. Called
 * only where intNesting_g is 0: inside a task's critical section or at interrupt exit.
 */
void vdl_softIntRun(void)
{
    if (softIntRead_g == softIntWrite_g) {
        return;
    }
    intNesting_g = intNesting_g + 1;
    while (softIntRead_g != softIntWrite_g) {
        VdlSoftIntEntry entry = softIntQueue_g[softIntRead_g];
        VdlSoftIntHandler handler = softIntHandlers_g[entry.intno];
        if (handler != nullptr) {
            handler(entry.param);
        }
        softIntRead_g = (softIntRead_g + 1) % kRingSize;
    }
    intNesting_g = intNesting_g - 1;
}

/* ---- Exported functions ----------------------------------------------------------------------- */

void vdlSoftInt(std::uint32_t intno, std::uint32_t param)
{
    vdl_check(intno < VDLCFG_MAX_SOFTINTS, kSoftIntNumber);
    vdl_softIntQueue(intno, param);
}

std::int32_t vdlSoftIntSetHandler(std::uint32_t intno, VdlSoftIntHandler handler)
{
    vdl_check(intno < VDLCFG_MAX_SOFTINTS, kSetHandlerNumber);
    std::int32_t flags;
    arch_intDisable(&flags);
    std::int32_t result = VDL_ERR_REFUSED;
    if (softIntHandlers_g[intno] == nullptr) {
        softIntHandlers_g[intno] = handler;
        result = 0;
    }
    arch_intRestore(flags);
    return result;
}

std::int32_t vdlSoftIntDelHandler(std::uint32_t intno)
{
    vdl_check(intno < VDLCFG_MAX_SOFTINTS, kDelHandlerNumber);
    std::int32_t flags;
    arch_intDisable(&flags);
    softIntHandlers_g[intno] = nullptr;
    arch_intRestore(flags);
    return 0;
}
