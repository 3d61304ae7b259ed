/*
 * timer.cpp - software timers (placeholder until the timer pool lands).
 */
#include "vdl_int.h"

void vdl_timerPoolInit(void) {}
void vdl_timerAdvance(void) {}
