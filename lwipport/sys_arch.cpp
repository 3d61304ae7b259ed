/*
 * sys_arch.cpp - lwIP's operating-system layer on the kernel.
 *
 * Principle of operation. Every lwIP thread is a kernel task, and lwIP's semaphores
 * are kernel semaphores. A mailbox is a kernel blocking list: each posted message
 * rides in a message slot from a fixed pool, queued at the list's front and fetched
 * from its back, so a mailbox is first in, first out and has no limit of its own. The
 * pools, free lists, rings and lwIP's statistics are changed only under the scheduler
 * lock, which this layer never holds across a kernel call that can block or wake; the
 * lists guard themselves in the kernel. lwIP's protection (SYS_ARCH_PROTECT) is one
 * kernel mutex that its owner may lock again.
 *
 * Freed semaphores and mailboxes are not given back at once: each waits in a ring of
 * two until the second later free pushes it out, so a late signal or post to an
 * object that lwIP has just let go of still lands on a live kernel object.
 *
 * Times. lwIP counts milliseconds, the kernel ticks of 25 ms: 0 ms waits without limit,
 * 1 to 24 ms wait one tick, longer waits ms / 25 ticks. A wait reports the ticks it
 * took as milliseconds (25 each); one that ended before the next tick reports 12.
 *
 * The layer runs at task level, but for sys_mbox_trypost_fromisr (kernel calls only). Its
 * fatal conditions report through sysarch_assert_fail with this source's name
 * "lwipport/sys_arch" and fixed lines; the report takes no lock of the C library.
 */
#include "sys_arch_int.h"

#include <cerrno>
#include <cstdio>
#include <unistd.h>

#include "lwip/err.h"
#include "lwip/opt.h"
#include "lwip/stats.h"
#include "lwip/sys.h"

/* ---- Local constants ------------------------------------------------------------------ */

/** The layer's source name as its fatal reports give it. */
static constexpr const char *SYSARCH_SOURCE_NAME = "lwipport/sys_arch";

/** One fatal report: its text and its report line. */
struct SysarchReport {
    const char *text;
    int line;
};

static constexpr SysarchReport SYSARCH_NO_SEMAPHORE = {"sys_arch: failed to create semaphore", 762};
static constexpr SysarchReport SYSARCH_NO_MUTEX = {"sys_arch: failed to create mutex", 766};
static constexpr SysarchReport SYSARCH_NO_SLOT = {
    "WARNING: sys_arch: out of message memory, please increase SYS_MSG_MAX\n", 517};
static constexpr SysarchReport SYSARCH_NO_LIST_SEMAPHORE = {
    "WARNING: sys_arch: out of Vandrel semaphores(2), please increase VDLCFG_MAX_EVENTS\n", 585};

/** Highest kernel priority a thread may be given. */
static constexpr std::uint32_t SYSARCH_MAX_PRIORITY = 31;
/** Priority at which requests above the highest one start their search. */
static constexpr int SYSARCH_DEFAULT_PRIORITY = 1;
/** A wait that ends before the next tick counts as half a tick. */
static constexpr std::uint32_t SYSARCH_SHORT_WAIT_MS = 12;

/* ---- State ------------------------------------------------------------------------------ */

sysarch_sem_ring_t sysarch_sem_ring;
VdlEvent *sysarch_prot_mutex;
VdlEvent *sysarch_msg_sem;

sysarch_mbox sysarch_mbox_pool[SYS_MBOX_MAX];
std::uint32_t sysarch_mbox_next;
sysarch_mbox *sysarch_free_mboxes;
sysarch_mbox_ring_t sysarch_mbox_ring;

sysarch_msg sysarch_msg_pool[SYS_MSG_MAX];
std::uint32_t sysarch_msg_next;
sysarch_msg *sysarch_free_msgs;
std::uint32_t sysarch_msgs_in_use;
std::uint32_t sysarch_msg_waiters;
std::uint32_t sysarch_post_retries = 4;

/* ---- Local helpers ------------------------------------------------------------------------ */

[[noreturn]] static void sysarch_fail(const SysarchReport &report)
{
    sysarch_assert_fail(report.text, report.line, SYSARCH_SOURCE_NAME);
}

/* Counts a creation in lwIP's statistics (used and its highest value, or a failure). */
static void sysarch_statCreated(stats_syselem &elem, bool created)
{
    vdlSchedulerLock();
    if (created) {
        elem.used++;
        if (elem.used > elem.max) {
            elem.max = elem.used;
        }
    } else {
        elem.err++;
    }
    vdlSchedulerUnlock();
}

static std::uint32_t sysarch_min(std::uint32_t a, std::uint32_t b)
{
    return a < b ? a : b;
}

/* The free-mailbox list links its records through their first word. */
static sysarch_mbox *sysarch_mboxLink(const sysarch_mbox *mbox)
{
    return reinterpret_cast<sysarch_mbox *>(mbox->list.next);
}

static void sysarch_setMboxLink(sysarch_mbox *mbox, sysarch_mbox *next)
{
    mbox->list.next = reinterpret_cast<VdlListElem *>(next);
}

/*
 * Takes a free slot, under the scheduler lock. Without the reserve a slot is taken only
 * while fewer than SYS_MSG_FREE_USE are in use. When none is taken and countWaiter is
 * set, the caller is counted among the posters waiting for one, in the same section,
 * so that a slot freed just after it is seen wakes it.
 */
static sysarch_msg *sysarch_slotTake(bool mayUseReserve, bool countWaiter)
{
    sysarch_msg *slot = nullptr;
    vdlSchedulerLock();
    if (sysarch_msgs_in_use < SYS_MSG_FREE_USE || mayUseReserve) {
        slot = sysarch_free_msgs;
        if (slot != nullptr) {
            sysarch_free_msgs = static_cast<sysarch_msg *>(slot->msg);
        } else if (sysarch_msg_next < SYS_MSG_MAX) {
            slot = &sysarch_msg_pool[sysarch_msg_next++];
        }
    }
    if (slot != nullptr) {
        sysarch_msgs_in_use++;
    } else if (countWaiter) {
        sysarch_msg_waiters++;
    }
    vdlSchedulerUnlock();
    return slot;
}

/* Gives a slot back and wakes one poster that waits for a slot. */
static void sysarch_slotRelease(sysarch_msg *slot)
{
    bool wake = false;
    vdlSchedulerLock();
    sysarch_msgs_in_use--;
    slot->msg = sysarch_free_msgs;
    sysarch_free_msgs = slot;
    if (sysarch_msg_waiters > 0) {
        sysarch_msg_waiters--;
        wake = true;
    }
    vdlSchedulerUnlock();
    if (wake && sysarch_msg_sem != nullptr) {
        vdlSemaSignal(sysarch_msg_sem);
    }
}

/* Queues a message in a slot taken for it; wakes a fetcher that waits. */
static void sysarch_slotQueue(sysarch_mbox *mbox, sysarch_msg *slot, void *msg)
{
    slot->msg = msg;
    vdlListAdd(&mbox->list, VDL_LIST_FRONT, &slot->elem);
}

/* ---- Conversions ---------------------------------------------------------------------------- */

/*
 * ms * 40 / 1000 is ms / 25 for every ms; dividing directly keeps waits of more than
 * about 30 hours from wrapping into short ones.
 */
std::int32_t sysarch_msToTicks(std::uint32_t ms)
{
    if (ms == 0) {
        return VDL_WAIT_FOREVER;
    }
    if (ms < SYSARCH_TICK_MS) {
        return 1;
    }
    return static_cast<std::int32_t>(ms / SYSARCH_TICK_MS);
}

std::uint32_t sysarch_ticksToMs(std::uint32_t ticks)
{
    return ticks * SYSARCH_TICK_MS;
}

/* ---- Fatal report ------------------------------------------------------------------------------ */

extern "C" void sysarch_abort(void)
{
    vdlTaskExit();
}

/*
 * The report never waits for stdout's lock: another task may have been switched out inside
 * its own printf, holding it, and the reporting task may be the one that would have to
 * give way to it (a higher priority, the scheduler locked). What stdout's stream holds is
 * written first when its lock is free; the report itself is one write system call.
 */
extern "C" void sysarch_assert_fail(const char *text, int line, const char *file)
{
    char report[512];
    int n = snprintf(report, sizeof report, "Assertion \"%s\" failed at line %d in %s\n", text, line, file);
    if (ftrylockfile(stdout) == 0) {
        fflush_unlocked(stdout);
        funlockfile(stdout);
    }
    if (n > 0) {
        std::size_t left = n < static_cast<int>(sizeof report) ? static_cast<std::size_t>(n) : sizeof report - 1;
        const char *p = report;
        while (left > 0) {
            ssize_t put = write(1, p, left);
            if (put < 0 && errno == EINTR) {
                continue;
            }
            if (put <= 0) {
                break;
            }
            p += put;
            left -= static_cast<std::size_t>(put);
        }
    }
    sysarch_abort();
}

/* ---- Set-up ----------------------------------------------------------------------------------- */

/*
 * lwIP's lwip_init, which tcpip_init runs, calls sys_init once more after the program's
 * own call. The layer is set up once: a later call finds the semaphore and the mutex
 * made and leaves everything as it is, so the pools are never reset under live
 * mailboxes and the protection mutex never changes under lwIP.
 */
extern "C" void sys_init(void)
{
    if (sysarch_msg_sem != nullptr && sysarch_prot_mutex != nullptr) {
        return;
    }
    sysarch_sem_ring = {};
    sysarch_free_mboxes = nullptr;
    sysarch_mbox_next = 0;
    sysarch_mbox_ring = {};
    sysarch_msg_next = 0;
    sysarch_free_msgs = nullptr;
    sysarch_msgs_in_use = 0;
    sysarch_msg_waiters = 0;

    sysarch_msg_sem = vdlSemaCreate(0);
    sysarch_statCreated(lwip_stats.sys.sem, sysarch_msg_sem != nullptr);
    if (sysarch_msg_sem == nullptr) {
        sysarch_fail(SYSARCH_NO_SEMAPHORE);
    }
    sysarch_prot_mutex = vdlMutexCreate();
    if (sysarch_prot_mutex == nullptr) {
        sysarch_fail(SYSARCH_NO_MUTEX);
    }
}

/* ---- Semaphores ------------------------------------------------------------------------------- */

extern "C" err_t sys_sem_new(sys_sem_t *sem, u8_t count)
{
    VdlEvent *made = vdlSemaCreate(count);
    sysarch_statCreated(lwip_stats.sys.sem, made != nullptr);
    if (sem != nullptr) {
        *sem = made;
    }
    return made != nullptr ? ERR_OK : ERR_MEM;
}

extern "C" void sys_sem_free(sys_sem_t *sem)
{
    if (sem == nullptr || *sem == nullptr) {
        return;
    }
    vdlSchedulerLock();
    sys_sem_t old = sysarch_sem_ring.entry[sysarch_sem_ring.index];
    sysarch_sem_ring.entry[sysarch_sem_ring.index] = *sem;
    sysarch_sem_ring.index = (sysarch_sem_ring.index + 1) % 2;
    lwip_stats.sys.sem.used--;
    vdlSchedulerUnlock();
    if (old != nullptr) {
        vdlSemaDestroy(old);
    }
}

extern "C" void sys_sem_signal(sys_sem_t *sem)
{
    if (sem != nullptr && *sem != nullptr) {
        vdlSemaSignal(*sem);
    }
}

extern "C" u32_t sys_arch_sem_wait(sys_sem_t *sem, u32_t timeout)
{
    if (sem == nullptr || *sem == nullptr) {
        return 0;
    }
    std::uint32_t start = tickCounter_g;
    if (vdlSemaWait(*sem, sysarch_msToTicks(timeout)) > 0) {
        return SYS_ARCH_TIMEOUT;
    }
    std::uint32_t waited = sysarch_ticksToMs(tickCounter_g - start);
    if (waited < SYSARCH_TICK_MS) {
        waited = SYSARCH_SHORT_WAIT_MS;
    }
    return sysarch_min(timeout, waited);
}

/* ---- Threads, time, protection ------------------------------------------------------------------- */

/* The name and the stack size are not used: every task gets the port's stack. */
extern "C" sys_thread_t sys_thread_new(const char *name, lwip_thread_fn thread, void *arg,
                                       int stacksize, int prio)
{
    std::uint32_t priority = static_cast<std::uint32_t>(prio);
    if (priority > SYSARCH_MAX_PRIORITY) {
        priority = SYSARCH_DEFAULT_PRIORITY;
    }
    for (; priority <= SYSARCH_MAX_PRIORITY; ++priority) {
        VdlTask *task = vdlTaskCreate(thread, arg, priority, 0);
        if (task != nullptr) {
            return task;
        }
    }
    return nullptr;
}

extern "C" u32_t sys_now(void)
{
    return sysarch_ticksToMs(tickCounter_g);
}

extern "C" sys_prot_t sys_arch_protect(void)
{
    vdlMutexLock(sysarch_prot_mutex);
    return 0;
}

extern "C" void sys_arch_unprotect(sys_prot_t lev)
{
    vdlMutexUnlock(sysarch_prot_mutex);
}

/* ---- Mailboxes ------------------------------------------------------------------------------------- */

/* The size is not a limit: a mailbox holds as many messages as there are slots. */
extern "C" err_t sys_mbox_new(sys_mbox_t *mbox, int size)
{
    vdlSchedulerLock();
    sysarch_mbox *made = sysarch_free_mboxes;
    if (made != nullptr) {
        sysarch_free_mboxes = sysarch_mboxLink(made);
    } else if (sysarch_mbox_next < SYS_MBOX_MAX) {
        made = &sysarch_mbox_pool[sysarch_mbox_next++];
    } else {
        lwip_stats.sys.mbox.err++;
    }
    vdlSchedulerUnlock();
    if (made != nullptr) {
        vdlListInit(&made->list);
        made->stamp = tickCounter_g;
        sysarch_statCreated(lwip_stats.sys.mbox, true);
    }
    if (mbox != nullptr) {
        *mbox = made;
    }
    return made != nullptr ? ERR_OK : ERR_MEM;
}

/*
 * Releases the mailbox freed two frees ago (a null mailbox counts as one): its
 * remaining messages are dropped, their slots given back, and its list's semaphore
 * returns to the kernel. The mailbox counts as used until then.
 */
extern "C" void sys_mbox_free(sys_mbox_t *mbox)
{
    sysarch_mbox *freed = mbox != nullptr ? *mbox : nullptr;
    vdlSchedulerLock();
    sysarch_mbox *old = sysarch_mbox_ring.entry[sysarch_mbox_ring.index];
    sysarch_mbox_ring.entry[sysarch_mbox_ring.index] = freed;
    sysarch_mbox_ring.index = (sysarch_mbox_ring.index + 1) % 2;
    vdlSchedulerUnlock();
    if (old == nullptr) {
        return;
    }
    VdlListElem *elem;
    while ((elem = vdlListGet(&old->list, VDL_LIST_BACK, 0)) != nullptr) {
        sysarch_slotRelease(reinterpret_cast<sysarch_msg *>(elem));
    }
    vdlListTerm(&old->list);
    vdlSchedulerLock();
    sysarch_setMboxLink(old, sysarch_free_mboxes);
    sysarch_free_mboxes = old;
    lwip_stats.sys.mbox.used--;
    vdlSchedulerUnlock();
}

/*
 * Posts a message; waits for a slot while none may be taken. While 128 or more slots
 * are in use a poster waits up to sysarch_post_retries times 25 ms (each wait cut short
 * by a freed slot) before it may take one of the reserve; with all slots in use it
 * waits in steps of 1000 ms, and a step that brings none ends the poster.
 */
extern "C" void sys_mbox_post(sys_mbox_t *mbox, void *msg)
{
    if (mbox == nullptr || *mbox == nullptr) {
        return;
    }
    for (std::uint32_t waits = 0;;) {
        bool retried = waits >= sysarch_post_retries;
        sysarch_msg *slot = sysarch_slotTake(retried, true);
        if (slot != nullptr) {
            sysarch_slotQueue(*mbox, slot, msg);
            return;
        }
        std::uint32_t waitMs = retried ? SYSARCH_POST_LONG_WAIT_MS : SYSARCH_POST_SHORT_WAIT_MS;
        if (sys_arch_sem_wait(&sysarch_msg_sem, waitMs) == SYS_ARCH_TIMEOUT) {
            vdlSchedulerLock();
            if (sysarch_msg_waiters > 0) {
                sysarch_msg_waiters--;
            }
            vdlSchedulerUnlock();
            if (retried) {
                sysarch_fail(SYSARCH_NO_SLOT);
            }
        }
        ++waits;
    }
}

/* Posts only when a slot may be taken at once (below the reserve); never waits. */
extern "C" err_t sys_mbox_trypost(sys_mbox_t *mbox, void *msg)
{
    if (mbox == nullptr || *mbox == nullptr) {
        return ERR_ARG;
    }
    sysarch_msg *slot = sysarch_slotTake(false, false);
    if (slot == nullptr) {
        return ERR_MEM;
    }
    sysarch_slotQueue(*mbox, slot, msg);
    return ERR_OK;
}

extern "C" err_t sys_mbox_trypost_fromisr(sys_mbox_t *mbox, void *msg)
{
    return sys_mbox_trypost(mbox, msg);
}

/*
 * Fetches the oldest message, waiting at most timeout ms (0: no limit). The result
 * counts the ticks since the mailbox's stamp when the fetch began less than two
 * ticks after it, so that a thread fetching in a loop is charged for its short gaps.
 */
extern "C" u32_t sys_arch_mbox_fetch(sys_mbox_t *mbox, void **msg, u32_t timeout)
{
    if (mbox == nullptr || *mbox == nullptr) {
        return SYS_ARCH_TIMEOUT;
    }
    sysarch_mbox *box = *mbox;
    std::uint32_t start = tickCounter_g;
    std::int32_t ticks = sysarch_msToTicks(timeout);
    VdlListElem *elem = vdlListGet(&box->list, VDL_LIST_BACK, ticks);
    if (elem == nullptr) {
        if (tickCounter_g == start) {
            /* The get gave up at once: the kernel had no semaphore for the list. */
            sysarch_fail(SYSARCH_NO_LIST_SEMAPHORE);
        }
        box->stamp = start + static_cast<std::uint32_t>(ticks);
        return SYS_ARCH_TIMEOUT;
    }
    sysarch_msg *slot = reinterpret_cast<sysarch_msg *>(elem);
    if (msg != nullptr) {
        *msg = slot->msg;
    }
    sysarch_slotRelease(slot);
    if (static_cast<std::int32_t>(start - box->stamp - 2) < 0) {
        start = box->stamp;
    }
    std::uint32_t now = tickCounter_g;
    box->stamp = now;
    return sysarch_min(timeout, sysarch_ticksToMs(now - start));
}

extern "C" u32_t sys_arch_mbox_tryfetch(sys_mbox_t *mbox, void **msg)
{
    if (mbox == nullptr || *mbox == nullptr) {
        return SYS_MBOX_EMPTY;
    }
    sysarch_mbox *box = *mbox;
    VdlListElem *elem = vdlListGet(&box->list, VDL_LIST_BACK, 0);
    if (elem == nullptr) {
        return SYS_MBOX_EMPTY;
    }
    sysarch_msg *slot = reinterpret_cast<sysarch_msg *>(elem);
    if (msg != nullptr) {
        *msg = slot->msg;
    }
    sysarch_slotRelease(slot);
    box->stamp = tickCounter_g;
    return 0;
}
