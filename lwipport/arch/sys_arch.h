/*
 * arch/sys_arch.h - lwIP's operating-system types on the kernel.
 *
 * A semaphore is a kernel semaphore handle, a thread a kernel task handle, a mailbox a
 * pointer to the layer's mailbox record (a kernel blocking list of message slots); the
 * null pointer stands for none in each case. The protection level is always 0.
 */
#ifndef VANDREL_ARCH_SYS_ARCH_H
#define VANDREL_ARCH_SYS_ARCH_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct VdlEvent;
struct VdlTask;
struct sysarch_mbox;

typedef struct VdlEvent *sys_sem_t;
typedef struct VdlTask *sys_thread_t;
typedef struct sysarch_mbox *sys_mbox_t;
typedef int32_t sys_prot_t;

#define sys_sem_valid(sem) (((sem) != NULL) && (*(sem) != NULL))
#define sys_sem_set_invalid(sem) \
    do {                         \
        if ((sem) != NULL) {     \
            *(sem) = NULL;       \
        }                        \
    } while (0)
#define sys_mbox_valid(mbox) (((mbox) != NULL) && (*(mbox) != NULL))
#define sys_mbox_set_invalid(mbox) \
    do {                           \
        if ((mbox) != NULL) {      \
            *(mbox) = NULL;        \
        }                          \
    } while (0)

/** Ends the calling task (used by the fatal report); never returns. */
void sysarch_abort(void) __attribute__((noreturn));

#ifdef __cplusplus
}
#endif

#endif /* VANDREL_ARCH_SYS_ARCH_H */
