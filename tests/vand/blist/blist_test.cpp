/*
 * blist_test.cpp - blocking lists.
 */
#include <cstdlib>

#include "objtest.h"

/* ---- Records and checks of the list's shape ------------------------------------------------ */

struct Rec {
    VdlListElem elem;  /* first member: the element's address is the record's */
    int data;
};

// Indexed by the data value itself, so values run from 0 to 31 and one value always means the same
// element.
static Rec recs[32];
static VdlListHead list;
static VdlListHead other;
// Created with count 0 and signalled nowhere in these tests, so a wait on it does not end.
static VdlEvent *never;

static Rec *rec(int data)
{
    recs[data].data = data;
    return &recs[data];
}

// Null becomes -1, a value no record carries, so a get that came back empty can be compared like
// any other result. The cast holds only while elem is Rec's first member.
static int dataOf(VdlListElem *e)
{
    return e == nullptr ? -1 : reinterpret_cast<Rec *>(e)->data;
}

/* The ring is closed both ways, every element names the list, and length matches. */
static void expectShape(VdlListHead *head, const char *where)
{
    // The head takes part in the ring as if it were an element: the last element's next and the
    // first one's prev point to it. The cast needs next and prev to lie at the same place in both
    // types.
    VdlListElem *ring = reinterpret_cast<VdlListElem *>(head);
    int forward = 0;
    // At most 32 records exist, so a walk that reaches 64 is in a loop that misses the head; it
    // stops there and the comparison with length reports it.
    for (VdlListElem *e = head->next; e != ring && forward < 64; e = e->next) {
        if (e->next->prev != e || e->head != head) {
            vt_log("FAIL: broken link %s\n", where);
            vt_finish(1);
        }
        ++forward;
    }
    int backward = 0;
    // The forward walk checks the prev of every element but the first. Going backward covers that
    // one too, since this walk ends properly only if the first element's prev is the head.
    for (VdlListElem *e = head->prev; e != ring && backward < 64; e = e->prev) {
        ++backward;
    }
    vt_expectEq(forward, head->length, where);
    vt_expectEq(backward, head->length, where);
    vt_expectEq(vdlListLen(head), head->length, where);
}

/* The data from first to last, e.g. "1 2 3". */
static std::string contents(VdlListHead *head)
{
    // Gives an empty string for an empty list, and puts a space before each element but the first.
    std::string s;
    VdlListElem *ring = reinterpret_cast<VdlListElem *>(head);
    for (VdlListElem *e = head->next; e != ring; e = e->next) {
        s += (s.empty() ? "" : " ") + std::to_string(dataOf(e));
    }
    return s;
}

static void expectContents(VdlListHead *head, const char *want, const char *where)
{
    std::string got = contents(head);
    if (got != want) {
        vt_log("FAIL: %s: list is \"%s\", expected \"%s\"\n", where, got.c_str(), want);
        vt_finish(1);
    }
}

// Getters end here instead of returning from their task function. Should the wait ever come back,
// the run ends with exit code 1.
static void park()
{
    vdlSemaWait(never, VDL_WAIT_FOREVER);
    vt_finish(1);
}

static void setUp()
{
    // Takes an event block of its own, so scripts count the free blocks only after setUp; a count
    // from before it would be one too high.
    never = vdlSemaCreate(0);
    vdlListInit(&list);
    vdlListInit(&other);
    vt_expect(list.next == reinterpret_cast<VdlListElem *>(&list) && list.prev == list.next, "empty ring");
    vt_expect(list.length == 0 && list.sema == nullptr && list.waiting == 0, "cleared");
}

/* ---- Order scripts --------------------------------------------------------------------------- */

/* Ops: "F7"/"B7" add record 7 at the front/back; "f7"/"b7" get from the front/back
   expecting record 7 (time-out 0); "f-"/"b-" expect an empty list. */
struct OrderCase {
    const char *name;
    const char *ops;
};

// GoogleTest finds this overload by the argument's type and prints the case's name instead of the
// bytes of the struct.
static void PrintTo(const OrderCase &c, std::ostream *os)
{
    *os << c.name;
}

// In MixedPositions the six adds leave 14 13 2 1 0 15 from front to back; the gets then take 15
// from the back, 14 from the front, 0, 13, 1 and 2, and both ends find the list empty.
static const OrderCase orderCases[] = {
    {"QueueAddFrontGetBack", "F0 F1 F2 b0 b1 b2 b-"},
    {"QueueAddBackGetFront", "B0 B1 B2 f0 f1 f2 f-"},
    {"StackAtFront", "F0 F1 F2 f2 f1 f0 f-"},
    {"StackAtBack", "B0 B1 B2 b2 b1 b0 b-"},
    {"MixedPositions", "F0 F1 F2 F13 F14 B15 b15 f14 b0 f13 b1 f2 f- b-"},
};

static void orderScript(void *arg)
{
    const OrderCase *c = static_cast<const OrderCase *>(arg);
    setUp();
    int before = ot_freeEvents();
    for (const char *op = c->ops; *op != '\0';) {
        char kind = *op++;
        // Stays -1 for "f-" and "b-", which is what dataOf gives for the null that a get from an
        // empty list returns.
        int data = -1;
        if (*op == '-') {
            ++op;
        } else {
            // strtol also moves op past the digits: for "F13 F14" data becomes 13 and op stops at
            // the space. The cast is there because strtol's end pointer is not const.
            data = static_cast<int>(std::strtol(op, const_cast<char **>(&op), 10));
        }
        uint32_t position = (kind == 'F' || kind == 'f') ? VDL_LIST_FRONT : VDL_LIST_BACK;
        if (kind == 'F' || kind == 'B') {
            vdlListAdd(&list, position, &rec(data)->elem);
        } else {
            vt_expectEq(dataOf(vdlListGet(&list, position, 0)), data, "element taken");
        }
        expectShape(&list, "after each step");
        while (*op == ' ') {
            ++op;
        }
    }
    // The scripts with "f-" or "b-" also poll an empty list, so this covers gets that find nothing
    // as well as gets that take an element.
    vt_expect(list.sema == nullptr && ot_freeEvents() == before, "gets that need not wait take no semaphore");
    vt_finish(0);
}

class ListOrder : public ::testing::TestWithParam<OrderCase> {};
TEST_P(ListOrder, Script)
{
    VtResult r = vt_runKernel(orderScript, const_cast<OrderCase *>(&GetParam()), OT_MAIN_PRIO, {});
    // A failed expectation inside the kernel shows up here only through the exit code and the
    // logged text; the script reaches vt_finish(0) only at its end.
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}
// The lambda's result becomes part of the test's name, so case names must be unique and hold only
// letters, digits and underscores.
OT_INSTANTIATE(OT_BUILD, ListOrder, ::testing::ValuesIn(orderCases),
                         [](const ::testing::TestParamInfo<OrderCase> &info) { return std::string(info.param.name); });

/* ---- Join ----------------------------------------------------------------------------------- */

struct JoinCase {
    const char *name;
    uint32_t position;
    // When set, the other list stays empty and the join has nothing to move.
    bool joinEmpty;
    const char *result;
};

static void PrintTo(const JoinCase &c, std::ostream *os)
{
    *os << c.name;
}

// The joined elements move as one block and keep their order: at the front, 20 to 23 come before 1
// and are not reversed, as adding them one by one at the front would do.
static const JoinCase joinCases[] = {
    {"AtBack", VDL_LIST_BACK, false, "1 2 3 4 5 20 21 22 23"},
    {"AtFront", VDL_LIST_FRONT, false, "20 21 22 23 1 2 3 4 5"},
    {"EmptyChangesNothing", VDL_LIST_BACK, true, "1 2 3 4 5"},
};

static void joinScript(void *arg)
{
    const JoinCase *c = static_cast<const JoinCase *>(arg);
    setUp();
    for (int d = 1; d <= 5; ++d) {
        vdlListAdd(&list, VDL_LIST_BACK, &rec(d)->elem);
    }
    if (!c->joinEmpty) {
        for (int d = 20; d <= 23; ++d) {
            vdlListAdd(&other, VDL_LIST_BACK, &rec(d)->elem);
        }
    }
    vdlListJoin(&list, c->position, &other);
    expectContents(&list, c->result, "joined");
    // Because expectShape compares each element's head, this also proves that the join made the
    // moved elements name the base list.
    expectShape(&list, "base after the join");
    expectShape(&other, "joined list after the join");
    vt_expectEq(other.length, 0, "the joined list is empty");
    vt_expect(other.next == reinterpret_cast<VdlListElem *>(&other), "and its ring closed");
    vt_finish(0);
}

class ListJoin : public ::testing::TestWithParam<JoinCase> {};
TEST_P(ListJoin, Script)
{
    VtResult r = vt_runKernel(joinScript, const_cast<JoinCase *>(&GetParam()), OT_MAIN_PRIO, {});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}
OT_INSTANTIATE(OT_BUILD, ListJoin, ::testing::ValuesIn(joinCases),
                         [](const ::testing::TestParamInfo<JoinCase> &info) { return std::string(info.param.name); });

/* ---- Scenarios --------------------------------------------------------------------------------- */

static void removeFromMiddle(void *)
{
    setUp();
    for (int d = 1; d <= 4; ++d) {
        vdlListAdd(&list, VDL_LIST_BACK, &rec(d)->elem);
    }
    // Copied before the removal, so that the fields the element has afterwards can be compared
    // with those it had on the list.
    VdlListElem saved = recs[2].elem;
    vdlListRemove(&recs[2].elem);
    expectContents(&list, "1 3 4", "after the removal");
    expectShape(&list, "after the removal");
    // Elements 1 and 3 now link to each other, while 2 still points to both and names the list. A
    // non-null head therefore does not show that an element is on a list.
    vt_expect(recs[2].elem.next == saved.next && recs[2].elem.prev == saved.prev && recs[2].elem.head == &list,
              "the removed element keeps its fields");
    vt_finish(0);
}

static volatile int got[8];
// Both the number of getters that have finished and the next free index in got, which has room for
// eight results per run.
static volatile int gotCount;
static volatile uint32_t startedAt;
static volatile uint32_t doneAt;
// Each getter reads this when it calls vdlListGet, so a test sets it before it spawns the getter.
static volatile int32_t getTimeout;

static void getter(void *)
{
    startedAt = tickCounter_g;
    int d = dataOf(vdlListGet(&list, VDL_LIST_BACK, getTimeout));
    doneAt = tickCounter_g;
    // The result and doneAt are stored before gotCount goes up, because tests poll gotCount and
    // read the others as soon as it changes.
    got[gotCount] = d;
    gotCount = gotCount + 1;
    park();
}

static void waitWokenByAdd(void *)
{
    setUp();
    getTimeout = VDL_WAIT_FOREVER;
    int before = ot_freeEvents();
    ot_spawn(getter, nullptr, OT_MAIN_PRIO + 5);
    // The checks right after ot_spawn rely on the getter, of higher priority than this task,
    // having already run up to its wait.
    vt_expect(list.sema != nullptr && ot_freeEvents() == before - 1, "the waiting get took a semaphore");
    vt_expectEq(list.waiting, 1, "one getter waits");
    vdlListAdd(&list, VDL_LIST_FRONT, &rec(7)->elem);
    // Checked before the getter's result is looked at: the add itself takes the getter off the
    // count.
    vt_expectEq(list.waiting, 0, "the add signalled it");
    // The getter's result is read only after this call, by which time the woken getter must have
    // had its turn.
    vdlTaskSleep(0);
    vt_expect(gotCount == 1 && got[0] == 7, "the getter took the element");
    ot_spawn(getter, nullptr, OT_MAIN_PRIO + 5);
    ot_atInterruptLevel([] { vdlListAdd(&list, VDL_LIST_BACK, &rec(8)->elem); });
    vdlTaskSleep(0);
    vt_expect(gotCount == 2 && got[1] == 8, "an add at interrupt level wakes it too");
    vt_expectEq(vdlListLen(&list), 0, "list empty");
    // Still one block fewer after two waits: the second waiting get used the semaphore that the
    // first had left with the list.
    vt_expectEq(ot_freeEvents(), before - 1, "one semaphore for the list");
    vt_finish(0);
}

static void waitTimesOut(void *)
{
    setUp();
    getTimeout = 6;
    ot_spawn(getter, nullptr, OT_MAIN_PRIO + 5);
    while (gotCount == 0) {
        vdlTaskSleep(1);
    }
    vt_expectEq(got[0], -1, "nothing came");
    // The unsigned difference stays right even if the tick counter wraps between the two readings;
    // a get begun at tick 100 must end at 106.
    vt_expectEq(static_cast<int32_t>(doneAt - startedAt), 6, "on the time-out's tick");
    vt_expectEq(list.waiting, 0, "no getter registered");
    // The semaphore outlives the timed-out wait, so its wait masks can be checked for a getter
    // left behind.
    vt_expectEq(list.sema->waitGroups, 0, "none in the masks");
    vt_finish(0);
}

static void addInTheTimeoutTick(void *)
{
    setUp();
    getTimeout = 3;
    VdlTask *g = ot_spawn(getter, nullptr, OT_MAIN_PRIO + 5);
    // With the scheduler locked the getter cannot run when its time-out ends, though ticks go on.
    // That opens the gap tested here: for a get begun at tick 100, the add comes at 103, when the
    // getter is ready but has not yet looked at the list.
    vdlSchedulerLock();
    ot_spinUntil(startedAt + 3);
    vt_expect(vdl_timedOut(g) && ot_isReady(g), "the getter's time-out ran out");
    vdlListAdd(&list, VDL_LIST_FRONT, &rec(4)->elem);
    vdlSchedulerUnlock();
    // Unlocking lets the getter run. Its get must look at the list once more although the wait
    // timed out, or the element would be missed.
    vt_expect(gotCount == 1 && got[0] == 4, "it still takes the element added before it ran");
    vt_expectEq(list.waiting, 0, "and is no longer registered");
    vt_finish(0);
}

static void emptyJoinWakesNobody(void *)
{
    setUp();
    getTimeout = VDL_WAIT_FOREVER;
    VdlTask *g = ot_spawn(getter, nullptr, OT_MAIN_PRIO + 5);
    // The other list is still empty here, so there is no element to wake the getter for.
    vdlListJoin(&list, VDL_LIST_BACK, &other);
    vt_expect(list.waiting == 1 && ot_isWaiting(list.sema, g), "the getter still waits");
    vdlListAdd(&other, VDL_LIST_BACK, &rec(3)->elem);
    vdlListJoin(&list, VDL_LIST_BACK, &other);
    vdlTaskSleep(0);
    vt_expect(gotCount == 1 && got[0] == 3, "a join with an element wakes it");
    vt_finish(0);
}

static void termKeepsElements(void *)
{
    setUp();
    // A short wait that runs out leaves the list with a semaphore but no waiter, the state in
    // which term is called.
    getTimeout = 2;
    int before = ot_freeEvents();
    ot_spawn(getter, nullptr, OT_MAIN_PRIO + 5);
    while (gotCount == 0) {
        vdlTaskSleep(1);
    }
    VdlEvent *first = list.sema;
    vt_expect(first != nullptr, "a semaphore was taken");
    vdlListAdd(&list, VDL_LIST_BACK, &rec(1)->elem);
    vdlListAdd(&list, VDL_LIST_BACK, &rec(2)->elem);
    vdlListTerm(&list);
    vt_expect(list.sema == nullptr && list.waiting == 0, "term drops the semaphore");
    vt_expectEq(ot_freeEvents(), before, "and gives it back");
    vdlListTerm(&list);
    vt_expectEq(ot_freeEvents(), before, "a second term gives nothing back again");
    expectContents(&list, "1 2", "term keeps the elements");
    // Empties the list so that the next getter has to wait. Time-out 0 takes no semaphore, so the
    // block given back by term is still free for the next line.
    vdlListGet(&list, VDL_LIST_BACK, 0);
    vdlListGet(&list, VDL_LIST_BACK, 0);
    // Occupies the block that the list's old semaphore had. The getter below then cannot be given
    // the same address, and a pointer other than first proves a new semaphore.
    VdlEvent *blocker = vdlSemaCreate(0);
    vt_expect(blocker == first, "the semaphore's block is reused");
    ot_spawn(getter, nullptr, OT_MAIN_PRIO + 5);
    vt_expect(list.sema != nullptr && list.sema != first, "a later waiting get takes a new semaphore");
    vt_finish(0);
}

static void severalGettersAllServed(void *)
{
    setUp();
    getTimeout = VDL_WAIT_FOREVER;
    for (int i = 0; i < 3; ++i) {
        ot_spawn(getter, nullptr, OT_MAIN_PRIO + 3 + i);
    }
    vt_expectEq(list.waiting, 3, "three getters wait");
    for (int d = 20; d <= 22; ++d) {
        vdlListAdd(&other, VDL_LIST_BACK, &rec(d)->elem);
    }
    // One call brings three elements, so it has to wake three getters; a single wake-up would
    // leave two waiting beside elements they could take.
    vdlListJoin(&list, VDL_LIST_BACK, &other);
    vdlTaskSleep(0);
    vt_expectEq(gotCount, 3, "a join of three wakes all three");
    vt_expectEq(vdlListLen(&list), 0, "and all three elements are taken");

    for (int i = 0; i < 2; ++i) {
        ot_spawn(getter, nullptr, OT_MAIN_PRIO + 3);
    }
    vt_expectEq(list.waiting, 2, "two more wait");
    // No getter runs between these two adds. The second must find the count already lowered by the
    // first and wake the other getter, bringing gotCount from 3 to 5.
    ot_atInterruptLevel([] {
        vdlListAdd(&list, VDL_LIST_FRONT, &rec(1)->elem);
        vdlListAdd(&list, VDL_LIST_FRONT, &rec(2)->elem);
    });
    vdlTaskSleep(0);
    vt_expectEq(gotCount, 5, "two adds in a row wake both");
    vt_expectEq(vdlListLen(&list), 0, "nothing left on the list");
    vt_expectEq(list.waiting, 0, "nobody registered");
    ot_expectConsistent("after the getters");
    vt_finish(0);
}

static void timedGetterLeavesOthersRegistered(void *)
{
    setUp();
    getTimeout = 3;
    ot_spawn(getter, nullptr, OT_MAIN_PRIO + 5);
    // Changed only after the first getter has begun its wait with 3 ticks; the second one, spawned
    // next, reads the new value and waits without limit.
    getTimeout = VDL_WAIT_FOREVER;
    ot_spawn(getter, nullptr, OT_MAIN_PRIO + 4);
    vt_expectEq(list.waiting, 2, "two getters wait");
    while (gotCount == 0) {
        vdlTaskSleep(1);
    }
    vt_expectEq(got[0], -1, "the timed getter gave up");
    // The time-out must lower the count by one, from 2 to 1, and not clear it, or the next add
    // would pass over the getter that still waits.
    vt_expectEq(list.waiting, 1, "the other one is still registered");
    vdlListAdd(&list, VDL_LIST_BACK, &rec(9)->elem);
    vdlTaskSleep(0);
    vt_expect(gotCount == 2 && got[1] == 9, "and gets the next element");
    vt_finish(0);
}

static const OtScenario scenarios[] = {
    {"RemoveFromMiddle", removeFromMiddle, 0},
    {"WaitWokenByAdd", waitWokenByAdd, 0},
    {"WaitTimesOut", waitTimesOut, 0},
    {"AddInTheTimeoutTick", addInTheTimeoutTick, 0},
    {"EmptyJoinWakesNobody", emptyJoinWakesNobody, 0},
    {"TermKeepsElements", termKeepsElements, 0},
    {"SeveralGettersAllServed", severalGettersAllServed, 0},
    {"TimedGetterLeavesOthersRegistered", timedGetterLeavesOthersRegistered, 0},
};
OT_SCENARIOS(ListScenario, scenarios);

/* ---- Checks ----------------------------------------------------------------------------------- */

static const OtCheck checks[] = {
    {"AddNullList", [](void *) { vdlListAdd(nullptr, 0, &rec(1)->elem); ot_checkMissed(); },
     "vdlListAdd: list valid", 2742},
    {"AddBadPosition", [](void *) { setUp(); vdlListAdd(&list, 2, &rec(1)->elem); ot_checkMissed(); },
     "vdlListAdd: position types", 2744},
    {"AddNullElement", [](void *) { setUp(); vdlListAdd(&list, 0, nullptr); ot_checkMissed(); },
     "vdlListAdd: new element valid", 2745},
    {"GetNullList", [](void *) { vdlListGet(nullptr, 0, 0); ot_checkMissed(); }, "vdlListGet: list valid", 2788},
    {"GetBadPosition", [](void *) { setUp(); vdlListGet(&list, 0xFFFFFFFFu, 0); ot_checkMissed(); },
     "vdlListGet: position types", 2790},
    {"GetAtInterruptLevelEvenPolling",
     [](void *) {
         setUp();
         // With an element on the list the get would not have to wait, and with time-out 0 it
         // never would; the check must fire all the same.
         vdlListAdd(&list, 0, &rec(1)->elem);
         ot_atInterruptLevel([] { vdlListGet(&list, 0, 0); });
         ot_checkMissed();
     },
     "vdlListGet: not in an interrupt", 2791},
    {"GetUnderSchedulerLock",
     [](void *) {
         setUp();
         vdlSchedulerLock();
         vdlListAdd(&list, 0, &rec(1)->elem);
         // Takes the only element, so the two gets after it meet an empty list. Under the lock
         // just the last one, which would really have to wait, may trip the check.
         vt_expect(vdlListGet(&list, 0, VDL_WAIT_FOREVER) != nullptr, "an element is there: no wait");
         vt_expect(vdlListGet(&list, 0, 0) == nullptr, "time-out 0 only looks");
         vdlListGet(&list, 0, 5);
         ot_checkMissed();
     },
     "vdlListGet: scheduler not locked", 2792},
    {"GetWithoutEventBlock",
     [](void *) {
         setUp();
         // Uses up every event block; setUp comes first because it needs one itself. The get then
         // needs a non-zero time-out, since only a get that waits asks for a semaphore.
         while (vdlSemaCreate(0) != nullptr) {
         }
         vdlListGet(&list, 0, 5);
         ot_checkMissed();
     },
     "vdlListGet: semaphore created", 2822},
    {"RemoveNull", [](void *) { vdlListRemove(nullptr); ot_checkMissed(); }, "vdlListRemove: list element valid",
     2865},
    {"RemoveNeverAdded",
     [](void *) {
         // Not null itself, so it gets past the check that RemoveNull tests, and its null fields
         // are those of an element that was never added.
         static VdlListElem loose = {nullptr, nullptr, nullptr};
         vdlListRemove(&loose);
         ot_checkMissed();
     },
     "vdlListRemove: element is on a list", 2870},
    {"JoinNullBase", [](void *) { setUp(); vdlListJoin(nullptr, 0, &other); ot_checkMissed(); },
     "vdlListJoin: baselist valid", 2888},
    {"JoinNullJoin", [](void *) { setUp(); vdlListJoin(&list, 0, nullptr); ot_checkMissed(); },
     "vdlListJoin: joinlist valid", 2889},
    {"JoinBadPosition", [](void *) { setUp(); vdlListJoin(&list, 3, &other); ot_checkMissed(); },
     "vdlListJoin: position types", 2891},
    {"LenNull", [](void *) { vdlListLen(nullptr); ot_checkMissed(); }, "vdlListLen: list valid", 2946},
    {"TermNull", [](void *) { vdlListTerm(nullptr); ot_checkMissed(); }, "vdlListTerm: list valid", 2982},
};
OT_CHECKS(ListCheck, checks);
