/*
 * arch/cc.h - lwIP's compiler and platform header for the kernel's host build.
 *
 * The host is a 64-bit little-endian Linux process; lwIP's own integer types come from
 * <stdint.h> and <inttypes.h> through lwip/arch.h. Only C library headers that carry
 * no socket or select declarations are included here, so that lwIP's own socket
 * declarations never meet the host's in one translation unit.
 */
#ifndef VANDREL_ARCH_CC_H
#define VANDREL_ARCH_CC_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/**
 * The one fatal report of the TCP/IP layer, also used by lwIP's assertions and the
 * chargen programs: writes "Assertion "text" failed at line L in FILE" to standard
 * output with one system call (after what stdout's stdio buffer holds, when no other
 * thread is inside it: it never waits for stdout's lock) and ends the calling task (the
 * system goes on).
 */
void sysarch_assert_fail(const char *text, int line, const char *file) __attribute__((noreturn));

#ifdef __cplusplus
}
#endif

#define LWIP_ERRNO_STDINCLUDE 1

#define LWIP_PLATFORM_DIAG(x) \
    do {                      \
        printf x;             \
    } while (0)

/* lwIP's message text, its source line and its source file. */
#define LWIP_PLATFORM_ASSERT(x) sysarch_assert_fail((x), __LINE__, __FILE__)

#endif /* VANDREL_ARCH_CC_H */
