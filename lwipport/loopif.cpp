/*
 * loopif.cpp - the loopback interface on lwIP's loopback queue.
 */
#include "loopif.h"

#include "lwip/netif.h"
#include "lwip/opt.h"

static_assert(LWIP_NETIF_LOOPBACK, "the loopback interface needs lwIP's loopback queue");
static_assert(!LWIP_HAVE_LOOPIF, "lwIP would add a second loopback interface of its own");

/* ---- Local helpers -------------------------------------------------------------------- */

static err_t loopif_output(struct netif *netif, struct pbuf *p, const ip4_addr_t *ipaddr)
{
    return netif_loop_output(netif, p);
}

/* ---- Set-up --------------------------------------------------------------------------------- */

extern "C" err_t loopif_init(struct netif *netif)
{
    netif->name[0] = 'l';
    netif->name[1] = 'o';
    netif->output = loopif_output;
    return ERR_OK;
}
