/*
 * heap_fuzz.cpp - random allocation and free sequences on the service layer's heap.
 *
 * The input chooses the area (its size and how far its start is from an 8-byte boundary)
 * and then a sequence of steps: allocations of many sizes (0, small, exact fits, sizes
 * near 2^32), frees of live blocks, and frees of pointers that must change nothing (a
 * block freed before, a pointer into the middle of a block, a pointer outside the area,
 * null). Before each allocation the test predicts from the free list which block best fit
 * takes and where the result lies; after every step it checks every invariant:
 *   - the free list ends, has no loop, and every free block lies inside the area on an
 *     8-byte boundary with a size that is a multiple of 8 and at least 16;
 *   - the free blocks and the live blocks together tile the area exactly, without gap or
 *     overlap, and no two free blocks are the same;
 *   - every live block keeps its magic, a size that fits its request (never 16 bytes or
 *     more beyond it), and the bytes its owner wrote.
 * The area is a heap block of its own, so a write outside it trips AddressSanitizer.
 */
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "svc_int.h"

uint8_t *heapFirst_g;
uint8_t *heapLast_g;

/* ---- Local definitions ----------------------------------------------------------------- */

struct Live {
    std::uint8_t *p;      /* what the heap returned */
    std::uint32_t size;   /* what was asked for */
    std::uint8_t seed;    /* the fill pattern */
};

static std::uint8_t *areaStart_g;  /* the whole test area as allocated */
static std::size_t areaBytes_g;

[[noreturn]] static void fail(const char *what, long long a = 0, long long b = 0)
{
    std::fprintf(stderr, "heap invariant broken: %s (%lld, %lld)\n", what, a, b);
    std::abort();
}

static void require(bool ok, const char *what, long long a = 0, long long b = 0)
{
    if (!ok) {
        fail(what, a, b);
    }
}

/* Fill bytes keep the high bit set, so no word of a block's contents reads as the magic. */
static std::uint8_t pattern(std::uint8_t seed, std::uint32_t k)
{
    return static_cast<std::uint8_t>(0x80u | ((seed + k * 7u) & 0x7Fu));
}

static std::uint32_t offsetOf(const void *p)
{
    return static_cast<std::uint32_t>(static_cast<const std::uint8_t *>(p) - heapBase_g);
}

static SvcHeapBlock *headerOf(std::uint8_t *p)
{
    return reinterpret_cast<SvcHeapBlock *>(p - sizeof(SvcHeapBlock));
}

static std::uint32_t needFor(std::uint32_t size)
{
    return ((size + 7u) & ~7u) + 8u;
}

/* The free list as a vector; checks its shape on the way. */
static std::vector<SvcHeapBlock *> freeBlocks()
{
    std::vector<SvcHeapBlock *> list;
    std::size_t limit = heapSize_g / SVC_HEAP_MIN_SPLIT + 1;
    for (SvcHeapBlock *b = heapFreeList_g; b != nullptr; b = svc_heapNext(b)) {
        require(list.size() < limit, "free list too long (a loop?)", static_cast<long long>(list.size()));
        std::uint8_t *at = reinterpret_cast<std::uint8_t *>(b);
        require(at >= heapBase_g && at < heapBase_g + heapSize_g, "free block outside the area");
        require(offsetOf(at) % SVC_HEAP_GRANULE == 0, "free block off the granule", offsetOf(at));
        require(b->size % SVC_HEAP_GRANULE == 0 && b->size >= SVC_HEAP_MIN_SPLIT, "free block size",
                b->size);
        require(offsetOf(at) + static_cast<std::uint64_t>(b->size) <= heapSize_g, "free block past the end",
                offsetOf(at), b->size);
        require(b->next != SVC_HEAP_MAGIC, "free block carries the magic");
        list.push_back(b);
    }
    return list;
}

static void checkAll(const std::vector<Live> &live)
{
    std::vector<SvcHeapBlock *> list = freeBlocks();
    struct Span {
        std::uint32_t start, size;
        bool isFree;
    };
    std::vector<Span> spans;
    for (SvcHeapBlock *b : list) {
        spans.push_back({offsetOf(b), b->size, true});
    }
    for (const Live &l : live) {
        SvcHeapBlock *h = headerOf(l.p);
        require(h->next == SVC_HEAP_MAGIC, "live block lost its magic", offsetOf(h));
        require(h->size >= needFor(l.size) && h->size < needFor(l.size) + SVC_HEAP_MIN_SPLIT,
                "live block size does not fit its request", h->size, l.size);
        for (std::uint32_t k = 0; k < l.size; ++k) {
            require(l.p[k] == pattern(l.seed, k), "live block contents changed", offsetOf(l.p), k);
        }
        spans.push_back({offsetOf(h), h->size, false});
    }
    std::sort(spans.begin(), spans.end(), [](const Span &a, const Span &b) { return a.start < b.start; });
    std::uint64_t at = 0;
    for (const Span &s : spans) {
        require(s.start == at, s.start < at ? "blocks overlap" : "gap between blocks", s.start,
                static_cast<long long>(at));
        at += s.size;
    }
    require(at == heapSize_g, "blocks do not cover the area", static_cast<long long>(at), heapSize_g);
}

/* Where best fit must put a request: the block's memory address, or null. */
static std::uint8_t *predictAlloc(std::uint32_t size)
{
    if (size == 0 || std::uint64_t{size} + 7u + 8u > UINT32_MAX) {
        return nullptr;
    }
    std::uint32_t need = needFor(size);
    SvcHeapBlock *best = nullptr;
    for (SvcHeapBlock *b : freeBlocks()) {
        if (b->size >= need && (best == nullptr || b->size < best->size)) {
            best = b;
            if (b->size == need) {
                break;
            }
        }
    }
    if (best == nullptr) {
        return nullptr;
    }
    std::uint32_t rest = best->size - need;
    std::uint8_t *block = reinterpret_cast<std::uint8_t *>(best) + (rest < SVC_HEAP_MIN_SPLIT ? 0 : rest);
    return block + sizeof(SvcHeapBlock);
}

/* A free that must change nothing: the area and the list head stay as they were. */
static void freeNoEffect(void *p)
{
    std::vector<std::uint8_t> before(areaStart_g, areaStart_g + areaBytes_g);
    SvcHeapBlock *head = heapFreeList_g;
    svc_heapFree(p);
    require(heapFreeList_g == head, "ignored free moved the list head");
    require(std::memcmp(before.data(), areaStart_g, areaBytes_g) == 0, "ignored free changed the area");
}

/* ---- Entry ------------------------------------------------------------------------------ */

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 3) {
        return 0;
    }
    std::size_t len = 1 + ((data[0] | (data[1] << 8)) % 6000);
    std::size_t skew = data[2] % 8;
    areaBytes_g = skew + len;
    areaStart_g = static_cast<std::uint8_t *>(std::malloc(areaBytes_g));
    std::memset(areaStart_g, 0x11, areaBytes_g);
    heapFirst_g = areaStart_g + skew;
    heapLast_g = heapFirst_g + len - 1;
    svc_heapInit();

    /* The area: start rounded up, size rounded down to the granule. */
    std::uintptr_t first = reinterpret_cast<std::uintptr_t>(heapFirst_g);
    std::uintptr_t start = (first + 7u) & ~std::uintptr_t{7};
    std::uintptr_t last = reinterpret_cast<std::uintptr_t>(heapLast_g);
    std::uint32_t expectSize =
        last + 1 >= start + SVC_HEAP_MIN_SPLIT ? static_cast<std::uint32_t>((last + 1 - start) & ~std::uintptr_t{7}) : 0;
    if (expectSize == 0) {
        require(heapFreeList_g == nullptr && svc_heapAlloc(1) == nullptr, "a tiny area hands out memory");
        std::free(areaStart_g);
        return 0;
    }
    require(heapBase_g == reinterpret_cast<std::uint8_t *>(start), "area start not rounded up");
    require(heapSize_g == expectSize, "area size not rounded down", heapSize_g, expectSize);

    std::vector<Live> live;
    std::vector<std::uint8_t *> stale;
    std::uint8_t seed = 0;
    for (std::size_t at = 3; at + 3 <= size; at += 3) {
        std::uint8_t op = data[at];
        std::uint32_t arg = data[at + 1] | (data[at + 2] << 8);
        switch (op % 8) {
        case 0: case 1: case 2: {                     /* allocate */
            std::uint32_t want;
            switch (op >> 5) {
            case 0: want = arg % 64; break;
            case 1: want = arg % 512; break;
            case 2: want = arg; break;
            case 3: want = UINT32_MAX - (arg % 32); break;  /* sizes whose need overflows, or just fits */
            case 4: {                                   /* an exact fit of some free block */
                std::vector<SvcHeapBlock *> list = freeBlocks();
                want = list.empty() ? 8 : list[arg % list.size()]->size - 8 - (arg >> 8) % 8;
                break;
            }
            default: want = 1 + arg % 24; break;
            }
            std::uint8_t *expect = predictAlloc(want);
            std::vector<std::uint8_t> before;
            if (expect == nullptr) {
                before.assign(areaStart_g, areaStart_g + areaBytes_g);
            }
            std::uint8_t *p = static_cast<std::uint8_t *>(svc_heapAlloc(want));
            require(p == expect, "best fit chose another place",
                    p ? offsetOf(p) : -1, expect ? offsetOf(expect) : -1);
            if (p == nullptr) {
                require(std::memcmp(before.data(), areaStart_g, areaBytes_g) == 0, "failed allocation changed the area");
                break;
            }
            require(reinterpret_cast<std::uintptr_t>(p) % 8 == 0, "memory not 8-byte aligned");
            ++seed;
            for (std::uint32_t k = 0; k < want; ++k) {
                p[k] = pattern(seed, k);
            }
            live.push_back({p, want, seed});
            /* Freed pointers whose header now lies inside this block are no longer stale. */
            std::uint8_t *h = p - sizeof(SvcHeapBlock);
            std::uint32_t extent = headerOf(p)->size;
            stale.erase(std::remove_if(stale.begin(), stale.end(),
                                       [&](std::uint8_t *s) { return s - 8 >= h && s - 8 < h + extent; }),
                        stale.end());
            break;
        }
        case 3: case 4: case 5:                     /* free a live block */
            if (!live.empty()) {
                std::size_t k = arg % live.size();
                std::uint8_t *p = live[k].p;
                SvcHeapBlock *h = headerOf(p);
                std::uint32_t hsize = h->size;
                SvcHeapBlock *lower = nullptr;
                for (SvcHeapBlock *b : freeBlocks()) {
                    if (reinterpret_cast<std::uint8_t *>(b) + b->size == reinterpret_cast<std::uint8_t *>(h)) {
                        lower = b;
                        break;
                    }
                }
                std::uint32_t lowerSize = lower ? lower->size : 0;
                SvcHeapBlock *oldHead = heapFreeList_g;
                live.erase(live.begin() + static_cast<std::ptrdiff_t>(k));
                svc_heapFree(p);
                if (lower != nullptr) {
                    require(lower->size == lowerSize + hsize, "freed block not merged into its lower neighbour");
                    require(heapFreeList_g == oldHead, "a merge moved the list head");
                } else {
                    require(heapFreeList_g == h, "freed block not pushed at the list head");
                }
                stale.push_back(p);
            }
            break;
        case 6:                                     /* a second free of a freed block */
            if (!stale.empty()) {
                freeNoEffect(stale[arg % stale.size()]);
            }
            break;
        default: {                                  /* pointers that are no block */
            std::uint8_t *p;
            switch (arg % 4) {
            case 0: p = nullptr; break;
            case 1: p = live.empty() ? heapBase_g + 8 : live[arg % live.size()].p + 8 * (1 + arg % 3); break;
            case 2: p = heapBase_g + heapSize_g + 8; break;
            default: p = reinterpret_cast<std::uint8_t *>(static_cast<std::uintptr_t>(1 + arg % 15)); break;
            }
            bool isLive = std::any_of(live.begin(), live.end(), [&](const Live &l) { return l.p == p; });
            if (!isLive) {
                freeNoEffect(p);
            }
            break;
        }
        }
        checkAll(live);
    }
    std::free(areaStart_g);
    return 0;
}
