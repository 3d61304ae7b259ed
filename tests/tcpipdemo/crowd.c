/*
 * crowd.c - kernel side of the crowd scenario (lwIP's headers only).
 *
 * A reader connects and reads; then clients that never read join it: idlers, which only
 * connect, and flooders, tasks of their own that send without pause (not blocking, one
 * tick's sleep whenever lwIP takes nothing) and never read. The reader's stream must stay
 * exact and keep coming for a span of ticks beside them; every flooder must keep getting
 * rid of data until it has sent more than its connection can hold unread, which it can
 * only if the server reads it. Both are counted in ticks, not in bytes: a busy host slows
 * every task down alike, and then the reader gets fewer lines in the span and a flooder
 * needs more ticks, but neither ever stands still for long. Once all have closed, lwIP's
 * semaphores, mailboxes, message slots, netconns and heap must be back at their counts
 * from before the first connection, and a new client must get its stream from "!".
 */
#include "crowd.h"

#include <string.h>

#include "chargen_scenario.h"
#include "lwip/opt.h"
#include "lwip/sockets.h"
#include "lwip/stats.h"
#include "lwip/sys.h"
#include "vdl.h"

enum {
    TCPT_MAX_JOINERS = 2,
    TCPT_LINE = 61,
    TCPT_GAP_TICKS = 200,          /* 5 s without data: the reader is stalled */
    TCPT_CROWD_TICKS = 120,        /* the reader's span beside the crowd */
    TCPT_BULK_PIECE = 256,
    /* What a connection holds unread at most: the server's receive window and the
       flooder's send buffer. A flooder that got rid of more was read by the server. */
    TCPT_UNREAD_MAX = TCP_WND + TCP_SND_BUF
};

struct tcpt_flooder {
    struct tcpt_client c;
    int piece;
    volatile int connected;
    volatile int stop;
    volatile int done;
    unsigned long sent;
};

static struct tcpt_flooder tcpt_flooders[TCPT_MAX_JOINERS];

static void tcpt_flood(void *arg)
{
    struct tcpt_flooder *f = (struct tcpt_flooder *)arg;
    char junk[TCPT_BULK_PIECE];
    memset(junk, 'x', sizeof junk);
    tcpt_connect(&f->c);
    if (f->piece == 1) {
        int one = 1;
        lwip_setsockopt(f->c.sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    f->connected = 1;
    while (!f->stop) {
        int n = lwip_send(f->c.sock, junk, (size_t)f->piece, MSG_DONTWAIT);
        if (n > 0) {
            f->sent += (unsigned long)n;
        } else {
            vdlTaskSleep(1);
        }
    }
    lwip_close(f->c.sock);
    f->done = 1;
}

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

void tcpt_crowdScenario(void *arg)
{
    const struct tcpt_crowd *crowd = (const struct tcpt_crowd *)arg;
    int flooders = crowd->tinyFlooders + crowd->bulkFlooders;
    if (crowd->idlers + flooders > TCPT_MAX_JOINERS) {
        tcpt_fail("more joiners than the stack has connections for");
    }
    struct tcpt_counts base;
    struct tcpt_client reader, idlers[TCPT_MAX_JOINERS], probe;

    tcpt_bringUp();
    vdlTaskSleep(10);   /* the server listens and waits in its select */
    tcpt_countsNow(&base);

    tcpt_connect(&reader);
    tcpt_read(&reader, 5 * TCPT_LINE, "reader, alone", TCPT_GAP_TICKS);
    for (int i = 0; i < crowd->idlers; ++i) {
        tcpt_connect(&idlers[i]);
    }
    for (int i = 0; i < flooders; ++i) {
        struct tcpt_flooder *f = &tcpt_flooders[i];
        f->piece = i < crowd->tinyFlooders ? 1 : TCPT_BULK_PIECE;
        if (sys_thread_new("flood", tcpt_flood, f, 0, 1) == NULL) {
            tcpt_fail("flooder task");
        }
        tcpt_await(&f->connected, "a flooder's connect");
    }

    unsigned since = tickCounter_g;
    unsigned long readBefore = reader.received;
    tcpt_log("crowd connected at %u\n", since);
    unsigned long lastSent[TCPT_MAX_JOINERS] = {0, 0};
    unsigned lastProgress[TCPT_MAX_JOINERS] = {since, since};
    for (;;) {
        unsigned now = tickCounter_g;
        int floodersRead = 1;
        for (int i = 0; i < flooders; ++i) {
            struct tcpt_flooder *f = &tcpt_flooders[i];
            if (f->sent > TCPT_UNREAD_MAX) {
                continue;
            }
            floodersRead = 0;
            if (f->sent != lastSent[i]) {
                lastSent[i] = f->sent;
                lastProgress[i] = now;
            } else if (now - lastProgress[i] >= TCPT_GAP_TICKS) {
                tcpt_fail("flooder %d sent only %lu bytes: the server stopped reading it", i,
                          f->sent);
            }
        }
        if (now - since >= TCPT_CROWD_TICKS && floodersRead) {
            break;
        }
        tcpt_read(&reader, TCPT_LINE, "reader, beside the crowd", TCPT_GAP_TICKS);
    }
    tcpt_log("reader beside the crowd done at %u: %lu bytes\n", (unsigned)tickCounter_g,
             reader.received - readBefore);
    for (int i = 0; i < flooders; ++i) {
        struct tcpt_flooder *f = &tcpt_flooders[i];
        tcpt_log("flooder %d (%d-byte pieces) sent %lu bytes\n", i, f->piece, f->sent);
    }

    for (int i = 0; i < flooders; ++i) {
        tcpt_flooders[i].stop = 1;
        tcpt_await(&tcpt_flooders[i].done, "a flooder's close");
    }
    for (int i = 0; i < crowd->idlers; ++i) {
        lwip_close(idlers[i].sock);
    }
    tcpt_log("crowd closed at %u\n", (unsigned)tickCounter_g);
    tcpt_read(&reader, 20 * TCPT_LINE, "reader, after the crowd left", TCPT_GAP_TICKS);
    lwip_close(reader.sock);
    tcpt_log("reader got %lu bytes; heap: most in use %u of %u bytes, %u failed allocations\n",
             reader.received, (unsigned)lwip_stats.mem.max, (unsigned)MEM_SIZE,
             (unsigned)lwip_stats.mem.err);
    tcpt_settle(&base, "after all closed");

    tcpt_connect(&probe);
    tcpt_read(&probe, 5 * TCPT_LINE, "a new client", TCPT_GAP_TICKS);
    lwip_close(probe.sock);
    tcpt_settle(&base, "after the new client closed");
    tcpt_pass();
}
