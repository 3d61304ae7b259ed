/*
 * heap_test.cpp - the heap's algorithms, driven directly (no kernel runs here).
 *
 * A heap state is written as a picture: its blocks in address order ("F64" a free block
 * of 64 bytes, "A16" an allocated one), then '|' and the free list's order as ordinals of
 * those blocks. Each case lays a picture out (or initialises a fresh area), runs steps and
 * compares the resulting picture.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "svc_int.h"

uint8_t *heapFirst_g;
uint8_t *heapLast_g;

/* ---- Fixture: an aligned area with guard bytes around it -------------------------------- */

static constexpr std::uint32_t AREA_BYTES = 16384;
static constexpr std::uint32_t GUARD = 64;
alignas(64) static std::uint8_t area_s[GUARD + AREA_BYTES + GUARD];

static std::uint8_t *areaStart()
{
    return area_s + GUARD;
}

static void freshHeap(std::uint8_t *first, std::uint32_t bytes)
{
    std::memset(area_s, 0xEE, sizeof area_s);
    heapFirst_g = first;
    heapLast_g = first + bytes - 1;
    svc_heapInit();
}

static std::vector<std::string> split(const std::string &s)
{
    std::istringstream in(s);
    std::vector<std::string> out;
    std::string w;
    while (in >> w) {
        out.push_back(w);
    }
    return out;
}

/* Lays a picture out at the start of the area. */
static void layOut(const std::string &picture)
{
    std::memset(area_s, 0xEE, sizeof area_s);
    std::size_t bar = picture.find('|');
    std::vector<std::string> blocks = split(picture.substr(0, bar));
    std::vector<std::string> order = split(bar == std::string::npos ? "" : picture.substr(bar + 1));
    heapBase_g = areaStart();
    std::vector<std::uint32_t> offsets;
    std::uint32_t at = 0;
    for (const std::string &b : blocks) {
        auto *h = reinterpret_cast<SvcHeapBlock *>(heapBase_g + at);
        h->size = static_cast<std::uint32_t>(std::stoul(b.substr(1)));
        h->next = b[0] == 'A' ? SVC_HEAP_MAGIC : SVC_HEAP_NIL;
        offsets.push_back(at);
        at += h->size;
    }
    heapSize_g = at;
    heapFreeList_g = nullptr;
    for (std::size_t i = order.size(); i-- > 0;) {
        auto *h = reinterpret_cast<SvcHeapBlock *>(heapBase_g + offsets[std::stoul(order[i])]);
        h->next = heapFreeList_g == nullptr ? SVC_HEAP_NIL
                                            : static_cast<std::uint32_t>(
                                                  reinterpret_cast<std::uint8_t *>(heapFreeList_g) - heapBase_g);
        heapFreeList_g = h;
    }
}

/* The picture of the current heap; "broken: ..." when the blocks do not tile the area. */
static std::string picture()
{
    std::ostringstream out;
    std::vector<std::uint32_t> offsets;
    std::uint32_t at = 0;
    while (at < heapSize_g) {
        auto *h = reinterpret_cast<SvcHeapBlock *>(heapBase_g + at);
        if (h->size < SVC_HEAP_MIN_SPLIT || h->size % SVC_HEAP_GRANULE != 0 || h->size > heapSize_g - at) {
            return "broken: bad size at " + std::to_string(at);
        }
        out << (h->next == SVC_HEAP_MAGIC ? 'A' : 'F') << h->size << ' ';
        offsets.push_back(at);
        at += h->size;
    }
    out << '|';
    int guard = 0;
    for (SvcHeapBlock *b = heapFreeList_g; b != nullptr; b = svc_heapNext(b)) {
        auto off = static_cast<std::uint32_t>(reinterpret_cast<std::uint8_t *>(b) - heapBase_g);
        std::size_t k = 0;
        while (k < offsets.size() && offsets[k] != off) {
            ++k;
        }
        if (k == offsets.size() || ++guard > 1000) {
            return "broken: free list leaves the blocks at " + std::to_string(off);
        }
        out << ' ' << k;
    }
    return out.str();
}

/* ---- The edge cases as one table --------------------------------------------------------- */

/*
 * Steps: "a<n>=<off>" allocates n bytes and expects the block's header at offset off
 * ("=-" expects null); "f<off>" frees the memory of the block at header offset off;
 * "r<off>" frees the raw address base + off; "fnull" frees null; "fstack" a stack address;
 * "h<off>:<size>" forges an allocated block's header (magic and size) at offset off, as
 * stray data inside a live block may hold one.
 */
struct HeapCase {
    const char *name;
    std::uint32_t freshBytes;  /* nonzero: a fresh area of this size instead of a layout */
    std::uint32_t freshOffset; /* where the fresh area starts, from an aligned address */
    const char *layout;
    std::vector<const char *> steps;
    const char *expect;
};

static const HeapCase HEAP_CASES[] = {
    {"fresh area is one block, upper end handed out", 16384, 0, "", {"a32=16344"}, "F16344 A40 | 0"},
    {"one byte takes a 16-byte block, zero bytes nothing", 16384, 0, "", {"a1=16368", "a0=-"}, "F16368 A16 | 0"},
    {"rest of 8 hands the whole block out", 0, 0, "A16 F56 A16 | 1", {"a40=16"}, "A16 A56 A16 |"},
    {"rest of 16 splits", 0, 0, "A16 F64 A16 | 1", {"a40=32"}, "A16 F16 A48 A16 | 1"},
    {"best fit takes the first exact block", 0, 0, "F64 A16 F48 A16 F48 A16 | 0 2 4", {"a40=80"},
     "F64 A16 A48 A16 F48 A16 | 0 4"},
    {"best fit with a rest of 8 takes it whole", 0, 0, "F64 A16 F48 A16 F48 A16 | 0 2 4", {"a32=80"},
     "F64 A16 A48 A16 F48 A16 | 0 4"},
    {"best fit is the smallest, not the first", 0, 0, "F64 A16 F56 A16 F48 A16 | 0 2 4", {"a8=184"},
     "F64 A16 F56 A16 F32 A16 A16 | 0 2 4"},
    {"equal sizes: the first in list order", 0, 0, "F48 A16 F48 A16 | 2 0", {"a40=64"}, "F48 A16 A48 A16 | 0"},
    {"freeing B then A joins everything", 256, 0, "", {"a40=208", "a40=160", "f160", "f208"}, "F256 | 0"},
    {"freeing B alone merges it down", 256, 0, "", {"a40=208", "a40=160", "f160"}, "F208 A48 | 0"},
    {"freeing A first keeps it apart", 256, 0, "", {"a40=208", "a40=160", "f208", "f160"}, "F208 F48 | 1 0"},
    {"a block above a free one is not merged up", 0, 0, "A16 A48 F64 | 2", {"f16"}, "A16 F48 F64 | 1 2"},
    {"the pushed block is found first", 0, 0, "A16 A48 F64 | 2", {"f16", "a40=16"}, "A16 A48 F64 | 2"},
    {"null and a second free change nothing", 256, 0, "", {"a40=208", "f208", "fnull", "f208"}, "F256 | 0"},
    {"a second free of a pushed block changes nothing", 0, 0, "A16 A48 F64 | 2", {"f16", "f16"}, "A16 F48 F64 | 1 2"},
    {"foreign pointers change nothing", 0, 0, "A16 A48 F64 | 2", {"r20", "r36", "r0", "r128", "r4096", "fstack"},
     "A16 A48 F64 | 2"},
    {"a forged header inside a live block changes nothing", 0, 0, "A16 A48 F64 | 2", {"h32:16", "r40"},
     "A16 A48 F64 | 2"},
    {"a forged header inside a free block changes nothing", 0, 0, "A16 A48 F64 | 2", {"h80:32", "r88"},
     "A16 A48 F64 | 2"},
    {"a forged header spanning blocks changes nothing", 0, 0, "A16 A48 A16 F48 | 3", {"h40:64", "r48"},
     "A16 A48 A16 F48 | 3"},
    {"a live block with a forged header inside is still freed", 0, 0, "A16 A48 F64 | 2", {"h32:16", "f16"},
     "A16 F48 F64 | 1 2"},
    {"requests beyond 32 bits or the area fail", 256, 0, "", {"a4294967281=-", "a4294967288=-", "a4294967280=-", "a249=-"},
     "F256 | 0"},
    {"the largest request takes the area whole", 256, 0, "", {"a248=0", "a1=-"}, "A256 |"},
    {"the area ends at a full granule", 93, 3, "", {}, "F88 | 0"},
};

static void runStep(const std::string &step, const char *caseName)
{
    SCOPED_TRACE(std::string(caseName) + ": " + step);
    if (step[0] == 'a') {
        std::size_t eq = step.find('=');
        auto size = static_cast<std::uint32_t>(std::stoull(step.substr(1, eq - 1)));
        void *p = svc_heapAlloc(size);
        std::string want = step.substr(eq + 1);
        if (want == "-") {
            EXPECT_EQ(p, nullptr);
        } else {
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(static_cast<std::uint8_t *>(p) - 8 - heapBase_g, std::stol(want));
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 8, 0u);
            EXPECT_EQ(reinterpret_cast<SvcHeapBlock *>(static_cast<std::uint8_t *>(p) - 8)->next, SVC_HEAP_MAGIC);
        }
    } else if (step == "fnull") {
        svc_heapFree(nullptr);
    } else if (step == "fstack") {
        std::uint32_t fake[4] = {SVC_HEAP_MAGIC, 16, 0, 0};
        svc_heapFree(&fake[2]);
    } else if (step[0] == 'f') {
        svc_heapFree(heapBase_g + std::stoul(step.substr(1)) + 8);
    } else if (step[0] == 'h') {
        std::size_t colon = step.find(':');
        auto *h = reinterpret_cast<SvcHeapBlock *>(heapBase_g + std::stoul(step.substr(1, colon - 1)));
        h->next = SVC_HEAP_MAGIC;
        h->size = static_cast<std::uint32_t>(std::stoul(step.substr(colon + 1)));
    } else if (step[0] == 'r') {
        svc_heapFree(heapBase_g + std::stoul(step.substr(1)));
    }
}

static void PrintTo(const HeapCase &c, std::ostream *os)
{
    *os << c.name;
}

class HeapTable : public ::testing::TestWithParam<HeapCase> {};

TEST_P(HeapTable, Picture)
{
    const HeapCase &c = GetParam();
    if (c.freshBytes != 0) {
        freshHeap(areaStart() + c.freshOffset, c.freshBytes);
    } else {
        layOut(c.layout);
        ASSERT_EQ(picture(), c.layout) << "the layout itself";
    }
    for (const char *step : c.steps) {
        runStep(step, c.name);
    }
    EXPECT_EQ(picture(), c.expect) << c.name;
}

INSTANTIATE_TEST_SUITE_P(EdgeCases, HeapTable, ::testing::ValuesIn(HEAP_CASES),
                         [](const ::testing::TestParamInfo<HeapCase> &info) {
                             std::string n;
                             for (const char *p = info.param.name; *p != '\0'; ++p) {
                                 n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             }
                             return n;
                         });

TEST(Heap, FreshAreaHeaderHoldsMagicAndSize)
{
    freshHeap(areaStart(), 16384);
    auto *p = static_cast<std::uint8_t *>(svc_heapAlloc(32));
    ASSERT_EQ(p, areaStart() + 16384 - 32);
    auto *h = reinterpret_cast<SvcHeapBlock *>(p - 8);
    EXPECT_EQ(h->next, 0x5D7Au);
    EXPECT_EQ(h->size, 40u);
    EXPECT_EQ(heapFreeList_g->size, 16384u - 40u);
}

TEST(Heap, MisalignedAreaStartsAtTheNextGranule)
{
    freshHeap(areaStart() + 3, 100);
    EXPECT_EQ(heapBase_g, areaStart() + 8);
    EXPECT_EQ(heapSize_g, 88u);  /* 95 bytes from the rounded start, down to 88 */
}

TEST(Heap, FillAndCopy)
{
    std::uint8_t buf[16];
    std::memset(buf, 0, sizeof buf);
    svcMemFill(buf + 2, 0x1A5, 4);  /* the low byte only */
    EXPECT_EQ(buf[1], 0);
    EXPECT_EQ(buf[2], 0xA5);
    EXPECT_EQ(buf[5], 0xA5);
    EXPECT_EQ(buf[6], 0);
    svcMemFill(buf, 0x77, 0);
    EXPECT_EQ(buf[0], 0);

    for (int i = 0; i < 16; ++i) {
        buf[i] = static_cast<std::uint8_t>(i);
    }
    svcMemCopy(buf + 2, buf, 6);  /* forward over itself repeats the first bytes */
    const std::uint8_t expect[] = {0, 1, 0, 1, 0, 1, 0, 1, 8, 9};
    EXPECT_EQ(std::memcmp(buf, expect, sizeof expect), 0);
    svcMemCopy(buf + 10, buf, 0);
    EXPECT_EQ(buf[10], 10);
}

/* ---- A randomized sequence with the invariants checked after every step ------------------- */

struct Live {
    std::uint8_t *p;
    std::uint32_t size;
    std::uint8_t pattern;
};

/* Every block tiles the area, the free list holds exactly the free blocks (no cycle), and
   every live allocation sits in an allocated block of its own, large enough, intact. */
static void checkInvariants(const std::vector<Live> &live, std::size_t step)
{
    SCOPED_TRACE("step " + std::to_string(step));
    std::vector<std::uint32_t> freeStarts;
    std::vector<std::uint32_t> allocStarts;
    std::uint32_t at = 0;
    while (at < heapSize_g) {
        auto *h = reinterpret_cast<SvcHeapBlock *>(heapBase_g + at);
        ASSERT_GE(h->size, SVC_HEAP_MIN_SPLIT);
        ASSERT_EQ(h->size % 8, 0u);
        ASSERT_LE(h->size, heapSize_g - at);
        (h->next == SVC_HEAP_MAGIC ? allocStarts : freeStarts).push_back(at);
        at += h->size;
    }
    ASSERT_EQ(at, heapSize_g);
    std::size_t onList = 0;
    for (SvcHeapBlock *b = heapFreeList_g; b != nullptr; b = svc_heapNext(b)) {
        auto off = static_cast<std::uint32_t>(reinterpret_cast<std::uint8_t *>(b) - heapBase_g);
        ASSERT_NE(std::find(freeStarts.begin(), freeStarts.end(), off), freeStarts.end())
            << "free list entry " << off << " is not a free block";
        ASSERT_LE(++onList, freeStarts.size()) << "free list longer than the free blocks (a cycle)";
    }
    ASSERT_EQ(onList, freeStarts.size());
    ASSERT_EQ(live.size(), allocStarts.size());
    for (const Live &l : live) {
        ASSERT_EQ(reinterpret_cast<std::uintptr_t>(l.p) % 8, 0u);
        auto off = static_cast<std::uint32_t>(l.p - 8 - heapBase_g);
        ASSERT_NE(std::find(allocStarts.begin(), allocStarts.end(), off), allocStarts.end());
        auto *h = reinterpret_cast<SvcHeapBlock *>(l.p - 8);
        ASSERT_GE(h->size - 8, l.size);
        for (std::uint32_t i = 0; i < l.size; ++i) {
            ASSERT_EQ(l.p[i], l.pattern) << "allocated bytes changed";
        }
    }
}

TEST(Heap, RandomSequenceKeepsInvariants)
{
    constexpr std::uint32_t BYTES = 4096;
    freshHeap(areaStart(), BYTES);
    std::mt19937 rng(20261226);
    std::vector<Live> live;
    std::vector<std::uint8_t *> stale;
    std::uint8_t nextPattern = 0;
    std::size_t allocs = 0, fails = 0;
    for (std::size_t step = 0; step < 20000; ++step) {
        std::uint32_t what = rng() % 10;
        if (what < 5) {
            std::uint32_t size = rng() % 8 == 0 ? rng() % 1200 : rng() % 200;
            auto *p = static_cast<std::uint8_t *>(svc_heapAlloc(size));
            if (p == nullptr) {
                ++fails;
                /* null only for size 0 or when no free block holds the request */
                std::uint32_t need = ((size + 7) & ~7u) + 8;
                for (SvcHeapBlock *b = heapFreeList_g; b != nullptr && size != 0; b = svc_heapNext(b)) {
                    ASSERT_LT(b->size, need) << "a fitting block was refused at step " << step;
                }
            } else {
                ++allocs;
                ASSERT_NE(size, 0u);
                ASSERT_GE(p, heapBase_g + 8);
                ASSERT_LE(p + size, heapBase_g + heapSize_g);
                /* patterns keep the high bit set, so user data never spells the magic */
                std::uint8_t pattern = static_cast<std::uint8_t>(0x80 | (nextPattern++ & 0x7F));
                std::memset(p, pattern, size);
                live.push_back({p, size, pattern});
                stale.erase(std::remove(stale.begin(), stale.end(), p), stale.end());
            }
        } else if (what < 9 && !live.empty()) {
            std::size_t k = rng() % live.size();
            svc_heapFree(live[k].p);
            stale.push_back(live[k].p);
            live.erase(live.begin() + static_cast<long>(k));
        } else {
            /* a stale pointer, an address that never came from the heap, or a pointer
               behind a header forged inside a live block's data */
            std::uint8_t *p;
            std::uint32_t kind = rng() % 4;
            Live *forged = nullptr;
            if (kind == 3 && !live.empty()) {
                forged = &live[rng() % live.size()];
                forged = forged->size >= 16 ? forged : nullptr;
            }
            if (forged != nullptr) {
                std::uint32_t room = (forged->size - 8) / 8;  /* granules that can hold a header */
                std::uint8_t *h = forged->p + 8 * (rng() % room);
                std::uint32_t fake[2] = {SVC_HEAP_MAGIC, static_cast<std::uint32_t>(8 * (2 + rng() % 8))};
                std::memcpy(h, fake, sizeof fake);
                p = h + 8;
            } else if (kind == 0 && !stale.empty()) {
                p = stale[rng() % stale.size()];
            } else if (kind == 1) {
                p = heapBase_g + rng() % (BYTES + 64);
            } else {
                p = area_s + rng() % GUARD;
            }
            bool isLive = false;
            for (const Live &l : live) {
                isLive = isLive || l.p == p;
            }
            if (!isLive) {
                std::vector<std::uint8_t> before(area_s, area_s + sizeof area_s);
                SvcHeapBlock *head = heapFreeList_g;
                svc_heapFree(p);
                ASSERT_EQ(heapFreeList_g, head) << "step " << step;
                ASSERT_TRUE(std::equal(before.begin(), before.end(), area_s)) << "step " << step;
            }
            if (forged != nullptr) {
                std::memset(forged->p, forged->pattern, forged->size);
            }
        }
        checkInvariants(live, step);
        if (HasFatalFailure()) {
            return;
        }
    }
    EXPECT_GT(allocs, 5000u);
    EXPECT_GT(fails, 50u);  /* the sequence did run the heap full */
    for (const Live &l : live) {
        svc_heapFree(l.p);
    }
    /* with only downward merging, the area need not join into one block again */
    checkInvariants({}, 20000);
}
