/*
 * stack_counts.cpp - what lwIP holds, read from its statistics and the layer's pools.
 *
 * A freed mailbox stays counted as used until two more have been freed (the layer keeps
 * the two freed last for late users), so the mailboxes waiting in that ring are taken off
 * the count: what is left are the mailboxes of live netconns and of the tcpip thread.
 */
#include "chargen_scenario.h"
#include "lwip/memp.h"
#include "lwip/stats.h"
#include "sys_arch_int.h"

extern "C" void tcpt_countsNow(tcpt_counts *c)
{
    vdlSchedulerLock();
    unsigned delayed = 0;
    for (sysarch_mbox *m : sysarch_mbox_ring.entry) {
        delayed += m != nullptr ? 1u : 0u;
    }
    c->sem = lwip_stats.sys.sem.used;
    c->mbox = lwip_stats.sys.mbox.used - delayed;
    c->slots = sysarch_msgs_in_use;
    c->netconn = lwip_stats.memp[MEMP_NETCONN]->used;
    c->heap = lwip_stats.mem.used;
    vdlSchedulerUnlock();
}

extern "C" int tcpt_countsEqual(const tcpt_counts *a, const tcpt_counts *b)
{
    return a->sem == b->sem && a->mbox == b->mbox && a->slots == b->slots &&
           a->netconn == b->netconn && a->heap == b->heap;
}
