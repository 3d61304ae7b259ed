/*
 * closed_windows.c - kernel side of the closed-windows scenario (lwIP's headers only).
 *
 * Both ends of one loopback connection send until lwIP takes nothing more and never
 * read, so each end's receive window closes and each holds unsent data. lwIP keeps
 * probing a closed window, and both ends answer every segment they cannot take with an
 * acknowledgement: the tcpip thread, above every task of the scenario, gets a packet
 * back for each one it handles. The scenario's task must still run every tick: a
 * watchdog task above the tcpip thread wakes every tick and fails the run once the
 * scenario's task has not run in TCPT_STARVED_WAKES of its wake-ups (counted, not read
 * off the tick counter, so that ticks a busy host delivers at once count as one). Once
 * both ends have closed, lwIP's counts must be back at their values from before the
 * connection.
 */
#include "closed_windows.h"

#include <string.h>

#include "chargen_scenario.h"
#include "lwip/def.h"
#include "lwip/inet.h"
#include "lwip/sockets.h"
#include "lwip/sys.h"
#include "vdl.h"

enum {
    TCPT_PORT = 7,
    TCPT_PIECE = 256,
    TCPT_FULL_TICKS = 20,       /* ticks in a row in which neither end took anything */
    TCPT_FILL_TICKS = 400,      /* the most the filling may take */
    TCPT_CLOSED_TICKS = 160,    /* ticks the scenario sleeps, tick by tick, with both closed */
    TCPT_STARVED_WAKES = 100,   /* the scenario's task ran in none of them: starved */
    TCPT_WATCHDOG_PRIO = 3      /* above the tcpip thread */
};

static volatile unsigned tcpt_runs;   /* the scenario's task's turns */
static volatile int tcpt_watching;

/* Fails the run once the scenario's task has not run in TCPT_STARVED_WAKES wake-ups. */
static void tcpt_watchdog(void *arg)
{
    (void)arg;
    unsigned seen = 0;
    int wakes = 0;
    for (;;) {
        vdlTaskSleep(1);
        if (!tcpt_watching || tcpt_runs != seen) {
            seen = tcpt_runs;
            wakes = 0;
        } else if (++wakes == TCPT_STARVED_WAKES) {
            tcpt_fail("the scenario's task got no time in %d ticks", wakes);
        }
    }
}

/* Sends on s what lwIP takes now. @return the bytes taken */
static int tcpt_sendWhatFits(int s)
{
    char junk[TCPT_PIECE];
    memset(junk, 'x', sizeof junk);
    int total = 0;
    for (;;) {
        int n = lwip_send(s, junk, sizeof junk, MSG_DONTWAIT);
        if (n <= 0) {
            return total;
        }
        total += n;
    }
}

void tcpt_closedWindowsScenario(void *arg)
{
    (void)arg;
    struct tcpt_counts base;
    tcpt_bringUp();
    vdlTaskSleep(10);
    tcpt_countsNow(&base);
    if (sys_thread_new("watchdog", tcpt_watchdog, NULL, 0, TCPT_WATCHDOG_PRIO) == NULL) {
        tcpt_fail("watchdog task");
    }

    int listener = lwip_socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(TCPT_PORT);
    address.sin_addr.s_addr = inet_addr("127.0.0.1");
    if (listener < 0 || lwip_bind(listener, (struct sockaddr *)&address, sizeof address) != 0 ||
        lwip_listen(listener, 1) != 0) {
        tcpt_fail("listener");
    }
    int a = lwip_socket(AF_INET, SOCK_STREAM, 0);
    if (a < 0 || lwip_connect(a, (struct sockaddr *)&address, sizeof address) != 0) {
        tcpt_fail("connect");
    }
    int b = lwip_accept(listener, NULL, NULL);
    if (b < 0) {
        tcpt_fail("accept");
    }
    lwip_close(listener);

    tcpt_watching = 1;
    unsigned long sentA = 0, sentB = 0;
    for (int t = 0, idle = 0; idle < TCPT_FULL_TICKS; ++t) {
        if (t == TCPT_FILL_TICKS) {
            tcpt_fail("the ends still took data after %d ticks", t);
        }
        int na = tcpt_sendWhatFits(a);
        int nb = tcpt_sendWhatFits(b);
        sentA += (unsigned long)na;
        sentB += (unsigned long)nb;
        idle = na == 0 && nb == 0 ? idle + 1 : 0;
        vdlTaskSleep(1);
        tcpt_runs++;
    }
    tcpt_log("both windows closed at %u: %lu and %lu bytes sent\n", (unsigned)tickCounter_g,
             sentA, sentB);
    for (int t = 0; t < TCPT_CLOSED_TICKS; ++t) {
        vdlTaskSleep(1);
        tcpt_runs++;
    }
    tcpt_watching = 0;
    lwip_close(a);
    lwip_close(b);
    tcpt_settle(&base, "after both closed");
    tcpt_pass();
}
