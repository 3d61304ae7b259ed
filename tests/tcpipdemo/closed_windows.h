/*
 * closed_windows.h - two ends of one connection that both send and never read (kernel
 * side, closed_windows.c).
 */
#ifndef VANDREL_TEST_CLOSED_WINDOWS_H
#define VANDREL_TEST_CLOSED_WINDOWS_H

#ifdef __cplusplus
extern "C" {
#endif

/** The scenario's first task; arg is unused. */
void tcpt_closedWindowsScenario(void *arg);

#ifdef __cplusplus
}
#endif

#endif
