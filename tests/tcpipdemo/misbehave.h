/*
 * misbehave.h - a reader beside one client that misbehaves (kernel side, misbehave.c).
 */
#ifndef VANDREL_TEST_MISBEHAVE_H
#define VANDREL_TEST_MISBEHAVE_H

#ifdef __cplusplus
extern "C" {
#endif

/** What the other client does while the reader reads. */
enum tcpt_misbehaviour {
    TCPT_CONNECT_CLOSE,   /* connects and closes at once, many times, the reader reading between */
    TCPT_CONNECT_CLOSE_RUN, /* the same without a pause: the closed ones pile up unaccepted */
    TCPT_RESET,           /* stops reading, then closes with data unread: a reset */
    TCPT_HALF_CLOSE,      /* shuts its sending side and reads on */
    TCPT_WAIT_FOR_SLOT,   /* connects while every netconn is in use, then the others leave */
    TCPT_BURST,           /* many connects at once, closed before they are all served */
    TCPT_SLOW_READER      /* reads one byte a tick */
};

/** The scenario's first task; arg points to an enum tcpt_misbehaviour. */
void tcpt_misbehaveScenario(void *arg);

#ifdef __cplusplus
}
#endif

#endif
