/*
 * atomic.cpp - atomic variables: 32-bit integers of the caller changed in one step with
 * respect to every task and interrupt routine, through the critical section.
 */
#include "vdl_int.h"

/* ---- Local constants ------------------------------------------------------------------- */

static constexpr VdlCheck kSetPointer = {"vdlAtomicSet: variable pointer", 2665};
static constexpr VdlCheck kGetPointer = {"vdlAtomicGet: variable pointer", 2681};
static constexpr VdlCheck kAddPointer = {"vdlAtomicAdd: variable pointer", 2698};
static constexpr VdlCheck kSubPointer = {"vdlAtomicSub: variable pointer", 2716};

/* ---- Local functions --------------------------------------------------------------------- */

/* Sums wrap at 32 bits: computed unsigned, so the wrap is defined. */
static std::int32_t wrapAdd(std::int32_t a, std::int32_t b)
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

static std::int32_t wrapSub(std::int32_t a, std::int32_t b)
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}

/* ---- Exported functions -------------------------------------------------------------------- */

void vdlAtomicSet(VdlAtomic *var, std::int32_t value)
{
    vdl_check(var != nullptr, kSetPointer);
    std::int32_t flags;
    arch_intDisable(&flags);
    *var = value;
    arch_intRestore(flags);
}

std::int32_t vdlAtomicGet(VdlAtomic *var)
{
    vdl_check(var != nullptr, kGetPointer);
    std::int32_t flags;
    arch_intDisable(&flags);
    std::int32_t value = *var;
    arch_intRestore(flags);
    return value;
}

std::int32_t vdlAtomicAdd(VdlAtomic *var, std::int32_t value)
{
    vdl_check(var != nullptr, kAddPointer);
    std::int32_t flags;
    arch_intDisable(&flags);
    std::int32_t old = *var;
    *var = wrapAdd(old, value);
    arch_intRestore(flags);
    return old;
}

std::int32_t vdlAtomicSub(VdlAtomic *var, std::int32_t value)
{
    vdl_check(var != nullptr, kSubPointer);
    std::int32_t flags;
    arch_intDisable(&flags);
    std::int32_t old = *var;
    *var = wrapSub(old, value);
    arch_intRestore(flags);
    return old;
}
