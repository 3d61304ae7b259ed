/*
 * registry_test.cpp - the name registry, each case in a child with the registry and the
 * console set up (no load calibration).
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../boot/svc_boot.h"

// Drives the name registry through scenarios that run in order on one registry each, so later
// checks build on the entries earlier lines left behind. Entries come from svc_regReserve, become
// findable once svc_regSetHandle gives them a handle, and go through svc_regRemove; the public
// svcReg calls are then checked against that state. Some checks also walk regLists_g and
// regFreeEntries_g directly, to see whether an entry is still linked or has been given back. A
// failed check in the helpers here logs the mismatch and ends the child with status 1.
SVC_HEAP_AREA(8192);

/* ---- Helpers in the child ---------------------------------------------------------------- */

/* The stored name, which has no NUL when it is 20 characters long. */
static std::string stored(const SvcRegEntry *e)
{
    // strnlen stops at the field's limit; building the string from the bare pointer would read
    // past a 20-character name.
    return std::string(e->name, strnlen(e->name, SVC_MAX_NAME_CHARS));
}

// Does both halves of a registration, so lookups see the entry at once; a bare svc_regReserve
// leaves it without a handle. The handle can be a plain number such as 0x1234, and the name
// doubles as the failure message.
static SvcRegEntry *reserveValid(std::uint32_t kind, const char *name, std::uintptr_t handle)
{
    SvcRegEntry *e = svc_regReserve(kind, name);
    vt_expect(e != nullptr, name);
    svc_regSetHandle(e, handle);
    return e;
}

// Fails the child unless the handle maps back to exactly this name. The 32 bytes hold a full
// 20-character name and its NUL, so no name is cut short here.
static void expectName(void *handle, std::uint32_t kind, const char *want)
{
    char buf[32];
    std::int32_t rc = svcRegGetName(handle, buf, sizeof buf, kind);
    if (rc != 0 || std::strcmp(buf, want) != 0) {
        // buf is printed only when rc is 0, as nothing has initialised it otherwise.
        vt_log("FAIL: name of %p in kind %u: rc %d, \"%s\", expected \"%s\"\n", handle, kind, rc,
               rc == 0 ? buf : "", want);
        vt_finish(1);
    }
}

// Counts what is linked, not what can be looked up: entries only reserved count too, and so do
// removed ones an enumeration still stands on.
static int listLength(std::uint32_t kind)
{
    int n = 0;
    for (SvcRegEntry *e = regLists_g[kind]; e != nullptr; e = e->next) {
        ++n;
    }
    return n;
}

// Compares addresses, so it answers whether this very entry was given back, whatever its name
// field holds by now.
static bool onFreeList(const SvcRegEntry *x)
{
    for (SvcRegEntry *e = regFreeEntries_g; e != nullptr; e = e->next) {
        if (e == x) {
            return true;
        }
    }
    return false;
}

/* ---- Numbered names ------------------------------------------------------------------------ */

static void numberedNames(void *)
{
    SvcRegEntry *t[4];
    for (int i = 0; i < 3; ++i) {
        t[i] = svc_regReserve(SVC_KIND_TASK, "t*");
        vt_expect(t[i] != nullptr, "t* reserved");
    }
    vt_expect(stored(t[0]) == "t0" && stored(t[1]) == "t1" && stored(t[2]) == "t2", "t0 t1 t2");
    // Removed by entry pointer, with 0 as the handle, because a reserved entry has no handle to be
    // found by. The enumeration case uses the other form: a handle and a null entry.
    svc_regRemove(SVC_KIND_TASK, 0, t[1]);
    t[3] = svc_regReserve(SVC_KIND_TASK, "t*");
    vt_expect(stored(t[3]) == "t1", "a freed number is taken again");
    // t0, t2 and the retaken t1 are in use, so the lowest free number is 3.
    vt_expect(stored(svc_regReserve(SVC_KIND_TASK, "t*")) == "t3", "then the next one");
    vt_expect(stored(svc_regReserve(SVC_KIND_SEMA, "t*")) == "t0", "numbers count per kind");
    vt_expect(stored(svc_regReserve(SVC_KIND_SEMA, "*")) == "0", "an empty prefix");

    /* the numbered value of every call */
    for (std::uint32_t i = 0; i < 3; ++i) {
        // Each call makes a new entry instead of overwriting: v0 gets 100, v1 gets 101 and v2 gets
        // 102.
        vt_expectEq(svcRegValueSet("v*", 100 + i), 0, "svcRegValueSet v*");
    }
    std::uint32_t value = 0;
    vt_expectEq(svcRegValueGet("v2", &value), 0, "v2 exists");
    vt_expectEq(value, 102, "v2's value");
}

TEST(Registry, NumberedNames)
{
    EXPECT_CHILD_OK(svcRunLight(numberedNames, nullptr, 1, {}));
}

/* ---- Long names ---------------------------------------------------------------------------- */

struct LongNameCase {
    // A trailing '*' asks for a number; a name of more than 20 characters is cut and numbered as
    // well.
    const char *name;
    int reserveTimes;   /* the name is reserved this often; the last one is checked */
    const char *expect; /* exactly 20 characters when the stored name has no NUL */
};

// Numbers start at 0, so the 11th reservation gets 10. Prefix and digits share 20 characters: one
// digit leaves room for 19 of the prefix, two digits for 18. The last row has exactly 20
// characters and no '*', so it is stored as it stands.
static const LongNameCase LONG_NAMES[] = {
    {"abcdefghijklmnopqrstuvwxy", 1, "abcdefghijklmnopqrs0"},   /* 25 characters: 19 and a digit */
    {"abcdefghijklmnopqrstuvwxy", 2, "abcdefghijklmnopqrs1"},
    {"abcdefghijklmnopqrstuvwxy", 10, "abcdefghijklmnopqrs9"},
    {"abcdefghijklmnopqrstuvwxy", 11, "abcdefghijklmnopqr10"},  /* the 10th number: 18 and two digits */
    {"abcdefghijklmnopqr*", 1, "abcdefghijklmnopqr0"},          /* 18 and one digit fit with a NUL */
    {"abcdefghijklmnopqr*", 11, "abcdefghijklmnopqr10"},        /* 18 and two digits make 20 */
    {"abcdefghijklmnopqrs*", 1, "abcdefghijklmnopqrs0"},        /* 19 and a digit, no NUL */
    {"abcdefghijklmnopqrst", 1, "abcdefghijklmnopqrst"},        /* 20 plain characters, no NUL */
};

static void longNames(void *)
{
    // Every case needs the semaphore kind empty at its start, since the number given depends on
    // the entries already there.
    for (const LongNameCase &c : LONG_NAMES) {
        SvcRegEntry *e = nullptr;
        for (int i = 0; i < c.reserveTimes; ++i) {
            e = svc_regReserve(SVC_KIND_SEMA, c.name);
            vt_expect(e != nullptr, c.name);
        }
        if (stored(e) != c.expect) {
            vt_log("FAIL: %s reserved %d times gives \"%s\", expected \"%s\"\n", c.name, c.reserveTimes,
                   stored(e).c_str(), c.expect);
            vt_finish(1);
        }
        // The entry's own address serves as a unique, nonzero handle. Only the last reservation
        // gets one; the earlier ones just keep their numbers occupied.
        svc_regSetHandle(e, reinterpret_cast<std::uintptr_t>(e));
        vt_expect(svcRegGetHandle(SVC_KIND_SEMA, c.expect) == e, "found again by its stored name");
        expectName(e, SVC_KIND_SEMA, c.expect);
        /* free the kind for the next case */
        while (regLists_g[SVC_KIND_SEMA] != nullptr) {
            // Taking the head off until the list is empty ends only because no enumeration is
            // open: an entry in use would stay linked at the head.
            svc_regRemove(SVC_KIND_SEMA, 0, regLists_g[SVC_KIND_SEMA]);
        }
    }
    /* a 21-character name is never looked up; a 20-character plain name is */
    reserveValid(SVC_KIND_MUTEX, "abcdefghijklmnopqrst", 0x40);
    vt_expect(svcRegGetHandle(SVC_KIND_MUTEX, "abcdefghijklmnopqrst") == reinterpret_cast<void *>(0x40),
              "20 characters found");
    vt_expect(svcRegGetHandle(SVC_KIND_MUTEX, "abcdefghijklmnopqrstu") == nullptr, "21 characters refused");
    // A plain name that fits is refused when taken; it does not fall back to a number as a longer
    // one does.
    vt_expect(svc_regReserve(SVC_KIND_MUTEX, "abcdefghijklmnopqrst") == nullptr, "20 characters taken");
}

TEST(Registry, LongNames)
{
    EXPECT_CHILD_OK(svcRunLight(longNames, nullptr, 1, {}));
}

/* ---- Plain names: conflicts per kind, values ---------------------------------------------------- */

static void plainNames(void *)
{
    VdlEvent *a = svcSemaCreate(1, 0, "alpha");
    vt_expect(a != nullptr, "sema alpha");
    vt_expect(svcSemaCreate(1, 0, "alpha") == nullptr, "alpha taken among semaphores");
    vt_expect(svcSemaCreate(1, 0, "Alpha") != nullptr, "case matters");
    VdlEvent *f = svcFlagCreate("alpha");
    vt_expect(f != nullptr, "the same name in another kind");

    vt_expect(svc_regReserve(SVC_KIND_MUTEX, "beta") != nullptr, "beta reserved only");
    // The name counts as taken from the reservation on, before any handle is set, so a second
    // creation in between is refused.
    vt_expect(svcMutexCreate(0, "beta") == nullptr, "a reserved name is taken too");
    vt_expect(svcRegGetHandle(SVC_KIND_MUTEX, "beta") == nullptr, "a reserved entry has no handle");

    vt_expect(svc_regReserve(SVC_KIND_TASK, "") == nullptr, "an empty name");
    vt_expectEq(svcRegValueSet("", 1), VDL_ERR_REFUSED, "an empty value name");

    // Values are a kind of their own, so this alpha stands beside the semaphore and the flag of
    // the same name.
    vt_expectEq(svcRegValueSet("alpha", 1), 0, "a value named alpha");
    vt_expectEq(svcRegValueSet("alpha", 2), 0, "set again overwrites");
    std::uint32_t v = 0;
    vt_expectEq(svcRegValueGet("alpha", &v), 0, "get");
    vt_expectEq(v, 2, "the second value");
    // Setting a plain name twice reuses its entry, unlike the numbered "v*", which adds one per
    // call.
    vt_expectEq(listLength(SVC_KIND_VALUE), 1, "one value entry");
    vt_expectEq(svcRegValueDelete("alpha"), 0, "delete");
    vt_expectEq(svcRegValueDelete("alpha"), VDL_ERR_REFUSED, "a second delete");
    vt_expectEq(svcRegValueGet("alpha", &v), VDL_ERR_REFUSED, "get after delete");
    vt_expectEq(svcRegValueSet("alpha", 3), 0, "set after delete");
    vt_expectEq(svcRegValueGet("alpha", &v), 0, "get the new one");
    vt_expectEq(v, 3, "its value");
    // The value is kept where other kinds keep their handle, so the handle lookup returns the
    // number 3 as a pointer.
    vt_expect(svcRegGetHandle(SVC_KIND_VALUE, "alpha") == reinterpret_cast<void *>(3), "a value as handle");
}

TEST(Registry, PlainNamesAndValues)
{
    EXPECT_CHILD_OK(svcRunLight(plainNames, nullptr, 1, {}));
}

/* ---- Looking names up ------------------------------------------------------------------------- */

static void getName(void *)
{
    // Three kinds share this one handle, so the name returned for SVC_KIND_ANY shows the search
    // order: task, then semaphore, then timer.
    auto *h = reinterpret_cast<void *>(0x1234);
    reserveValid(SVC_KIND_TIMER, "timer", 0x1234);
    reserveValid(SVC_KIND_SEMA, "sema", 0x1234);
    expectName(h, SVC_KIND_ANY, "sema");  /* semaphores before timers */
    SvcRegEntry *task = reserveValid(SVC_KIND_TASK, "task", 0x1234);
    expectName(h, SVC_KIND_ANY, "task");
    expectName(h, SVC_KIND_TIMER, "timer");
    svc_regRemove(SVC_KIND_TASK, 0, task);
    expectName(h, SVC_KIND_ANY, "sema");  /* a deleted entry is not looked at */

    reserveValid(SVC_KIND_VALUE, "val", 0x5678);
    char buf[16];
    vt_expectEq(svcRegGetName(reinterpret_cast<void *>(0x5678), buf, 16, SVC_KIND_ANY), SVC_ERR_NOT_FOUND,
                "ANY never looks at values");
    expectName(reinterpret_cast<void *>(0x5678), SVC_KIND_VALUE, "val");

    svc_regReserve(SVC_KIND_MUTEX, "half");  /* reserved: its handle is still 0 */
    // The null handle equals the 0 in the reserved entry, yet must not match it.
    vt_expectEq(svcRegGetName(nullptr, buf, 16, SVC_KIND_MUTEX), SVC_ERR_NOT_FOUND, "only reserved");
    vt_expectEq(svcRegGetName(reinterpret_cast<void *>(0x999), buf, 16, SVC_KIND_ANY), SVC_ERR_NOT_FOUND,
                "unknown handle");
    // h is a known handle, so the error can only come from the kind.
    vt_expectEq(svcRegGetName(h, buf, 16, SVC_KIND_ANY + 1), VDL_ERR_BAD_ARGUMENT, "kind 7");

    std::memset(buf, 'X', sizeof buf);
    // Size 5 is an exact fit for "sema" and its NUL; the X bytes behind it show that nothing is
    // written past the size.
    vt_expectEq(svcRegGetName(h, buf, 5, SVC_KIND_SEMA), 0, "size 5");
    vt_expect(std::memcmp(buf, "sema\0XX", 7) == 0, "4 characters and a NUL");
    std::memset(buf, 'X', sizeof buf);
    // A name that does not fit is cut, still ends in a NUL and still counts as success.
    vt_expectEq(svcRegGetName(h, buf, 3, SVC_KIND_SEMA), 0, "size 3");
    vt_expect(std::memcmp(buf, "se\0X", 4) == 0, "2 characters and a NUL");
    std::memset(buf, 'X', sizeof buf);
    // With no room or no buffer the call still returns 0, so it can be used just to ask whether a
    // handle has a name.
    vt_expectEq(svcRegGetName(h, buf, 0, SVC_KIND_SEMA), 0, "size 0");
    vt_expectEq(svcRegGetName(h, buf, -4, SVC_KIND_SEMA), 0, "size below 0");
    vt_expect(buf[0] == 'X', "nothing written");
    vt_expectEq(svcRegGetName(h, nullptr, 16, SVC_KIND_SEMA), 0, "no buffer");
}

TEST(Registry, GetName)
{
    EXPECT_CHILD_OK(svcRunLight(getName, nullptr, 1, {}));
}

/* ---- Arguments that are refused --------------------------------------------------------------- */

static void badArguments(void *)
{
    std::uint32_t v;
    char buf[8];
    void *h;
    // Kind 6 is SVC_KIND_ANY: a lookup by name needs one definite kind, as the same name may exist
    // in several.
    vt_expect(svcRegGetHandle(SVC_KIND_VALUE + 1, "x") == nullptr, "GetHandle kind 6");
    vt_expect(svcRegGetHandle(SVC_KIND_TASK, nullptr) == nullptr, "GetHandle null name");
    vt_expectEq(svcRegValueGet(nullptr, &v), VDL_ERR_BAD_ARGUMENT, "ValueGet null name");
    vt_expectEq(svcRegValueGet("x", nullptr), VDL_ERR_BAD_ARGUMENT, "ValueGet null out");
    vt_expectEq(svcRegValueGet("x", &v), VDL_ERR_REFUSED, "ValueGet unknown");
    vt_expectEq(svcRegValueSet(nullptr, 1), VDL_ERR_BAD_ARGUMENT, "ValueSet null");
    vt_expectEq(svcRegValueDelete(nullptr), VDL_ERR_BAD_ARGUMENT, "ValueDelete null");
    vt_expect(svcRegQueryOpen(SVC_KIND_ANY) == nullptr, "QueryOpen ANY");
    SvcRegQuery *q = svcRegQueryOpen(SVC_KIND_TASK);
    vt_expect(q != nullptr, "QueryOpen");
    vt_expectEq(svcRegQueryNext(nullptr, &h, buf, 8), VDL_ERR_BAD_ARGUMENT, "QueryNext null query");
    vt_expectEq(svcRegQueryNext(q, nullptr, buf, 8), VDL_ERR_BAD_ARGUMENT, "QueryNext null handleOut");
    // Stricter than svcRegGetName, which accepts a null buffer.
    vt_expectEq(svcRegQueryNext(q, &h, nullptr, 8), VDL_ERR_BAD_ARGUMENT, "QueryNext null buf");
    vt_expectEq(svcRegQueryNext(q, &h, buf, 8), SVC_ERR_QUERY_END, "empty kind");
    svcRegQueryClose(q);
    svcRegQueryClose(nullptr);
}

TEST(Registry, BadArguments)
{
    EXPECT_CHILD_OK(svcRunLight(badArguments, nullptr, 1, {}));
}

/* ---- Enumeration ------------------------------------------------------------------------------- */

static void enumeration(void *)
{
    reserveValid(SVC_KIND_SEMA, "a", 1);
    SvcRegEntry *b = reserveValid(SVC_KIND_SEMA, "b", 2);
    svc_regReserve(SVC_KIND_SEMA, "reserved");
    reserveValid(SVC_KIND_SEMA, "c", 3);

    SvcRegQuery *q1 = svcRegQueryOpen(SVC_KIND_SEMA);
    // Each query keeps its own position. After the steps below both stand on b, and each holds a
    // use of it.
    SvcRegQuery *q2 = svcRegQueryOpen(SVC_KIND_SEMA);
    char buf[8];
    void *h = nullptr;
    vt_expectEq(svcRegQueryNext(q1, &h, buf, 8), 0, "q1 first");
    vt_expect(h == reinterpret_cast<void *>(1) && std::strcmp(buf, "a") == 0, "q1 on a");
    vt_expectEq(svcRegQueryNext(q1, &h, buf, 8), 0, "q1 second");
    vt_expect(h == reinterpret_cast<void *>(2) && std::strcmp(buf, "b") == 0, "q1 on b");
    vt_expectEq(svcRegQueryNext(q2, &h, buf, 8), 0, "q2 first");
    vt_expectEq(svcRegQueryNext(q2, &h, buf, 8), 0, "q2 second");
    vt_expect(std::strcmp(buf, "b") == 0, "q2 on b");

    /* b goes while both stand on it: gone for lookups, still linked for the steps */
    svc_regRemove(SVC_KIND_SEMA, 2, nullptr);
    vt_expect(svcRegGetHandle(SVC_KIND_SEMA, "b") == nullptr, "b gone at once");
    // The new b is a separate entry at the end of the list and has no handle, so the enumerations
    // will pass over it.
    vt_expect(svc_regReserve(SVC_KIND_SEMA, "b") != nullptr, "its name is free again");
    vt_expectEq(listLength(SVC_KIND_SEMA), 5, "a, b (deleted), reserved, c, b (new) linked");
    vt_expectEq(svcRegQueryNext(q1, &h, buf, 8), 0, "q1 steps on from the deleted entry");
    vt_expect(h == reinterpret_cast<void *>(3) && std::strcmp(buf, "c") == 0, "q1 skips the reserved entry");
    // q1 gave up its use of b by stepping on; the use held by q2 alone keeps the entry linked.
    vt_expect(!onFreeList(b), "one enumeration still stands on b");
    vt_expectEq(svcRegQueryNext(q2, &h, buf, 8), 0, "q2 steps on");
    vt_expect(std::strcmp(buf, "c") == 0, "q2 on c");
    vt_expect(onFreeList(b), "the last release frees b");
    vt_expectEq(listLength(SVC_KIND_SEMA), 4, "b unlinked");

    vt_expectEq(svcRegQueryNext(q1, &h, buf, 8), SVC_ERR_QUERY_END, "the end (the new b is reserved)");
    // Reaching the end also rewinds the query, so the same one can be run again without reopening.
    vt_expectEq(svcRegQueryNext(q1, &h, buf, 8), 0, "and again from the start");
    vt_expect(std::strcmp(buf, "a") == 0, "a again");
    std::memset(buf, 'X', sizeof buf);
    // Size 0 suppresses only the name: the query still moves and the handle is still set. The next
    // entry with a handle after a is c, as the old b is unlinked.
    vt_expectEq(svcRegQueryNext(q1, &h, buf, 0), 0, "size 0");
    vt_expect(buf[0] == 'X' && h == reinterpret_cast<void *>(3), "c without its name");
    svcRegQueryClose(q1);
    svcRegQueryClose(q2);

    /* closing releases the entry it stands on: a later removal frees it at once */
    SvcRegQuery *q3 = svcRegQueryOpen(SVC_KIND_SEMA);
    svcRegQueryNext(q3, &h, buf, 8);
    // The list keeps creation order, so its head is a, the entry q3 has just stepped onto.
    SvcRegEntry *a = regLists_g[SVC_KIND_SEMA];
    vt_expectEq(a->useCount, 1, "q3 stands on a");
    svcRegQueryClose(q3);
    vt_expectEq(a->useCount, 0, "released by the close");
    // With the use count at 0 the removal need not wait for a query to step on, as it had to for
    // b.
    svc_regRemove(SVC_KIND_SEMA, 1, nullptr);
    vt_expect(onFreeList(a), "a freed at its removal");
}

TEST(Registry, EnumerationWithRemovalUnderIt)
{
    EXPECT_CHILD_OK(svcRunLight(enumeration, nullptr, 1, {}));
}

/* ---- A full heap ---------------------------------------------------------------------------------- */

static void heapFull(void *)
{
    // Large requests use up most of the area quickly; the 8-byte ones then take the remains, until
    // no free block can serve even a small request. Nothing is freed again.
    while (svcMemAlloc(64) != nullptr) {
    }
    while (svcMemAlloc(8) != nullptr) {
    }
    vt_expect(svcRegQueryOpen(SVC_KIND_TASK) == nullptr, "no heap for a query");
    /* the entries left over from the last block of four are used up first */
    std::int32_t rc = 0;
    int made = 0;
    // The limit of 8 ends the loop even if the registry never reports a full heap.
    while (rc == 0 && made < 8) {
        rc = svcRegValueSet("n*", 1);
        // Adds 1 only on success, so the failing call is not counted.
        made += rc == 0;
    }
    vt_expectEq(rc, SVC_ERR_HEAP_FULL, "no heap for entries");
    // A block of four is fetched when an entry is needed, so at least one of its entries is
    // already used and at most three are left.
    vt_expect(made < 4, "at most the rest of one block");
    // Equal counts show that the refused call linked no half-made entry.
    vt_expectEq(listLength(SVC_KIND_VALUE), made, "the failed creation left nothing");
    vt_expect(svcSemaCreate(1, 0, nullptr) == nullptr, "a named create fails too");
}

TEST(Registry, HeapFull)
{
    EXPECT_CHILD_OK(svcRunLight(heapFull, nullptr, 1, {}));
}
