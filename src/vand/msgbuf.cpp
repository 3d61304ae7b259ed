/*
 * msgbuf.cpp - message buffers (placeholder until the message pool lands).
 */
#include "vdl_int.h"

void vdl_msgPoolInit(void) {}
void vdl_msgTaskEnd(VdlTask *, std::int32_t *) {}
