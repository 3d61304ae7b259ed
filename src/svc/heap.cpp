/*
 * heap.cpp - the service layer's heap.
 *
 * One area that the program provides (heapFirst_g .. heapLast_g) is managed as a single
 * list of free blocks in no particular order, with best-fit allocation:
 *   - every block, free or allocated, starts with an 8-byte header {next, size}; the
 *     caller's memory follows the header;
 *   - a free block's next is the 32-bit offset of the next free block from heapBase_g, so
 *     the header stays 8 bytes while the memory handed out is 8-byte aligned for records
 *     that hold 64-bit pointers; an allocated block's next is SVC_HEAP_MAGIC;
 *   - allocation takes the smallest block that fits (an exact fit ends the search) and
 *     hands out its upper end, or the whole block when less than 16 bytes would stay;
 *   - freeing merges a block only into the free block that ends right below it; otherwise
 *     the block goes to the head of the list;
 *   - a pointer is freed only when the walk along the blocks from the area's start meets
 *     its header and the header holds the magic.
 * Before the kernel runs only the start-up thread uses the heap; afterwards the scheduler
 * lock guards it, so it is for task level only.
 */
#include "svc_int.h"

/* ---- Exported variables ------------------------------------------------------------------ */

std::uint8_t *heapBase_g;
std::uint32_t heapSize_g;
SvcHeapBlock *heapFreeList_g;

/* ---- Local functions --------------------------------------------------------------------- */

static std::uint32_t offsetOf(const SvcHeapBlock *b)
{
    return static_cast<std::uint32_t>(reinterpret_cast<const std::uint8_t *>(b) - heapBase_g);
}

static SvcHeapBlock *blockAt(std::uint8_t *address)
{
    return reinterpret_cast<SvcHeapBlock *>(address);
}

static std::uint32_t linkTo(const SvcHeapBlock *b)
{
    return b == nullptr ? SVC_HEAP_NIL : offsetOf(b);
}

/*
 * The header of p when p is the memory of an allocated block, else null, so that freeing
 * anything else (null, a pointer from elsewhere or into the middle of a block, a block
 * freed already) touches nothing. The blocks tile the area from its start, so the walk
 * along their sizes finds every block's header and nothing else: a header's copy inside a
 * block's data is never taken for one. The walk costs one step per block, free or
 * allocated, up to p; it stops early at a size that would leave the area.
 */
static SvcHeapBlock *allocatedHeader(void *p)
{
    std::uintptr_t address = reinterpret_cast<std::uintptr_t>(p);
    std::uintptr_t base = reinterpret_cast<std::uintptr_t>(heapBase_g);
    if (address < sizeof(SvcHeapBlock) || heapBase_g == nullptr) {
        return nullptr;
    }
    std::uintptr_t header = address - sizeof(SvcHeapBlock);
    if (header < base || header >= base + heapSize_g || (header - base) % SVC_HEAP_GRANULE != 0) {
        return nullptr;
    }
    std::uint32_t target = static_cast<std::uint32_t>(header - base);
    std::uint32_t at = 0;
    while (at < target) {
        std::uint32_t size = blockAt(heapBase_g + at)->size;
        if (size < SVC_HEAP_MIN_SPLIT || size > heapSize_g - at) {
            return nullptr;  /* not a chain of blocks: leave everything as it is */
        }
        at += size;
    }
    SvcHeapBlock *b = blockAt(heapBase_g + at);
    if (at != target || b->next != SVC_HEAP_MAGIC) {
        return nullptr;
    }
    return b;
}

/* ---- Exported functions ------------------------------------------------------------------ */

/**
 * Makes the program's heap area one free block: its start rounded up and its size
 * rounded down to the granule. Called once by svcInit before the kernel starts.
 */
void svc_heapInit(void)
{
    std::uintptr_t first = reinterpret_cast<std::uintptr_t>(heapFirst_g);
    std::uintptr_t last = reinterpret_cast<std::uintptr_t>(heapLast_g);
    std::uintptr_t start = (first + SVC_HEAP_GRANULE - 1) & ~std::uintptr_t{SVC_HEAP_GRANULE - 1};
    heapBase_g = reinterpret_cast<std::uint8_t *>(start);
    heapSize_g = 0;
    heapFreeList_g = nullptr;
    if (heapFirst_g == nullptr || last < start ||
        last - start + 1 < SVC_HEAP_MIN_SPLIT) {
        return;  /* no usable area: every allocation fails */
    }
    std::uintptr_t bytes = (last - start + 1) & ~std::uintptr_t{SVC_HEAP_GRANULE - 1};
    if (bytes > UINT32_MAX - (SVC_HEAP_GRANULE - 1)) {
        bytes = (UINT32_MAX - (SVC_HEAP_GRANULE - 1)) & ~std::uintptr_t{SVC_HEAP_GRANULE - 1};
    }
    heapSize_g = static_cast<std::uint32_t>(bytes);
    SvcHeapBlock *b = blockAt(heapBase_g);
    b->next = SVC_HEAP_NIL;
    b->size = heapSize_g;
    heapFreeList_g = b;
}

/**
 * Best-fit allocation without any lock; svcMemAlloc is its caller.
 * @return the memory behind the handed-out block's header, or null
 */
void *svc_heapAlloc(std::uint32_t size)
{
    if (size == 0) {
        return nullptr;
    }
    std::uint64_t need64 = ((std::uint64_t{size} + SVC_HEAP_GRANULE - 1) & ~std::uint64_t{SVC_HEAP_GRANULE - 1}) +
                           sizeof(SvcHeapBlock);
    if (need64 > UINT32_MAX) {
        return nullptr;
    }
    std::uint32_t need = static_cast<std::uint32_t>(need64);

    SvcHeapBlock *best = nullptr;
    SvcHeapBlock *bestPrev = nullptr;
    SvcHeapBlock *prev = nullptr;
    for (SvcHeapBlock *b = heapFreeList_g; b != nullptr; prev = b, b = svc_heapNext(b)) {
        if (b->size >= need && (best == nullptr || b->size < best->size)) {
            best = b;
            bestPrev = prev;
            if (b->size == need) {
                break;
            }
        }
    }
    if (best == nullptr) {
        return nullptr;
    }

    SvcHeapBlock *out;
    std::uint32_t rest = best->size - need;
    if (rest < SVC_HEAP_MIN_SPLIT) {
        if (bestPrev == nullptr) {
            heapFreeList_g = svc_heapNext(best);
        } else {
            bestPrev->next = best->next;
        }
        out = best;
    } else {
        best->size = rest;
        out = blockAt(reinterpret_cast<std::uint8_t *>(best) + rest);
        out->size = need;
    }
    out->next = SVC_HEAP_MAGIC;
    return reinterpret_cast<std::uint8_t *>(out) + sizeof(SvcHeapBlock);
}

/**
 * Gives a block back without any lock; svcMemFree is its caller. Only the free block
 * that ends right at the freed block absorbs it; otherwise it goes to the list's head.
 */
void svc_heapFree(void *p)
{
    SvcHeapBlock *h = allocatedHeader(p);
    if (h == nullptr) {
        return;
    }
    h->next = SVC_HEAP_NIL;  /* no longer allocated: a second free finds no magic */
    std::uint8_t *address = reinterpret_cast<std::uint8_t *>(h);
    for (SvcHeapBlock *b = heapFreeList_g; b != nullptr; b = svc_heapNext(b)) {
        if (reinterpret_cast<std::uint8_t *>(b) + b->size == address) {
            b->size += h->size;
            return;
        }
    }
    h->next = linkTo(heapFreeList_g);
    heapFreeList_g = h;
}

void *svcMemAlloc(std::uint32_t size)
{
    if (!kernelStarted_g) {
        return svc_heapAlloc(size);
    }
    vdlSchedulerLock();
    void *p = svc_heapAlloc(size);
    vdlSchedulerUnlock();
    return p;
}

void svcMemFree(void *p)
{
    vdlSchedulerLock();
    svc_heapFree(p);
    vdlSchedulerUnlock();
}

void svcMemFill(void *dest, std::uint32_t value, std::uint32_t count)
{
    std::uint8_t *d = static_cast<std::uint8_t *>(dest);
    std::uint8_t byte = static_cast<std::uint8_t>(value);
    for (std::uint32_t i = 0; i < count; ++i) {
        d[i] = byte;
    }
}

void svcMemCopy(void *dest, const void *src, std::uint32_t count)
{
    std::uint8_t *d = static_cast<std::uint8_t *>(dest);
    const std::uint8_t *s = static_cast<const std::uint8_t *>(src);
    for (std::uint32_t i = 0; i < count; ++i) {
        d[i] = s[i];
    }
}
