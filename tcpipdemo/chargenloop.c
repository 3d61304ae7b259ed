/*
 * chargenloop.c - demo_tcpip_chargen: a character generator and its client over lwIP.
 *
 * Everything runs as kernel tasks. The first task (priority 1) brings lwIP up on the
 * loopback interface 127.0.0.1, starts lwIP's tcpip thread (priority 2) and the
 * chargen server (priority 1, common/chargen.c), waits five seconds and then becomes
 * the server's client for good: it prints every byte it receives.
 *
 * Fatal reports name this source "chargenloop" and fixed lines; they end the first
 * task only, and the rest of the system goes on.
 */
#include <stdio.h>
#include <string.h>

#include "chargen.h"
#include "loopif.h"
#include "lwip/def.h"
#include "lwip/inet.h"
#include "lwip/ip4_addr.h"
#include "lwip/mem.h"
#include "lwip/memp.h"
#include "lwip/netif.h"
#include "lwip/opt.h"
#include "lwip/pbuf.h"
#include "lwip/sockets.h"
#include "lwip/sys.h"
#include "lwip/tcpip.h"
#include "vdl.h"

/* ---- Local constants ------------------------------------------------------------------ */

#define CHARGENLOOP_SOURCE_NAME "chargenloop"
#define CHARGENLOOP_LINE_SOCKET 76
#define CHARGENLOOP_LINE_CONNECT 84
#define CHARGENLOOP_LINE_BROKEN 93
#define CHARGENLOOP_LINE_RECV 100

#define CHARGENLOOP_BANNER "\nVandrel real-time kernel, version 1.0.0\n"

enum {
    CHARGENLOOP_PORT = 19,
    CHARGENLOOP_RECV_BYTES = 200,   /* read per select */
    CHARGENLOOP_PAUSE_TICKS = 200,  /* five seconds before the client starts */
    CHARGENLOOP_IDLE_TICKS = 255
};

/* ---- Local state ---------------------------------------------------------------------- */

static struct netif chargen_demo_loop_netif;

/* ---- Local functions ------------------------------------------------------------------ */

/* Connects to the server and prints everything it sends; never returns. */
static void chargen_sink(void)
{
    int s = lwip_socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) {
        sysarch_assert_fail("chargen_sink(): Socket create failed.", CHARGENLOOP_LINE_SOCKET,
                            CHARGENLOOP_SOURCE_NAME);
    }
    struct sockaddr_in server;
    memset(&server, 0, sizeof server);
    server.sin_family = AF_INET;
    server.sin_port = htons(CHARGENLOOP_PORT);
    server.sin_addr.s_addr = inet_addr("127.0.0.1");
    if (lwip_connect(s, (struct sockaddr *)&server, sizeof server) < 0) {
        sysarch_assert_fail("chargen_sink(): Socket connect failed.", CHARGENLOOP_LINE_CONNECT,
                            CHARGENLOOP_SOURCE_NAME);
    }
    fd_set prepared;
    FD_ZERO(&prepared);
    FD_SET(s, &prepared);
    char buffer[CHARGENLOOP_RECV_BYTES + 1];
    for (;;) {
        fd_set readset = prepared;
        int n = lwip_select(s + 1, &readset, NULL, NULL, NULL);
        if (n < 0) {
            sysarch_assert_fail("chargen_sink(): connection is broken.", CHARGENLOOP_LINE_BROKEN,
                                CHARGENLOOP_SOURCE_NAME);
        }
        if (n == 0 || !FD_ISSET(s, &readset)) {
            continue;
        }
        n = lwip_recv(s, buffer, CHARGENLOOP_RECV_BYTES, 0);
        if (n <= 0) {
            sysarch_assert_fail("chargen_sink(): recv failed.", CHARGENLOOP_LINE_RECV,
                                CHARGENLOOP_SOURCE_NAME);
        }
        buffer[n] = '\0';
        printf("%s", buffer);
    }
}

/* ---- Exported functions ---------------------------------------------------------------- */

/** Hook run before the kernel starts; a nonzero result ends the program. */
int chargen_demo_prestart(void)
{
    return 0;
}

/** lwIP's tcpip thread is up: signals the first task's semaphore (arg points to it). */
void chargen_demo_tcpip_ready(void *arg)
{
    sys_sem_signal((sys_sem_t *)arg);
}

/** The set-up and then the client; does not return in practice. */
void chargen_demo_main(void)
{
    puts(CHARGENLOOP_BANNER);
    sys_init();
    mem_init();
    memp_init();
    pbuf_init();
    netif_init();

    ip4_addr_t address, netmask, gateway;
    ip4_addr_set_u32(&address, htonl(0x7f000001UL));
    ip4_addr_set_u32(&netmask, htonl(0xff000000UL));
    ip4_addr_set_u32(&gateway, htonl(0x7f000001UL));
    netif_add(&chargen_demo_loop_netif, &address, &netmask, &gateway, NULL, loopif_init,
              tcpip_input);
    netif_set_default(&chargen_demo_loop_netif);
    netif_set_up(&chargen_demo_loop_netif);

    sys_sem_t sem;
    sys_sem_new(&sem, 0);
    tcpip_init(chargen_demo_tcpip_ready, &sem);
    sys_sem_wait(&sem);
    sys_sem_free(&sem);

    chargen_start();
    puts("starting chargen sink in a few seconds...\n");
    vdlTaskSleep(CHARGENLOOP_PAUSE_TICKS);
    chargen_sink();
}

/** The first task: the demonstration, then sleeps for ever should it ever return. */
void chargen_demo_first_task(void *arg)
{
    chargen_demo_main();
    for (;;) {
        vdlTaskSleep(CHARGENLOOP_IDLE_TICKS);
    }
}

int main(void)
{
    int r = chargen_demo_prestart();
    if (r != 0) {
        getchar();   /* waits for a key (with its line end) before the program ends */
        return r;
    }
    vdlInit(chargen_demo_first_task, NULL, 1, 0, 0);
}
