/*
 * chargen_scenario.c - lwIP's bring-up, the client's connect and the checked read shared
 * by the chargen scenarios (see chargen_scenario.h). lwIP's headers only.
 */
#include "chargen_scenario.h"

#include <string.h>

#include "chargen.h"
#include "chargen_stream.h"
#include "loopif.h"
#include "lwip/def.h"
#include "lwip/inet.h"
#include "lwip/ip4_addr.h"
#include "lwip/netif.h"
#include "lwip/sockets.h"
#include "lwip/stats.h"
#include "lwip/sys.h"
#include "lwip/tcpip.h"
#include "vdl.h"

/* Brings lwIP up on a loopback interface with the chargen server running, and gives the scenarios
   a client whose stream is checked byte by byte. tcpt_bringUp has to come first, because sockets
   need the tcpip thread it starts. A scenario then takes its base counts, connects, reads and
   closes, and tcpt_settle waits for the counts to return. Errors go to tcpt_fail, which does not
   return, so callers get no error codes. The interface is static because lwIP keeps it linked in
   its list after netif_add. */
static struct netif tcpt_netif;

/* Runs once the tcpip thread has initialised; arg is the semaphore on tcpt_bringUp's stack, which
   stays valid because that function waits for this signal. */
static void tcpt_ready(void *arg)
{
    sys_sem_signal((sys_sem_t *)arg);
}

void tcpt_bringUp(void)
{
    ip4_addr_t address, netmask, gateway;
    sys_init();
    ip4_addr_set_u32(&address, htonl(0x7f000001UL));
    ip4_addr_set_u32(&netmask, htonl(0xff000000UL));
    ip4_addr_set_u32(&gateway, htonl(0x7f000001UL));
    /* tcpip_input hands incoming packets to the tcpip thread instead of processing them in the
       caller's context. */
    netif_add(&tcpt_netif, &address, &netmask, &gateway, NULL, loopif_init, tcpip_input);
    netif_set_default(&tcpt_netif);
    netif_set_up(&tcpt_netif);
    sys_sem_t sem;
    if (sys_sem_new(&sem, 0) != ERR_OK) {
        tcpt_fail("semaphore");
    }
    /* The semaphore starts at 0, so the wait blocks until tcpt_ready signals it, and the server is
       started only when the thread is up. */
    tcpip_init(tcpt_ready, &sem);
    sys_sem_wait(&sem);
    sys_sem_free(&sem);
    if (chargen_start() == NULL) {
        tcpt_fail("chargen_start");
    }
}

void tcpt_serverAddress(struct sockaddr_in *server)
{
    memset(server, 0, sizeof *server);
    server->sin_family = AF_INET;
    server->sin_port = htons(19);
    server->sin_addr.s_addr = inet_addr("127.0.0.1");
}

void tcpt_settle(const struct tcpt_counts *base, const char *when)
{
    struct tcpt_counts now;
    for (int t = 0;; ++t) {
        /* Compared before the limit is tested, so the state after the last sleep still counts.
           lwIP may finish a close after lwip_close has returned, hence the polling. */
        tcpt_countsNow(&now);
        if (tcpt_countsEqual(&now, base)) {
            return;
        }
        if (t == TCPT_SETTLE_TICKS) {
            tcpt_fail("%s: semaphores %u, mailboxes %u, message slots %u, netconns %u, "
                      "heap %u bytes; before: %u, %u, %u, %u, %u (heap errors %u)",
                      when, now.sem, now.mbox, now.slots, now.netconn, now.heap, base->sem,
                      base->mbox, base->slots, base->netconn, base->heap,
                      (unsigned)lwip_stats.mem.err);
        }
        vdlTaskSleep(1);
    }
}

void tcpt_connect(struct tcpt_client *c)
{
    struct sockaddr_in server;
    tcpt_serverAddress(&server);
    for (int attempt = 0;; ++attempt) {
        c->sock = lwip_socket(AF_INET, SOCK_STREAM, 0);
        if (c->sock < 0) {
            tcpt_fail("socket");
        }
        if (lwip_connect(c->sock, (struct sockaddr *)&server, sizeof server) == 0) {
            break;
        }
        /* Each attempt uses a new socket, so the failed one is closed first or it would keep its
           netconn. Attempts 0 to 40 make 41 tries in all. */
        lwip_close(c->sock);
        if (attempt == 40) {
            tcpt_fail("connect");
        }
        vdlTaskSleep(1);
    }
    c->received = 0;
}

/* Waits until c's socket is readable; false when gapTicks (above 0) passed without. */
static int tcpt_readable(const struct tcpt_client *c, int gapTicks)
{
    /* Reports readable at once, which leaves the waiting to the blocking lwip_recv. */
    if (gapTicks <= 0) {
        return 1;
    }
    fd_set readset;
    FD_ZERO(&readset);
    FD_SET(c->sock, &readset);
    struct timeval limit;
    /* At 40 ticks a second, 5 ticks give 125 ms: 0 s and 125000 us. */
    long ms = (long)gapTicks * 1000 / ARCH_TICKS_PER_SECOND;
    limit.tv_sec = ms / 1000;
    limit.tv_usec = (ms % 1000) * 1000;
    return lwip_select(c->sock + 1, &readset, NULL, NULL, &limit) > 0;
}

void tcpt_read(struct tcpt_client *c, unsigned long bytes, const char *who, int gapTicks)
{
    unsigned long goal = c->received + bytes;
    char buffer[200];
    while (c->received < goal) {
        if (!tcpt_readable(c, gapTicks)) {
            tcpt_fail("%s: no data for %d ticks after byte %lu of %lu", who, gapTicks,
                      c->received, goal);
        }
        /* May take more than is left to the goal: 61 bytes wanted can end with 200 received. The
           extra bytes are checked and counted as well, so the next call goes on at the right
           position. */
        int n = lwip_recv(c->sock, buffer, sizeof buffer, 0);
        /* 0 means the server closed the connection, which is a failure here just like an error. */
        if (n <= 0) {
            tcpt_fail("%s: receive gave %d after byte %lu", who, n, c->received);
        }
        for (int k = 0; k < n; ++k) {
            char expected = chargen_stream_byte(c->received);
            if (buffer[k] != expected) {
                tcpt_fail("%s: byte %lu is %d, expected %d", who, c->received, buffer[k],
                          expected);
            }
            c->received++;
        }
    }
}
