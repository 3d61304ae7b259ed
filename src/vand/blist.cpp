/*
 * blist.cpp - blocking lists of the caller's records.
 *
 * The head and the elements form one ring through next and prev; an empty list is a
 * head that points to itself. The kernel only links, unlinks and counts; a getter that
 * finds the list empty waits on the list's semaphore, taken from the event pool the
 * first time a getter has to wait.
 *
 * waiting counts the getters that registered for a wake-up and have not been signalled
 * yet: an add (or each element of a join) signals the semaphore once per registered
 * getter, taking one registration off; a getter whose wait timed out takes its own
 * registration off when it is still there. With a single getter this is the plain
 * flag: 1 while it waits, cleared by the add that signals it. With several getters no
 * add goes unsignalled while one of them waits, and a woken getter always looks at the
 * list again before it takes anything. Semaphores are signalled and waited on outside
 * the critical section.
 */
#include "vdl_event.h"

/* ---- Checks ----------------------------------------------------------------------------- */

static constexpr VdlCheck CHECK_ADD_LIST = {"vdlListAdd: list valid", 2742};
static constexpr VdlCheck CHECK_ADD_POSITION = {"vdlListAdd: position types", 2744};
static constexpr VdlCheck CHECK_ADD_ELEMENT = {"vdlListAdd: new element valid", 2745};
static constexpr VdlCheck CHECK_GET_LIST = {"vdlListGet: list valid", 2788};
static constexpr VdlCheck CHECK_GET_POSITION = {"vdlListGet: position types", 2790};
static constexpr VdlCheck CHECK_GET_TASK_LEVEL = {"vdlListGet: not in an interrupt", 2791};
static constexpr VdlCheck CHECK_GET_UNLOCKED = {"vdlListGet: scheduler not locked", 2792};
static constexpr VdlCheck CHECK_GET_SEMA = {"vdlListGet: semaphore created", 2822};
static constexpr VdlCheck CHECK_REMOVE_ELEMENT = {"vdlListRemove: list element valid", 2865};
static constexpr VdlCheck CHECK_REMOVE_ON_LIST = {"vdlListRemove: element is on a list", 2870};
static constexpr VdlCheck CHECK_JOIN_BASE = {"vdlListJoin: baselist valid", 2888};
static constexpr VdlCheck CHECK_JOIN_JOIN = {"vdlListJoin: joinlist valid", 2889};
static constexpr VdlCheck CHECK_JOIN_POSITION = {"vdlListJoin: position types", 2891};
static constexpr VdlCheck CHECK_LEN_LIST = {"vdlListLen: list valid", 2946};
static constexpr VdlCheck CHECK_TERM_LIST = {"vdlListTerm: list valid", 2982};

/* ---- Local functions -------------------------------------------------------------------- */

/** The head seen as a member of its own ring. */
static VdlListElem *listRing(VdlListHead *list)
{
    return reinterpret_cast<VdlListElem *>(list);
}

static bool listPositionValid(std::uint32_t position)
{
    return position == VDL_LIST_BACK || position == VDL_LIST_FRONT;
}

/** Links element between before and after (neighbours in the ring). */
static void ringInsert(VdlListElem *before, VdlListElem *element, VdlListElem *after)
{
    element->prev = before;
    element->next = after;
    before->next = element;
    after->prev = element;
}

/** Links an element's neighbours to each other; the element itself is unchanged. */
static void ringUnlink(VdlListElem *element)
{
    element->prev->next = element->next;
    element->next->prev = element->prev;
}

/**
 * Inside the critical section: takes up to count registrations of waiting getters.
 * @return the number of signals owed to the list's semaphore
 */
static std::int32_t listTakeWaiters(VdlListHead *list, std::int32_t count)
{
    std::int32_t signals = list->waiting < count ? list->waiting : count;
    list->waiting -= signals;
    return signals;
}

/* ---- Exported functions ----------------------------------------------------------------- */

void vdlListInit(VdlListHead *list)
{
    if (list == nullptr) {
        return;
    }
    list->next = listRing(list);
    list->prev = listRing(list);
    list->sema = nullptr;
    list->waiting = 0;
    list->length = 0;
}

void vdlListTerm(VdlListHead *list)
{
    vdl_check(list != nullptr, CHECK_TERM_LIST);
    std::int32_t flags;
    arch_intDisable(&flags);
    VdlEvent *sema = list->sema;
    list->sema = nullptr;
    list->waiting = 0;
    arch_intRestore(flags);
    if (sema != nullptr) {
        vdlSemaDestroy(sema);
    }
}

void vdlListAdd(VdlListHead *list, std::uint32_t position, VdlListElem *element)
{
    vdl_check(list != nullptr, CHECK_ADD_LIST);
    vdl_check(listPositionValid(position), CHECK_ADD_POSITION);
    vdl_check(element != nullptr, CHECK_ADD_ELEMENT);
    std::int32_t flags;
    arch_intDisable(&flags);
    VdlListElem *ring = listRing(list);
    if (position == VDL_LIST_BACK) {
        ringInsert(ring->prev, element, ring);
    } else {
        ringInsert(ring, element, ring->next);
    }
    element->head = list;
    list->length += 1;
    std::int32_t signals = listTakeWaiters(list, 1);
    VdlEvent *sema = list->sema;
    arch_intRestore(flags);
    if (signals != 0) {
        vdlSemaSignal(sema);
    }
}

VdlListElem *vdlListGet(VdlListHead *list, std::uint32_t position, std::int32_t timeout)
{
    vdl_check(list != nullptr, CHECK_GET_LIST);
    vdl_check(listPositionValid(position), CHECK_GET_POSITION);
    vdl_check(!vdl_atInterruptLevel(), CHECK_GET_TASK_LEVEL);
    VdlListElem *ring = listRing(list);
    std::int32_t flags;
    for (;;) {
        arch_intDisable(&flags);
        VdlListElem *candidate = position == VDL_LIST_BACK ? ring->prev : ring->next;
        if (candidate != ring) {
            ringUnlink(candidate);
            list->length -= 1;
            arch_intRestore(flags);
            return candidate;
        }
        if (timeout == 0) {
            arch_intRestore(flags);
            return nullptr;
        }
        vdl_check(schedLock_g == 0, CHECK_GET_UNLOCKED);
        if (list->sema == nullptr) {
            arch_intRestore(flags);
            VdlEvent *sema = vdl_eventCreate(0);
            vdl_check(sema != nullptr, CHECK_GET_SEMA);
            arch_intDisable(&flags);
            if (list->sema == nullptr) {
                list->sema = sema;
                sema = nullptr;
            }
            arch_intRestore(flags);
            if (sema != nullptr) {
                /* Another getter stored its semaphore first. */
                vdlSemaDestroy(sema);
            }
            continue;
        }
        list->waiting += 1;
        VdlEvent *sema = list->sema;
        arch_intRestore(flags);
        std::int32_t timedOut = vdlSemaWait(sema, timeout);
        if (timedOut != 0) {
            arch_intDisable(&flags);
            if (list->waiting > 0) {
                list->waiting -= 1;
            }
            arch_intRestore(flags);
            return nullptr;
        }
    }
}

void vdlListRemove(VdlListElem *element)
{
    vdl_check(element != nullptr, CHECK_REMOVE_ELEMENT);
    std::int32_t flags;
    arch_intDisable(&flags);
    vdl_check(element->head != nullptr, CHECK_REMOVE_ON_LIST);
    element->head->length -= 1;
    ringUnlink(element);
    arch_intRestore(flags);
}

void vdlListJoin(VdlListHead *base, std::uint32_t position, VdlListHead *join)
{
    vdl_check(base != nullptr, CHECK_JOIN_BASE);
    vdl_check(join != nullptr, CHECK_JOIN_JOIN);
    vdl_check(listPositionValid(position), CHECK_JOIN_POSITION);
    std::int32_t flags;
    arch_intDisable(&flags);
    VdlListElem *joinRing = listRing(join);
    if (joinRing->next == joinRing) {
        arch_intRestore(flags);
        return;
    }
    for (VdlListElem *e = joinRing->prev; e != joinRing; e = e->prev) {
        e->head = base;
    }
    VdlListElem *first = joinRing->next;
    VdlListElem *last = joinRing->prev;
    VdlListElem *baseRing = listRing(base);
    VdlListElem *before = position == VDL_LIST_BACK ? baseRing->prev : baseRing;
    VdlListElem *after = before->next;
    before->next = first;
    first->prev = before;
    last->next = after;
    after->prev = last;
    std::int32_t moved = join->length;
    base->length += moved;
    join->length = 0;
    joinRing->next = joinRing;
    joinRing->prev = joinRing;
    std::int32_t signals = listTakeWaiters(base, moved);
    VdlEvent *sema = base->sema;
    arch_intRestore(flags);
    for (; signals > 0; --signals) {
        vdlSemaSignal(sema);
    }
}

std::int32_t vdlListLen(VdlListHead *list)
{
    vdl_check(list != nullptr, CHECK_LEN_LIST);
    std::int32_t flags;
    arch_intDisable(&flags);
    std::int32_t length = list->length;
    arch_intRestore(flags);
    return length;
}
