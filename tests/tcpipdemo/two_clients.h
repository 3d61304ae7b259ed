/*
 * two_clients.h - the two-client scenario between its kernel side (C, lwIP's headers)
 * and the test program (C++, the harness).
 */
#ifndef VANDREL_TEST_TWO_CLIENTS_H
#define VANDREL_TEST_TWO_CLIENTS_H

#ifdef __cplusplus
extern "C" {
#endif

/** The scenario's first task. */
void tcpt_twoClients(void *arg);

/* Provided by the test program, called in the child. */
void tcpt_fail(const char *what) __attribute__((noreturn));
void tcpt_mismatch(const char *who, unsigned long at, char got, char expected) __attribute__((noreturn));
void tcpt_done(unsigned long receivedA, unsigned long receivedB) __attribute__((noreturn));

#ifdef __cplusplus
}
#endif

#endif
