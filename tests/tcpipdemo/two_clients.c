/*
 * two_clients.c - kernel side of the two-client scenario (lwIP's headers only).
 *
 * The first task brings lwIP up as demo_tcpip_chargen does and starts the chargen
 * server; then client A connects and reads, client B connects while A stays open and
 * reads, and A reads on, sends data of its own and reads on after B has closed. Each
 * stream must be the chargen stream from "!" on, B's independent of how far A has gone.
 */
#include <string.h>

#include "chargen_scenario.h"
#include "lwip/sockets.h"
#include "two_clients.h"

void tcpt_twoClients(void *arg)
{
    struct tcpt_client a, b;
    (void)arg;
    tcpt_bringUp();
    tcpt_connect(&a);
    tcpt_read(&a, 20 * 61, "client A", 0);
    tcpt_connect(&b);
    tcpt_read(&b, 5 * 61, "client B", 0);
    tcpt_read(&a, 5 * 61, "client A, later", 0);
    /* What a client sends is read and dropped; its stream goes on unchanged. */
    char junk[300];
    memset(junk, 'x', sizeof junk);
    if (lwip_write(a.sock, junk, sizeof junk) != (int)sizeof junk) {
        tcpt_fail("client A's write");
    }
    tcpt_read(&a, 5 * 61, "client A, after sending", 0);
    lwip_close(b.sock);
    tcpt_read(&a, 2 * 61, "client A, after B closed", 0);
    tcpt_log("done: A %lu bytes, B %lu bytes\n", a.received, b.received);
    tcpt_pass();
}
