/*
 * misbehave.c - kernel side of the misbehaving-client scenarios (lwIP's headers only).
 *
 * A reader connects and reads; beside it one client misbehaves in one way (see
 * misbehave.h) while the reader's stream must stay exact and keep coming. Once all have
 * closed, lwIP's semaphores, mailboxes, message slots, netconns and heap must be back at
 * their counts from before the first connection, and a new client must get its stream
 * from "!".
 */
#include "misbehave.h"

#include <errno.h>
#include <string.h>

#include "chargen_scenario.h"
#include "chargen_stream.h"
#include "lwip/def.h"
#include "lwip/inet.h"
#include "lwip/sockets.h"
#include "lwip/stats.h"
#include "lwip/sys.h"
#include "vdl.h"

enum {
    TCPT_LINE = 61,
    TCPT_GAP_TICKS = 200,          /* 5 s without data: the reader is stalled */
    TCPT_CONNECT_CLOSES = 20,      /* more than the stack's eight netconns */
    TCPT_BURST_SIZE = 5,           /* sockets tried: every netconn the reader and listener leave */
    TCPT_SLOW_BYTES = 80           /* read one a tick: 2 s */
};

/* Sleeps until flag is set; fails after 200 ticks. */
static void tcpt_await(volatile int *flag, const char *what)
{
    for (int t = 0; !*flag; ++t) {
        if (t == 200) {
            tcpt_fail("%s", what);
        }
        vdlTaskSleep(1);
    }
}

/* ---- The client of its own task ------------------------------------------------------ */

struct tcpt_other {
    struct tcpt_client c;
    volatile int connected;
    volatile int done;
    volatile int refused;   /* connections reset before they carried data */
};

static struct tcpt_other tcpt_other;

/* Reads TCPT_SLOW_BYTES one a tick, each checked, then closes. */
static void tcpt_slowReader(void *arg)
{
    struct tcpt_other *o = (struct tcpt_other *)arg;
    tcpt_connect(&o->c);
    o->connected = 1;
    for (int k = 0; k < TCPT_SLOW_BYTES; ++k) {
        tcpt_read(&o->c, 1, "slow reader", TCPT_GAP_TICKS);
        vdlTaskSleep(1);
    }
    lwip_close(o->c.sock);
    o->done = 1;
}

/* Connects until a connection carries data: while every netconn is in use lwIP takes
   the handshake but then resets the connection that the server cannot accept, so the
   first byte is awaited, and on a reset or close the client connects again. Then it reads
   its stream from "!" and closes. */
static void tcpt_latecomer(void *arg)
{
    struct tcpt_other *o = (struct tcpt_other *)arg;
    for (;; ++o->refused) {
        if (o->refused == TCPT_GAP_TICKS) {
            tcpt_fail("the latecomer was refused %d times", o->refused);
        }
        tcpt_connect(&o->c);
        fd_set readset;
        FD_ZERO(&readset);
        FD_SET(o->c.sock, &readset);
        struct timeval limit = {5, 0};
        char first;
        if (lwip_select(o->c.sock + 1, &readset, NULL, NULL, &limit) <= 0) {
            tcpt_fail("the latecomer got neither data nor a reset");
        }
        if (lwip_recv(o->c.sock, &first, 1, 0) == 1) {
            if (first != chargen_stream_byte(0)) {
                tcpt_fail("the latecomer's first byte is %d", first);
            }
            o->c.received = 1;
            break;
        }
        lwip_close(o->c.sock);
        vdlTaskSleep(1);
    }
    o->connected = 1;
    tcpt_read(&o->c, 5 * TCPT_LINE, "client that waited for a netconn", TCPT_GAP_TICKS);
    lwip_close(o->c.sock);
    o->done = 1;
}

static void tcpt_startOther(lwip_thread_fn fn)
{
    memset(&tcpt_other, 0, sizeof tcpt_other);
    if (sys_thread_new("other", fn, &tcpt_other, 0, 1) == NULL) {
        tcpt_fail("the other client's task");
    }
}

/* ---- The misbehaviours ---------------------------------------------------------------- */

static void tcpt_connectClose(struct tcpt_client *reader, int pause)
{
    for (int i = 0; i < TCPT_CONNECT_CLOSES; ++i) {
        struct tcpt_client x;
        tcpt_connect(&x);
        lwip_close(x.sock);
        if (pause) {
            tcpt_read(reader, 2 * TCPT_LINE, "reader, beside connect and close",
                      TCPT_GAP_TICKS);
        }
    }
    tcpt_read(reader, 20 * TCPT_LINE, "reader, after connect and close", TCPT_GAP_TICKS);
}

/* The client reads a little, then nothing until its window is full, and closes with
   data unread, which makes lwIP reset the connection while the server writes to it. */
static void tcpt_reset(struct tcpt_client *reader)
{
    struct tcpt_client x;
    tcpt_connect(&x);
    tcpt_read(&x, 3 * TCPT_LINE, "resetting client", TCPT_GAP_TICKS);
    tcpt_read(reader, 60 * TCPT_LINE, "reader, beside a stalled client", TCPT_GAP_TICKS);
    lwip_close(x.sock);
    tcpt_read(reader, 40 * TCPT_LINE, "reader, after the reset", TCPT_GAP_TICKS);
}

/* The client shuts its sending side and reads on: what it gets must be the stream,
   exact, up to the close that the server's read of its end brings. */
static void tcpt_halfClose(struct tcpt_client *reader)
{
    struct tcpt_client x;
    tcpt_connect(&x);
    tcpt_read(&x, 2 * TCPT_LINE, "half-closing client", TCPT_GAP_TICKS);
    if (lwip_shutdown(x.sock, SHUT_WR) != 0) {
        tcpt_fail("shutdown: errno %d", errno);
    }
    char buffer[200];
    for (int t = 0;; ++t) {
        fd_set readset;
        FD_ZERO(&readset);
        FD_SET(x.sock, &readset);
        struct timeval limit = {0, 25000};
        if (lwip_select(x.sock + 1, &readset, NULL, NULL, &limit) > 0) {
            int n = lwip_recv(x.sock, buffer, sizeof buffer, 0);
            if (n <= 0) {
                break;   /* the server closed it, or reset it */
            }
            for (int k = 0; k < n; ++k, ++x.received) {
                if (buffer[k] != chargen_stream_byte(x.received)) {
                    tcpt_fail("half-closed client: byte %lu is %d", x.received, buffer[k]);
                }
            }
        }
        if (t == TCPT_GAP_TICKS) {
            tcpt_fail("half-closed client: no end after %lu bytes", x.received);
        }
    }
    tcpt_log("half-closed client got %lu bytes\n", x.received);
    tcpt_read(reader, 20 * TCPT_LINE, "reader, beside the half-closed client",
              TCPT_GAP_TICKS);
    lwip_close(x.sock);
}

/* Two idlers take every netconn the reader and the listener leave but the latecomer's
   own socket; the latecomer is refused until they leave, and then gets its stream. */
static void tcpt_waitForSlot(struct tcpt_client *reader)
{
    struct tcpt_client idlers[2];
    tcpt_connect(&idlers[0]);
    tcpt_connect(&idlers[1]);
    tcpt_startOther(tcpt_latecomer);
    tcpt_read(reader, 20 * TCPT_LINE, "reader, while all netconns are in use",
              TCPT_GAP_TICKS);
    lwip_close(idlers[0].sock);
    lwip_close(idlers[1].sock);
    tcpt_read(reader, 20 * TCPT_LINE, "reader, after the idlers left", TCPT_GAP_TICKS);
    tcpt_await(&tcpt_other.done, "the latecomer's stream");
    if (tcpt_other.refused == 0) {
        tcpt_fail("the latecomer was never refused: the netconns were not all in use");
    }
    tcpt_log("the latecomer was refused %d times\n", tcpt_other.refused);
}

/* Three rounds of non-blocking connects, one right after the other, until the stack has
   no netconn left (the server takes one for each connection it accepts meanwhile), so
   the rest of the burst is reset by lwIP; all are closed a few ticks later, whether the
   server got to them or not. */
static void tcpt_burst(struct tcpt_client *reader)
{
    struct sockaddr_in server;
    tcpt_serverAddress(&server);
    struct tcpt_counts withReader, now;
    tcpt_countsNow(&withReader);
    for (int round = 0; round < 3; ++round) {
        /* The previous round's connections are all gone first. */
        for (int t = 0;; ++t) {
            tcpt_countsNow(&now);
            if (now.netconn == withReader.netconn) {
                break;
            }
            if (t == TCPT_SETTLE_TICKS) {
                tcpt_fail("burst: %u netconns after a round, %u before", now.netconn,
                          withReader.netconn);
            }
            vdlTaskSleep(1);
        }
        int socks[TCPT_BURST_SIZE];
        int opened = 0;
        for (int i = 0; i < TCPT_BURST_SIZE; ++i) {
            socks[opened] = lwip_socket(AF_INET, SOCK_STREAM, 0);
            if (socks[opened] < 0) {
                break;
            }
            lwip_fcntl(socks[opened], F_SETFL, O_NONBLOCK);
            lwip_connect(socks[opened], (struct sockaddr *)&server, sizeof server);
            ++opened;
        }
        if (opened < 2) {
            tcpt_fail("burst: only %d sockets", opened);
        }
        tcpt_log("burst of %d sockets\n", opened);
        tcpt_read(reader, 10 * TCPT_LINE, "reader, beside a burst", TCPT_GAP_TICKS);
        for (int i = 0; i < opened; ++i) {
            lwip_close(socks[i]);
        }
        tcpt_read(reader, 10 * TCPT_LINE, "reader, after a burst", TCPT_GAP_TICKS);
    }
}

static void tcpt_slow(struct tcpt_client *reader)
{
    tcpt_startOther(tcpt_slowReader);
    tcpt_await(&tcpt_other.connected, "the slow reader's connect");
    tcpt_read(reader, 60 * TCPT_LINE, "reader, beside a slow reader", TCPT_GAP_TICKS);
    tcpt_await(&tcpt_other.done, "the slow reader's bytes");
}

void tcpt_misbehaveScenario(void *arg)
{
    enum tcpt_misbehaviour kind = *(const enum tcpt_misbehaviour *)arg;
    struct tcpt_counts base;
    struct tcpt_client reader, probe;

    tcpt_bringUp();
    vdlTaskSleep(10);   /* the server listens and waits in its select */
    tcpt_countsNow(&base);

    tcpt_connect(&reader);
    tcpt_read(&reader, 5 * TCPT_LINE, "reader, alone", TCPT_GAP_TICKS);
    switch (kind) {
    case TCPT_CONNECT_CLOSE: tcpt_connectClose(&reader, 1); break;
    case TCPT_CONNECT_CLOSE_RUN: tcpt_connectClose(&reader, 0); break;
    case TCPT_RESET: tcpt_reset(&reader); break;
    case TCPT_HALF_CLOSE: tcpt_halfClose(&reader); break;
    case TCPT_WAIT_FOR_SLOT: tcpt_waitForSlot(&reader); break;
    case TCPT_BURST: tcpt_burst(&reader); break;
    case TCPT_SLOW_READER: tcpt_slow(&reader); break;
    }
    tcpt_read(&reader, 10 * TCPT_LINE, "reader, at the end", TCPT_GAP_TICKS);
    lwip_close(reader.sock);
    tcpt_settle(&base, "after all closed");

    tcpt_connect(&probe);
    tcpt_read(&probe, 5 * TCPT_LINE, "a new client", TCPT_GAP_TICKS);
    lwip_close(probe.sock);
    tcpt_settle(&base, "after the new client closed");
    tcpt_pass();
}
