/*
 * svc_int.h - the service layer's internal records, globals and helpers.
 *
 * Included by the layer's own sources and by its tests; never by programs. One section
 * per module, in the order the modules build on each other: heap, console, registry,
 * bottom halves, core.
 */
#ifndef SVC_INT_H
#define SVC_INT_H

#include <cstdint>

#include "svc.h"
#include "vdl_int.h"

/* ---- Heap (heap.cpp) ------------------------------------------------------------------ */

/** The mark in the link word of an allocated block. */
constexpr std::uint32_t SVC_HEAP_MAGIC = 0x5D7A;
/** Block sizes and the area's start are multiples of this. */
constexpr std::uint32_t SVC_HEAP_GRANULE = 8;
/** The link word of the last free block; no offset (a multiple of 8) can take it. */
constexpr std::uint32_t SVC_HEAP_NIL = 0xFFFFFFFFu;
/** The smallest free block a split may leave: a header and one granule. */
constexpr std::uint32_t SVC_HEAP_MIN_SPLIT = 16;
static_assert(SVC_HEAP_MAGIC % SVC_HEAP_GRANULE != 0, "the magic is never an offset");
static_assert(SVC_HEAP_NIL % SVC_HEAP_GRANULE != 0, "the end link is never an offset");

/**
 * The header at the start of every block, free or allocated. In a free block next is the
 * next free block's offset from heapBase_g (SVC_HEAP_NIL at the end); in an allocated
 * block it is SVC_HEAP_MAGIC. size counts the whole block, header included.
 */
struct SvcHeapBlock {
    std::uint32_t next;
    std::uint32_t size;
};
static_assert(sizeof(SvcHeapBlock) == 8, "the caller's memory starts 8 bytes in");

extern std::uint8_t *heapBase_g;        /* the area's start, rounded up to 8 */
extern std::uint32_t heapSize_g;        /* the area's bytes from heapBase_g, a multiple of 8 */
extern SvcHeapBlock *heapFreeList_g;    /* the first free block, null when none */

void svc_heapInit(void);
void *svc_heapAlloc(std::uint32_t size);
void svc_heapFree(void *p);

/** The free block after b on the free list, or null. */
inline SvcHeapBlock *svc_heapNext(const SvcHeapBlock *b)
{
    return b->next == SVC_HEAP_NIL ? nullptr
                                   : reinterpret_cast<SvcHeapBlock *>(heapBase_g + b->next);
}

/* ---- Console, format engine and keys (console.cpp) ------------------------------------- */

/** The format engine's output function: takes one character, its result is ignored. */
typedef int (*SvcOutFunc)(int ch);

/** Slots of the key ring; one stays empty, so 10 keys can wait. */
constexpr std::uint32_t SVC_KEY_RING_SLOTS = 11;
/** Bytes of the digit buffer: the 11 octal digits of a 32-bit number fit. */
constexpr std::uint32_t SVC_DIGIT_BUF_BYTES = 16;

/** Characters that callers that cannot wait may leave for the call writing at the time. */
constexpr std::uint32_t SVC_CONSOLE_DEFER_BYTES = 1024;

extern VdlEvent *consoleSema_g;
extern SvcOutFunc formatOut_g;
extern char *sprintfPtr_g;
extern char digitBuf_g[SVC_DIGIT_BUF_BYTES];

/* Output of callers that cannot wait (console.cpp explains it); changed only inside the
   kernel's critical section. */
extern volatile std::uint32_t consoleBusy_g;   /* 1 while an output call writes to the port */
extern char consoleDeferred_g[SVC_CONSOLE_DEFER_BYTES];  /* a ring of deferred characters */
extern std::uint32_t deferRead_g;               /* its oldest character */
extern std::uint32_t deferCount_g;              /* characters in it */
extern std::uint32_t consoleDropped_g;          /* characters dropped with the ring full */

extern std::uint8_t keyRing_g[SVC_KEY_RING_SLOTS];
extern volatile std::uint32_t keyWrite_g;
extern volatile std::uint32_t keyRead_g;
extern std::int32_t keyWaiters_g;
extern VdlEvent *keySema_g;

extern "C" {
int svc_bufferPutChar(int ch);
void svc_format(const char *fmt, const std::uintptr_t *args);
void svc_consoleInit(void);
/* svc_keyPut(int key), the key routine, is declared in arch.h. */
}

/* ---- Name registry (registry.cpp) -------------------------------------------------------- */

constexpr std::uint32_t SVC_REG_KINDS = SVC_KIND_VALUE + 1;
/** Entries taken from the heap at a time. */
constexpr std::uint32_t SVC_REG_ENTRIES_PER_BLOCK = 4;
/** Numbers a name pattern may take: 0 to 9999. */
constexpr std::uint32_t SVC_REG_MAX_NUMBER = 9999;

constexpr std::int32_t SVC_ENTRY_RESERVED = 0;   /* name taken, object not yet there */
constexpr std::int32_t SVC_ENTRY_VALID = 1;
constexpr std::int32_t SVC_ENTRY_DELETED = 2;    /* removed, linked while enumerations stand on it */

/** One registry entry; handle holds a value for SVC_KIND_VALUE. */
struct SvcRegEntry {
    SvcRegEntry *next;
    std::uintptr_t handle;
    std::int32_t state;
    std::int32_t useCount;
    char name[SVC_MAX_NAME_CHARS];
};

struct SvcRegQuery {
    SvcRegEntry *current;   /* the entry it stands on; null before the first step and at the end */
    std::uint32_t kind;
};

/** svc_regRelease's prev: search the list for the entry before it. */
inline SvcRegEntry *svc_regSearchPrev(void)
{
    return reinterpret_cast<SvcRegEntry *>(~std::uintptr_t{0});
}

extern SvcRegEntry *regLists_g[SVC_REG_KINDS];
extern SvcRegEntry *regFreeEntries_g;
extern VdlEvent *regSema_g;

void svc_regInit(void);
SvcRegEntry *svc_regReserve(std::uint32_t kind, const char *name);
void svc_regSetHandle(SvcRegEntry *entry, std::uintptr_t handle);
void svc_regRemove(std::uint32_t kind, std::uintptr_t handle, SvcRegEntry *entry);
std::int32_t svc_regCreateEntry(std::uint32_t kind, const char *name, SvcRegEntry **out);
void svc_regRelease(SvcRegEntry *entry, SvcRegEntry *prev, std::uint32_t kind);

/* ---- Bottom halves (bhalf.cpp) ------------------------------------------------------------ */

/** The bottom-half task's priority: the highest. */
constexpr std::uint32_t SVC_BOTTOM_HALF_PRIORITY = 31;

struct SvcBottomHalfSlot {
    SvcBottomHalfFunc func;   /* null while the slot is free */
    void *arg;
};

extern SvcBottomHalfSlot bhTable_g[SVC_MAX_BOTTOM_HALVES];
extern volatile std::uint32_t bhPending_g;
extern VdlEvent *bhSema_g;

void svc_bottomHalfInit(void);
void svc_bottomHalfTask(void *arg);
void svc_bottomHalfSoftInt(std::uint32_t param);

/* ---- Start-up, root task and processor load (core.cpp) ------------------------------------ */

/** Ticks of one processor-load window: one second. */
constexpr std::uint32_t SVC_LOAD_WINDOW_TICKS = 40;
/** A reference above this is scaled down by 2^11, and window counts with it. */
constexpr std::uint32_t SVC_LOAD_SCALE_LIMIT = 1u << 20;
constexpr std::uint32_t SVC_LOAD_SCALE_SHIFT = 11;

extern VdlTaskFunc rootFirstTask_g;
extern void *rootFirstArg_g;

extern std::uint32_t idleCount_g;
extern std::uint32_t windowEnd_g;
extern std::uint32_t lastWindow_g;
extern std::uint32_t loadReference_g;
extern std::uint32_t loadScaled_g;

void svc_rootTask(void *arg);
void svc_idleHook(void);
void svc_taskEndHandler(VdlTask *task, int phase);
/** The load in per cent for a window count b against the reference (no lock). */
std::uint32_t svc_loadPercent(std::uint32_t b);

#endif /* SVC_INT_H */
