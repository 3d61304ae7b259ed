/*
 * crowd.h - a reader beside clients that never read (kernel side, crowd.c).
 */
#ifndef VANDREL_TEST_CROWD_H
#define VANDREL_TEST_CROWD_H

#ifdef __cplusplus
extern "C" {
#endif

/** Who joins the reader. The stack has netconns for three connections (both ends) beside the listener. */
struct tcpt_crowd {
    int idlers;         /* connect and then neither read nor send */
    int tinyFlooders;   /* send one byte per segment for ever, never read */
    int bulkFlooders;   /* send 256-byte pieces for ever, never read */
};

/** The scenario's first task; arg points to a struct tcpt_crowd. */
void tcpt_crowdScenario(void *arg);

#ifdef __cplusplus
}
#endif

#endif
