/*
 * sys_arch_int.h - the TCP/IP layer's own records, pools and helpers.
 *
 * lwIP sees only lwip/sys.h and arch/sys_arch.h. This header is for the layer's
 * sources and its tests: the mailbox record and the message slot, the pools' limits,
 * the state that sys_init resets, and the millisecond/tick conversions every wait uses.
 * It needs the kernel's vdl.h and lwIP's headers, never the host's socket headers.
 */
#ifndef VANDREL_SYS_ARCH_INT_H
#define VANDREL_SYS_ARCH_INT_H

#include <cstdint>

#include "lwip/sys.h"
#include "vdl.h"

/* ---- Limits ------------------------------------------------------------------------- */

/** Mailbox records in the pool. */
constexpr std::uint32_t SYS_MBOX_MAX = 28;
/** Message slots in the pool; raise it when the out-of-slots report appears. */
constexpr std::uint32_t SYS_MSG_MAX = 136;
/** Slots held back for posters that have waited sysarch_post_retries times. */
constexpr std::uint32_t SYS_MSG_RESERVE = 8;
/** A poster takes a slot at once only while fewer than this many are in use. */
constexpr std::uint32_t SYS_MSG_FREE_USE = SYS_MSG_MAX - SYS_MSG_RESERVE;
static_assert(SYS_MSG_FREE_USE == 128, "the last 8 of 136 slots are the reserve");

/** Milliseconds of one tick. */
constexpr std::uint32_t SYSARCH_TICK_MS = 1000 / ARCH_TICKS_PER_SECOND;
static_assert(SYSARCH_TICK_MS == 25, "lwIP's milliseconds on a 25 ms tick");

/** Short and long waits of a poster for a free slot, in milliseconds. */
constexpr std::uint32_t SYSARCH_POST_SHORT_WAIT_MS = 25;
constexpr std::uint32_t SYSARCH_POST_LONG_WAIT_MS = 1000;

/* ---- Records ------------------------------------------------------------------------ */

/** A mailbox: the queued slots (newest at the front) and the tick of its last fetch. */
struct sysarch_mbox {
    VdlListHead list;          /* while free: its first word links the next free record */
    std::uint32_t stamp;       /* creation, end of the last fetch, or due tick of a time-out */
};

/** One message slot; hangs on a mailbox's list while it holds a posted message. */
struct sysarch_msg {
    VdlListElem elem;
    void *msg;                 /* the posted message; while free, the next free slot */
};

/** The two semaphores freed last and the entry that the next free overwrites. */
struct sysarch_sem_ring_t {
    sys_sem_t entry[2];
    std::uint32_t index;
};

/** The two mailboxes freed last, not yet released, and the entry the next free takes. */
struct sysarch_mbox_ring_t {
    sysarch_mbox *entry[2];
    std::uint32_t index;
};

/* ---- State (sys_arch.cpp) -------------------------------------------------------------- */

extern sysarch_sem_ring_t sysarch_sem_ring;
extern VdlEvent *sysarch_prot_mutex;
extern VdlEvent *sysarch_msg_sem;

extern sysarch_mbox sysarch_mbox_pool[SYS_MBOX_MAX];
extern std::uint32_t sysarch_mbox_next;
extern sysarch_mbox *sysarch_free_mboxes;
extern sysarch_mbox_ring_t sysarch_mbox_ring;

extern sysarch_msg sysarch_msg_pool[SYS_MSG_MAX];
extern std::uint32_t sysarch_msg_next;
extern sysarch_msg *sysarch_free_msgs;
extern std::uint32_t sysarch_msgs_in_use;
extern std::uint32_t sysarch_msg_waiters;
extern std::uint32_t sysarch_post_retries;

/* ---- Helpers (sys_arch.cpp) -------------------------------------------------------------- */

/** lwIP's milliseconds as kernel ticks: 0 waits for ever, 1 to 24 give 1, else ms / 25. */
std::int32_t sysarch_msToTicks(std::uint32_t ms);
/** Ticks as milliseconds (25 each), wrapping like lwIP's millisecond clock. */
std::uint32_t sysarch_ticksToMs(std::uint32_t ticks);

#endif /* VANDREL_SYS_ARCH_INT_H */
