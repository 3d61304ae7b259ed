/*
 * two_clients.h - the two-client scenario's first task (kernel side, two_clients.c).
 */
#ifndef VANDREL_TEST_TWO_CLIENTS_H
#define VANDREL_TEST_TWO_CLIENTS_H

#ifdef __cplusplus
extern "C" {
#endif

/** The scenario's first task. */
void tcpt_twoClients(void *arg);

#ifdef __cplusplus
}
#endif

#endif
