/*
 * chargen_scenario.h - what the chargen scenarios share on their kernel side (C, lwIP's
 * headers): bringing lwIP up as demo_tcpip_chargen does, connecting a client to port 19
 * and reading its stream with every byte checked; and the calls by which the scenarios
 * report to the test program (C++, the harness), which provides them.
 */
#ifndef VANDREL_TEST_CHARGEN_SCENARIO_H
#define VANDREL_TEST_CHARGEN_SCENARIO_H

#ifdef __cplusplus
extern "C" {
#endif

/** A client connection and how much of its stream has been checked. */
struct tcpt_client {
    int sock;
    unsigned long received;   /* bytes of the stream checked so far */
};

/** Sets up the loopback interface and the tcpip thread, then starts the chargen server. */
void tcpt_bringUp(void);

/** Connects c to port 19; a refused connection is tried again on each of the next 40 ticks. */
void tcpt_connect(struct tcpt_client *c);

/**
 * Reads at least bytes more of c's stream, checking each byte against its position. With
 * gapTicks above 0 the read fails once no data has come for that many ticks; with 0 it
 * waits for ever.
 */
void tcpt_read(struct tcpt_client *c, unsigned long bytes, const char *who, int gapTicks);

/** What lwIP holds: the counts that every closed connection must give back. */
struct tcpt_counts {
    unsigned sem;       /* semaphores in use (lwip_stats) */
    unsigned mbox;      /* mailboxes in use, without the two the layer keeps for late users */
    unsigned slots;     /* message slots holding a posted message */
    unsigned netconn;   /* netconns in use (lwip_stats) */
    unsigned heap;      /* bytes of lwIP's heap in use (lwip_stats) */
};

/** Reads the counts now (stack_counts.cpp). */
void tcpt_countsNow(struct tcpt_counts *c);

/** True when both hold the same counts. */
int tcpt_countsEqual(const struct tcpt_counts *a, const struct tcpt_counts *b);

/** Ticks that tcpt_settle waits for the counts to come back after the last close. */
enum { TCPT_SETTLE_TICKS = 200 };

/** Waits until the counts are back at base; fails with both after TCPT_SETTLE_TICKS. */
void tcpt_settle(const struct tcpt_counts *base, const char *when);

struct sockaddr_in;
/** The chargen server's address: port 19 on the loopback address. */
void tcpt_serverAddress(struct sockaddr_in *server);

/* ---- Provided by the test program, called in the child --------------------------------- */

/** Writes "FAIL: " and the formatted text and ends the child with code 1. */
void tcpt_fail(const char *fmt, ...) __attribute__((noreturn, format(printf, 1, 2)));
/** Writes the formatted text, flushed at once. */
void tcpt_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/** Ends the child with code 0. */
void tcpt_pass(void) __attribute__((noreturn));

#ifdef __cplusplus
}
#endif

#endif
