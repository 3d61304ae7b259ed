/*
 * svc.h - the public interface of the Vandrel service layer.
 *
 * The layer sits above the kernel (vdl.h) and gives a program:
 *   - start-up through a root task (svcInit), which measures the idle reference for the
 *     processor load, sets up the registry, the console with its key ring and the
 *     bottom-half task ("t0"), registers itself as "root-task" and then calls the
 *     program's first function;
 *   - a heap in an area the program provides (SVC_HEAP_AREA below);
 *   - a registry of names for tasks, semaphores, mutexes, flag sets, timers and 32-bit
 *     user values; a name ending in '*' asks for the lowest free number in its place
 *     ("t*" gives t0, t1, ...);
 *   - console output through the layer's own format engine, under one console lock,
 *     with a carriage return before every line feed; key input from a ring of 10 keys;
 *   - eight bottom halves run by one task of priority 31 with the scheduler locked;
 *   - the processor load of the last second in per cent.
 *
 * Usable from C and C++. Unless a call says otherwise it is for task level only and may
 * block. Formatted output takes its values from an array of pointer-sized words, one
 * word per directive and two for a '*' width, not from a variable argument list:
 *
 *   uintptr_t args[] = {tickCounter_g, (uintptr_t)"ready"};
 *   svcPrintf("%05u %s\n", args);
 *
 * A program with the service layer provides its heap area once, at file scope:
 *
 *   SVC_HEAP_AREA(8192);
 *   int main(void) { svcInit(firsttask, NULL, 1, 0, 0); }
 */
#ifndef SVC_H
#define SVC_H

#include <stdint.h>

#include "vdl.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Result codes (besides VDL_ERR_REFUSED -1 and VDL_ERR_BAD_ARGUMENT -3) ----------- */

#define SVC_ERR_HEAP_FULL (-2)     /* no heap left for registry entries */
#define SVC_ERR_QUERY_END (-5)     /* an enumeration found no further entry */
#define SVC_ERR_NOT_FOUND (-6)     /* no completed registry entry holds the handle */

/* ---- Registry kinds and limits ------------------------------------------------------ */

#define SVC_KIND_TASK 0            /* default name pattern "t*" */
#define SVC_KIND_SEMA 1            /* "s*" */
#define SVC_KIND_MUTEX 2           /* "m*" */
#define SVC_KIND_FLAG 3            /* "f*" */
#define SVC_KIND_TIMER 4           /* "r*" */
#define SVC_KIND_VALUE 5           /* named 32-bit user values */
#define SVC_KIND_ANY 6             /* svcRegGetName only: kinds 0 to 4 in that order */

#define SVC_MAX_NAME_CHARS 20      /* characters of a stored name (no NUL when 20 long) */

/* ---- Software interrupts and bottom halves ------------------------------------------ */

#define SVC_SOFTINT_KEYS 0         /* vdlSoftInt(0, key) puts a key into the key ring */
#define SVC_SOFTINT_BOTTOM_HALF 1  /* the bottom halves' wake-up from task level */
#define SVC_MAX_BOTTOM_HALVES 8    /* bottom-half numbers 0 to 7 */

/* ---- Types -------------------------------------------------------------------------- */

/** A bottom-half function: called with the argument it was installed with and its number. */
typedef void (*SvcBottomHalfFunc)(void *arg, uint32_t number);

/** An open enumeration of one registry kind (svcRegQueryOpen ... svcRegQueryClose). */
typedef struct SvcRegQuery SvcRegQuery;

/* ---- The program's heap area -------------------------------------------------------- */

/**
 * The first and the last byte of the program's heap area. Every program with the service
 * layer defines both (SVC_HEAP_AREA does it); svcInit reads them once, before the kernel
 * starts.
 */
extern uint8_t *heapFirst_g;
extern uint8_t *heapLast_g;

/**
 * Defines the program's heap area of the given number of bytes and both bounds. Use it
 * once, at file scope, in the program's main source.
 */
#define SVC_HEAP_AREA(bytes)                                                        \
    static uint8_t svcHeapArea_[(bytes)] __attribute__((aligned(8)));               \
    uint8_t *heapFirst_g = svcHeapArea_;                                            \
    uint8_t *heapLast_g = svcHeapArea_ + (bytes) - 1

/* ---- Start-up, tasks and named kernel objects --------------------------------------- */

/**
 * Starts the system with the service layer; never returns.
 *
 * Makes the heap area one free block and starts the kernel with the layer's root task at
 * the given priority and stack size. The root task sets the layer up (about 43 ticks of
 * processor-load calibration first), registers itself as "root-task" and then runs
 * firstTask(firstArg); when that returns, the root task ends.
 *
 * Context: main, before the kernel runs.
 * @param firstTask  the program's first function
 * @param firstArg   its argument
 * @param priority   the root task's priority, 0 to 31
 * @param stackSize  the root task's stack in bytes (0: the port's default)
 * @param idleStack  the idle task's stack in bytes (0: the port's default)
 */
void svcInit(VdlTaskFunc firstTask, void *firstArg, uint32_t priority, uint32_t stackSize,
             uint32_t idleStack) __attribute__((noreturn));

/**
 * Creates a named task. The name is registered before the task exists, and the task is
 * created under the scheduler lock, so even a task of higher priority first runs at the
 * next scheduling point (the next tick at the latest), not before this call returns.
 * When the task ends, its name is removed and can be used again.
 *
 * @param func       the task's function
 * @param arg        its argument
 * @param priority   0 to 31
 * @param stackSize  bytes; 0 asks for the port's default
 * @param name       its registry name; null means "t*" (the lowest free t<number>)
 * @return the task handle; null when the name is taken or empty, no number is free, the
 *         heap is full or the kernel refuses the task (nothing is left behind then)
 */
VdlTask *svcTaskCreate(VdlTaskFunc func, void *arg, uint32_t priority, uint32_t stackSize,
                       const char *name);

/**
 * Creates a named counting semaphore (vdlSemaCreate).
 * @param initCount  its initial count
 * @param options    accepted and not used
 * @param name       its registry name; null means "s*"
 * @return the handle, or null when the name cannot be registered or the kernel has none
 */
VdlEvent *svcSemaCreate(int32_t initCount, uint32_t options, const char *name);

/** Removes the semaphore's name, then destroys it (vdlSemaDestroy). Null does nothing. */
void svcSemaDestroy(VdlEvent *sema);

/**
 * Creates a named mutex (vdlMutexCreate).
 * @param options  accepted and not used
 * @param name     its registry name; null means "m*"
 * @return the handle, or null
 */
VdlEvent *svcMutexCreate(uint32_t options, const char *name);

/** Removes the mutex's name, then destroys it (vdlMutexDestroy). Null does nothing. */
void svcMutexDestroy(VdlEvent *mutex);

/**
 * Creates a named flag set (vdlFlagCreate).
 * @param name  its registry name; null means "f*"
 * @return the handle, or null
 */
VdlEvent *svcFlagCreate(const char *name);

/** Removes the flag set's name, then destroys it (vdlFlagDestroy). Null does nothing. */
void svcFlagDestroy(VdlEvent *flags);

/**
 * Creates a named software timer (vdlTimerCreate).
 * @param name  its registry name; null means "r*"
 * @return the handle, or null
 */
VdlTimer *svcTimerCreate(const char *name);

/** Removes the timer's name, then destroys it (vdlTimerDestroy). Null does nothing. */
void svcTimerDestroy(VdlTimer *timer);

/**
 * Takes a message buffer (vdlMessageAlloc), waiting while the pool is empty.
 * @param size  the bytes the caller needs; above 80 gives null without touching the pool
 * @return the buffer, or null
 */
void *svcMessageAlloc(uint32_t size);

/** Gives a message buffer back (vdlMessageFree). */
void svcMessageFree(void *buffer);

/**
 * Sends a message buffer to a task (vdlMessageSend).
 * @return 0, VDL_ERR_REFUSED or VDL_ERR_BAD_ARGUMENT as vdlMessageSend gives them
 */
int32_t svcMessageSend(void *buffer, VdlTask *task);

/**
 * The processor load of the last completed window of 40 ticks, measured against the
 * idle reference taken at start-up. When the idle task has not run for a whole window,
 * the following calls read 100.
 * @return 0 to 100 (per cent)
 */
uint32_t svcCpuLoad(void);

/* ---- Heap ------------------------------------------------------------------------------ */

/**
 * Allocates from the program's heap area (best fit, 8-byte aligned).
 * Context: task level, not interrupt level; holds the scheduler lock while it walks.
 * @param size  bytes wanted
 * @return at least size bytes, or null for size 0 or when no free block is large enough
 */
void *svcMemAlloc(uint32_t size);

/**
 * Gives a block back to the heap. Null, and a pointer that is not an allocated block
 * (a second free, a pointer into a block's middle or from elsewhere included), are
 * ignored: the block is looked up by walking the area's blocks from its start, one step
 * per block below it, before the free list is walked for a neighbour to merge with.
 * Context: task level, not interrupt level; holds the scheduler lock while it walks.
 */
void svcMemFree(void *p);

/** Writes the low byte of value into count bytes from dest upwards. Takes no lock. */
void svcMemFill(void *dest, uint32_t value, uint32_t count);

/** Copies count bytes from src to dest, lowest address first. Takes no lock. */
void svcMemCopy(void *dest, const void *src, uint32_t count);

/* ---- Name registry ------------------------------------------------------------------- */

/**
 * Looks a handle up by name.
 * @param kind  SVC_KIND_TASK to SVC_KIND_VALUE
 * @param name  up to 20 characters; case matters
 * @return the handle of the completed entry of that name (for SVC_KIND_VALUE, the value);
 *         null for a bad kind, a null or too long name, or no such completed entry
 */
void *svcRegGetHandle(uint32_t kind, const char *name);

/**
 * Looks a name up by handle: the first entry (in creation order) that holds the handle.
 * @param handle  the handle to find
 * @param buf     receives the name and a NUL (at most size - 1 characters); may be null
 * @param size    bytes of buf; 0 or below writes nothing
 * @param kind    SVC_KIND_TASK to SVC_KIND_VALUE, or SVC_KIND_ANY for kinds 0 to 4
 * @return 0; SVC_ERR_NOT_FOUND when no entry, or only a reserved one, holds the handle;
 *         VDL_ERR_BAD_ARGUMENT for a kind above SVC_KIND_ANY
 */
int32_t svcRegGetName(void *handle, char *buf, int32_t size, uint32_t kind);

/**
 * Reads a named value.
 * @return 0 with the value in *valueOut; VDL_ERR_REFUSED when no such value exists;
 *         VDL_ERR_BAD_ARGUMENT for a null name or valueOut
 */
int32_t svcRegValueGet(const char *name, uint32_t *valueOut);

/**
 * Sets a named value, creating it when no value has that name (a name ending in '*'
 * creates a new numbered value at every call).
 * @return 0; VDL_ERR_REFUSED for an empty name or no free number; SVC_ERR_HEAP_FULL;
 *         VDL_ERR_BAD_ARGUMENT for a null name
 */
int32_t svcRegValueSet(const char *name, uint32_t value);

/**
 * Removes a named value.
 * @return 0; VDL_ERR_REFUSED when no such value exists; VDL_ERR_BAD_ARGUMENT for null
 */
int32_t svcRegValueDelete(const char *name);

/**
 * Opens an enumeration of one kind, in creation order. Entries may be removed while it
 * runs; it still steps on from an entry removed under it.
 * @param kind  SVC_KIND_TASK to SVC_KIND_VALUE (SVC_KIND_ANY is not accepted)
 * @return the enumeration (from the heap), or null for a bad kind or a full heap
 */
SvcRegQuery *svcRegQueryOpen(uint32_t kind);

/**
 * Steps to the next completed entry. After the end, the next call starts again at the
 * first entry.
 * @param query      from svcRegQueryOpen
 * @param handleOut  receives the entry's handle
 * @param buf        receives its name as svcRegGetName copies it
 * @param size       bytes of buf; 0 or below writes nothing
 * @return 0; SVC_ERR_QUERY_END when no entry follows; VDL_ERR_BAD_ARGUMENT when query,
 *         handleOut or buf is null
 */
int32_t svcRegQueryNext(SvcRegQuery *query, void **handleOut, char *buf, int32_t size);

/** Ends an enumeration and frees it. Null is ignored. */
void svcRegQueryClose(SvcRegQuery *query);

/* ---- Console output and keys --------------------------------------------------------- */

/*
 * Output calls (svcPutChar, svcPrintString, svcPrintf) may be made at any level. A task
 * with the scheduler unlocked waits for the console lock, so the output of one call is
 * never mixed with another's. A caller that cannot wait (interrupt level, a software-
 * interrupt handler, a bottom half, any task with the scheduler locked) does not take the
 * lock: when no other call is writing, its text goes out at once; when one is (its task
 * may be switched out in the middle of its text), the text is kept and goes out right
 * after that call's text. It never lands inside another call's text, though it may land
 * between two calls that a task makes for one line. Up to 1024 characters are kept so; a
 * text that does not fit any more is dropped whole. svcSprintf of such a caller formats
 * into its buffer without the lock.
 *
 * The text goes to standard output with system calls, not through the C library's stdio
 * (whose lock a task switched out inside its own printf keeps). So a complete line that
 * task code prints with printf comes out in its place among these calls' output, but a
 * printf text without its line feed waits in stdio's line buffer until its line is
 * complete (or flushed): output of these calls made meanwhile comes out before it.
 */

/** Writes the low byte of ch to the console as it is (no carriage return is added). */
void svcPutChar(int ch);

/**
 * Writes a string as it is ('%' has no meaning), with a carriage return before every
 * line feed. A null string prints "(null)".
 */
void svcPrintString(const char *s);

/**
 * Formatted output to the console under the console lock.
 *
 * Directives: %d %i (signed), %u, %o, %x, %X (unsigned, low 32 bits of the word), %c
 * (the low byte, as it is), %s (the word is a string address; null prints "(null)"),
 * %% (takes no word). Between '%' and the letter: either a digit 1 to 9 (width, fill
 * space), or one flag (' ' fill space, '0' or '.' fill zero) followed by a digit 1 to 9
 * or '*' (the width from the low 8 bits of one more word); then at most one 'h' or 'l',
 * which is skipped. Widths are a single digit: a second digit is taken as the letter.
 * An unknown letter prints nothing and still takes its word. A line feed of the format
 * or of a %s string gets a carriage return before it.
 *
 * @param fmt   the format
 * @param args  one word per directive (two for '*'), read in order
 */
void svcPrintf(const char *fmt, const uintptr_t *args);

/**
 * Formats into buf as svcPrintf prints (carriage returns included) and ends it with a
 * NUL. There is no size limit: buf must hold the whole output.
 */
void svcSprintf(char *buf, const char *fmt, const uintptr_t *args);

/**
 * Takes the next key from the key ring, waiting while it is empty.
 * @return the key code as a signed char (codes 128 to 255 give -128 to -1)
 */
int svcKeyWait(void);

/** @return 1 when a key waits in the ring, else 0. Any level; takes no lock. */
int svcKeyAvailable(void);

/* ---- Bottom halves ------------------------------------------------------------------- */

/**
 * Installs a bottom-half function. A null func empties the slot (and stores arg).
 * Context: any level.
 * @param number  0 to 7
 * @return 0; VDL_ERR_REFUSED when the slot holds a function (it is kept);
 *         VDL_ERR_BAD_ARGUMENT for a number above 7
 */
int32_t svcBottomHalfInstall(uint32_t number, SvcBottomHalfFunc func, void *arg);

/**
 * Marks a bottom half pending; the bottom-half task then calls it once, however often it
 * was triggered, in ascending order of number. A number above 7 is ignored.
 * Context: task or interrupt level.
 */
void svcBottomHalfTrigger(uint32_t number);

#ifdef __cplusplus
}
#endif

#endif /* SVC_H */
