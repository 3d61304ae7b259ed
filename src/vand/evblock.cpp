/*
 * evblock.cpp - the event pool (placeholder until the event objects land).
 */
#include "vdl_int.h"

void vdl_eventPoolInit(void) {}
