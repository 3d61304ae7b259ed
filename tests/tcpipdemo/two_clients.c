/*
 * two_clients.c - kernel side of the two-client scenario (lwIP's headers only).
 *
 * The first task brings lwIP up as demo_tcpip_chargen does and starts the chargen
 * server; then client A connects and reads, client B connects while A stays open and
 * reads, and A reads on, sends data of its own and reads on after B has closed. Each
 * stream must be the chargen stream from "!" on, B's independent of how far A has gone.
 */
#include <string.h>

#include "chargen.h"
#include "chargen_stream.h"
#include "loopif.h"
#include "lwip/def.h"
#include "lwip/inet.h"
#include "lwip/ip4_addr.h"
#include "lwip/netif.h"
#include "lwip/sockets.h"
#include "lwip/sys.h"
#include "lwip/tcpip.h"
#include "two_clients.h"
#include "vdl.h"

static struct netif tcpt_netif;

struct tcpt_client {
    int sock;
    unsigned long received;   /* bytes of the stream checked so far */
};

static void tcpt_ready(void *arg)
{
    sys_sem_signal((sys_sem_t *)arg);
}

static void tcpt_bringUp(void)
{
    ip4_addr_t address, netmask, gateway;
    sys_init();
    ip4_addr_set_u32(&address, htonl(0x7f000001UL));
    ip4_addr_set_u32(&netmask, htonl(0xff000000UL));
    ip4_addr_set_u32(&gateway, htonl(0x7f000001UL));
    netif_add(&tcpt_netif, &address, &netmask, &gateway, NULL, loopif_init, tcpip_input);
    netif_set_default(&tcpt_netif);
    netif_set_up(&tcpt_netif);
    sys_sem_t sem;
    if (sys_sem_new(&sem, 0) != ERR_OK) {
        tcpt_fail("semaphore");
    }
    tcpip_init(tcpt_ready, &sem);
    sys_sem_wait(&sem);
    sys_sem_free(&sem);
    if (chargen_start() == NULL) {
        tcpt_fail("chargen_start");
    }
}

/* Connects; the server task may not listen yet, so a refused connection is tried again
   on each of the next 40 ticks. */
static void tcpt_connect(struct tcpt_client *c)
{
    struct sockaddr_in server;
    memset(&server, 0, sizeof server);
    server.sin_family = AF_INET;
    server.sin_port = htons(19);
    server.sin_addr.s_addr = inet_addr("127.0.0.1");
    for (int attempt = 0;; ++attempt) {
        c->sock = lwip_socket(AF_INET, SOCK_STREAM, 0);
        if (c->sock < 0) {
            tcpt_fail("socket");
        }
        if (lwip_connect(c->sock, (struct sockaddr *)&server, sizeof server) == 0) {
            break;
        }
        lwip_close(c->sock);
        if (attempt == 40) {
            tcpt_fail("connect");
        }
        vdlTaskSleep(1);
    }
    c->received = 0;
}

/* Reads at least bytes more of the stream, checking each byte against its position. */
static void tcpt_read(struct tcpt_client *c, unsigned long bytes, const char *who)
{
    unsigned long goal = c->received + bytes;
    char buffer[200];
    while (c->received < goal) {
        int n = lwip_recv(c->sock, buffer, sizeof buffer, 0);
        if (n <= 0) {
            tcpt_fail(who);
        }
        for (int k = 0; k < n; ++k) {
            if (buffer[k] != chargen_stream_byte(c->received)) {
                tcpt_mismatch(who, c->received, buffer[k], chargen_stream_byte(c->received));
            }
            c->received++;
        }
    }
}

void tcpt_twoClients(void *arg)
{
    struct tcpt_client a, b;
    tcpt_bringUp();
    tcpt_connect(&a);
    tcpt_read(&a, 20 * 61, "client A");
    tcpt_connect(&b);
    tcpt_read(&b, 5 * 61, "client B");
    tcpt_read(&a, 5 * 61, "client A, later");
    /* What a client sends is read and dropped; its stream goes on unchanged. */
    char junk[300];
    memset(junk, 'x', sizeof junk);
    if (lwip_write(a.sock, junk, sizeof junk) != (int)sizeof junk) {
        tcpt_fail("client A's write");
    }
    tcpt_read(&a, 5 * 61, "client A, after sending");
    lwip_close(b.sock);
    tcpt_read(&a, 2 * 61, "client A, after B closed");
    tcpt_done(a.received, b.received);
}
