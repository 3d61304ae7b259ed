/*
 * loopif.cpp - the loopback interface: a queue of its own, drained in the tcpip thread.
 *
 * Every packet sent on the interface is copied into one pbuf from lwIP's heap and queued;
 * the tcpip thread hands the queued packets to ip_input in a callback. What handling a
 * packet sends back is queued behind it and handled in the same drain, as long as the
 * tick's budget of LOOPIF_PACKETS_PER_TICK packets lasts. Beyond it the rest waits for
 * the next tick (a timeout of the tcpip thread), and the tcpip thread, above the
 * program's tasks, waits meanwhile: two ends that keep answering each other's packets
 * (lwIP acknowledges every segment that reaches a closed receive window, an empty one
 * too, so two ends with both windows closed exchange acknowledgements without end) take
 * at most the budget from every tick, and the tasks below the tcpip thread keep the rest.
 *
 * The queue is touched under lwIP's protection (sys_arch_protect); the drain and the
 * output run in the tcpip thread.
 */
#include "loopif.h"

#include "lwip/ip.h"
#include "lwip/netif.h"
#include "lwip/opt.h"
#include "lwip/pbuf.h"
#include "lwip/sys.h"
#include "lwip/tcpip.h"
#include "lwip/timeouts.h"

static_assert(!LWIP_NETIF_LOOPBACK,
              "lwIP's own loopback queue would take the packets to the interface's address");
static_assert(!LWIP_HAVE_LOOPIF, "lwIP would add a second loopback interface of its own");

/* ---- Local constants ------------------------------------------------------------------ */

/* Packets handed to ip_input in one tick at most. A reader alone or beside idle clients
   has used up to 8 a tick, beside a flooder of 256-byte pieces up to 32; a flooder of
   one-byte segments uses all the reader leaves. */
static constexpr unsigned LOOPIF_PACKETS_PER_TICK = 256;
/* A drain put off to the next tick: the shortest timeout, which lasts until the tick. */
static constexpr u32_t LOOPIF_NEXT_TICK_MS = 1;

/* ---- Local records -------------------------------------------------------------------- */

/* The queue: single pbufs linked through next, oldest first. */
struct loopif_queue {
    struct pbuf *first;
    struct pbuf *last;
    bool drainPending;     /* a drain is asked for (a callback or a timeout) */
    u32_t tick;            /* sys_now() of the tick that handled counts */
    unsigned handled;      /* packets handed to ip_input in that tick */
};

/* ---- Local state ---------------------------------------------------------------------- */

static struct loopif_queue loopif_queue;
static struct netif *loopif_netif;

/* ---- Local helpers -------------------------------------------------------------------- */

static void loopif_drain(void *arg);

/* Asks for a drain in the next tick. */
static void loopif_drainNextTick(void)
{
    sys_timeout(LOOPIF_NEXT_TICK_MS, loopif_drain, nullptr);
}

/* Hands queued packets to ip_input until the queue is empty or the tick's budget is
   used up; then asks for the next drain in the next tick. Runs in the tcpip thread. */
static void loopif_drain(void *arg)
{
    (void)arg;
    struct loopif_queue *q = &loopif_queue;
    u32_t now = sys_now();
    if (now != q->tick) {
        q->tick = now;
        q->handled = 0;
    }
    SYS_ARCH_DECL_PROTECT(lev);
    for (;;) {
        SYS_ARCH_PROTECT(lev);
        struct pbuf *p = q->first;
        if (p == nullptr) {
            q->drainPending = false;
            SYS_ARCH_UNPROTECT(lev);
            return;
        }
        if (q->handled == LOOPIF_PACKETS_PER_TICK) {
            SYS_ARCH_UNPROTECT(lev);
            loopif_drainNextTick();
            return;
        }
        q->first = p->next;
        if (q->first == nullptr) {
            q->last = nullptr;
        }
        SYS_ARCH_UNPROTECT(lev);
        p->next = nullptr;
        ++q->handled;
        p->if_idx = netif_get_index(loopif_netif);
        if (ip_input(p, loopif_netif) != ERR_OK) {
            pbuf_free(p);
        }
    }
}

/* Queues a copy of the packet; the first one queued asks for a drain. */
static err_t loopif_output(struct netif *netif, struct pbuf *p, const ip4_addr_t *ipaddr)
{
    (void)netif;
    (void)ipaddr;
    struct pbuf *r = pbuf_clone(PBUF_LINK, PBUF_RAM, p);
    if (r == nullptr) {
        LINK_STATS_INC(link.memerr);
        LINK_STATS_INC(link.drop);
        return ERR_MEM;
    }
    LINK_STATS_INC(link.xmit);
    struct loopif_queue *q = &loopif_queue;
    bool ask = false;
    SYS_ARCH_DECL_PROTECT(lev);
    SYS_ARCH_PROTECT(lev);
    if (q->last != nullptr) {
        q->last->next = r;
    } else {
        q->first = r;
    }
    q->last = r;
    if (!q->drainPending) {
        q->drainPending = true;
        ask = true;
    }
    SYS_ARCH_UNPROTECT(lev);
    if (ask && tcpip_try_callback(loopif_drain, nullptr) != ERR_OK) {
        loopif_drainNextTick();   /* no message for the callback: the timeout drains */
    }
    return ERR_OK;
}

/* ---- Set-up --------------------------------------------------------------------------------- */

extern "C" err_t loopif_init(struct netif *netif)
{
    LWIP_ASSERT("one loopback interface", loopif_netif == nullptr || loopif_netif == netif);
    loopif_netif = netif;
    netif->name[0] = 'l';
    netif->name[1] = 'o';
    netif->output = loopif_output;
    netif->flags |= NETIF_FLAG_LINK_UP;   /* lwIP routes only to an interface whose link is up */
    return ERR_OK;
}
