/*
 * flags.cpp - flag sets of 31 flags.
 *
 * count holds the flags, bit n for flag n (bit 31 is never set). Each vdlFlagSet wakes
 * at most one waiter, the most important one; a woken waiter that finds the flags
 * already taken by another task waits again. A set at task level runs the pending
 * software interrupts before it sets its flag and wakes.
 */
#include "vdl_event.h"

/* ---- Checks ----------------------------------------------------------------------------- */

static constexpr VdlCheck CHECK_DESTROY_VALID = {"vdlFlagDestroy: flag valid", 2437};
static constexpr VdlCheck CHECK_DESTROY_IN_USE = {"vdlFlagDestroy: flag in use", 2438};
static constexpr VdlCheck CHECK_SET_VALID = {"vdlFlagSet: flag valid", 2450};
static constexpr VdlCheck CHECK_GET_VALID = {"vdlFlagGet: flag valid", 2476};
static constexpr VdlCheck CHECK_GET_TASK_LEVEL = {"vdlFlagGet: not in an interrupt", 2481};
static constexpr VdlCheck CHECK_GET_UNLOCKED = {"vdlFlagGet: scheduler not locked", 2482};
static constexpr VdlCheck CHECK_WAIT_VALID = {"vdlFlagWait: flag valid", 2527};
static constexpr VdlCheck CHECK_WAIT_TASK_LEVEL = {"vdlFlagWait: not in an interrupt", 2532};
static constexpr VdlCheck CHECK_WAIT_UNLOCKED = {"vdlFlagWait: scheduler not locked", 2533};

/* ---- Local functions -------------------------------------------------------------------- */

/** Inside the critical section: takes all set flags. */
static std::int32_t flagsTakeAll(VdlEvent *flags)
{
    std::int32_t all = flags->count;
    flags->count = 0;
    return all;
}

/* ---- Exported functions ----------------------------------------------------------------- */

VdlEvent *vdlFlagCreate(void)
{
    return vdl_eventCreate(0);
}

void vdlFlagDestroy(VdlEvent *flags)
{
    vdl_check(flags != nullptr, CHECK_DESTROY_VALID);
    vdl_eventDestroy(flags, CHECK_DESTROY_IN_USE);
}

std::int32_t vdlFlagSet(VdlEvent *flags, std::uint32_t number)
{
    vdl_check(flags != nullptr, CHECK_SET_VALID);
    if (number >= VDLCFG_MAX_FLAGS) {
        return VDL_ERR_BAD_ARGUMENT;
    }
    std::int32_t section;
    arch_intDisable(&section);
    while (vdl_eventSettle()) {
    }
    flags->count |= static_cast<std::int32_t>(1u << number);
    vdl_eventWake(flags);
    arch_intRestore(section);
    return 0;
}

std::int32_t vdlFlagGet(VdlEvent *flags, std::int32_t mode)
{
    vdl_check(flags != nullptr, CHECK_GET_VALID);
    std::int32_t section;
    arch_intDisable(&section);
    vdl_check(intNesting_g == 0, CHECK_GET_TASK_LEVEL);
    while (flags->count == 0) {
        vdl_eventBlock(flags, VDL_WAIT_FOREVER, CHECK_GET_UNLOCKED);
    }
    std::int32_t result;
    if (mode == VDL_FLAGS_LOWEST) {
        std::uint32_t lowest = arch_nextSetBit(static_cast<std::uint32_t>(flags->count), 0);
        flags->count &= ~static_cast<std::int32_t>(1u << lowest);
        result = static_cast<std::int32_t>(lowest);
    } else {
        result = flagsTakeAll(flags);
    }
    arch_intRestore(section);
    return result;
}

std::int32_t vdlFlagWait(VdlEvent *flags, std::int32_t timeout)
{
    vdl_check(flags != nullptr, CHECK_WAIT_VALID);
    std::int32_t section;
    arch_intDisable(&section);
    vdl_check(intNesting_g == 0, CHECK_WAIT_TASK_LEVEL);
    if (timeout == 0 || flags->count != 0) {
        std::int32_t result = flagsTakeAll(flags);
        arch_intRestore(section);
        return result;
    }
    VdlTask *self = thisTask_g;
    /* The first block puts the task on the sleep list; a block again after the flags
       were taken by another task lets the rest of the time-out run on. */
    vdl_eventBlock(flags, timeout, CHECK_WAIT_UNLOCKED);
    while (flags->count == 0 && (timeout == VDL_WAIT_FOREVER || !vdl_timedOut(self))) {
        vdl_eventBlock(flags, VDL_WAIT_FOREVER, CHECK_WAIT_UNLOCKED);
    }
    if (timeout != VDL_WAIT_FOREVER) {
        vdl_eventUnwait(flags, self);
        if (!vdl_timedOut(self)) {
            vdl_sleepRemove(self);
        }
    }
    std::int32_t result = flagsTakeAll(flags);
    arch_intRestore(section);
    return result;
}
