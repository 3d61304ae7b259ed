/*
 * placeholders.cpp - weak stand-ins for calls of objects not yet built in; the real
 * definitions replace them at link time.
 */
#include "vdl_int.h"

__attribute__((weak)) void vdlSemaDestroy(VdlEvent *) {}
