/*
 * registry.cpp - the name registry for tasks, kernel objects and 32-bit user values.
 *
 * One list per kind, in order of creation; entries come from the heap four at a time and
 * are recycled through a free list. Within a kind, names of entries that are not deleted
 * are unique; names compare over at most 20 characters, case sensitive. A name ending in
 * '*' (or longer than 20 characters) is a pattern: the lowest number 0 to 9999 that
 * makes a free name takes the star's place.
 *
 * An entry lives through: free -> reserved (name taken, object not yet there) -> valid
 * (handle stored) -> deleted -> free. An enumeration standing on an entry holds a use
 * count on it, so a deleted entry stays linked until the last user steps off and can
 * still lead on to its successor.
 *
 * regSema_g guards everything; the registry formats numbered names with svcSprintf under
 * it, so it is always taken before the console lock.
 */
#include <cstring>

#include "svc_int.h"

/* ---- Exported variables ------------------------------------------------------------------ */

SvcRegEntry *regLists_g[SVC_REG_KINDS];
SvcRegEntry *regFreeEntries_g;
VdlEvent *regSema_g;

/* ---- Local functions ----------------------------------------------------------------------- */

static void regLock(void)
{
    vdlSemaWait(regSema_g, VDL_WAIT_FOREVER);
}

static void regUnlock(void)
{
    vdlSemaSignal(regSema_g);
}

static bool namesEqual(const char *a, const char *b)
{
    return std::strncmp(a, b, SVC_MAX_NAME_CHARS) == 0;
}

/* The first entry of the kind, not deleted, whose name equals name. */
static SvcRegEntry *findByName(std::uint32_t kind, const char *name)
{
    for (SvcRegEntry *e = regLists_g[kind]; e != nullptr; e = e->next) {
        if (e->state != SVC_ENTRY_DELETED && namesEqual(e->name, name)) {
            return e;
        }
    }
    return nullptr;
}

/* The first entry of the kind, not deleted, that holds handle. */
static SvcRegEntry *findByHandle(std::uint32_t kind, std::uintptr_t handle)
{
    for (SvcRegEntry *e = regLists_g[kind]; e != nullptr; e = e->next) {
        if (e->state != SVC_ENTRY_DELETED && e->handle == handle) {
            return e;
        }
    }
    return nullptr;
}

/* Copies at most size - 1 and at most 20 characters and a NUL; nothing for size <= 0. */
static void copyName(const SvcRegEntry *e, char *buf, std::int32_t size)
{
    if (buf == nullptr || size <= 0) {
        return;
    }
    std::size_t n = strnlen(e->name, SVC_MAX_NAME_CHARS);
    if (n > static_cast<std::size_t>(size - 1)) {
        n = static_cast<std::size_t>(size - 1);
    }
    std::memcpy(buf, e->name, n);
    buf[n] = '\0';
}

static void pushFree(SvcRegEntry *e)
{
    e->next = regFreeEntries_g;
    regFreeEntries_g = e;
}

/* An entry from the free list, refilled with four from the heap when it is empty. */
static SvcRegEntry *takeFree(void)
{
    if (regFreeEntries_g == nullptr) {
        auto *block = static_cast<SvcRegEntry *>(
            svcMemAlloc(SVC_REG_ENTRIES_PER_BLOCK * sizeof(SvcRegEntry)));
        if (block == nullptr) {
            return nullptr;
        }
        for (std::uint32_t k = 0; k + 1 < SVC_REG_ENTRIES_PER_BLOCK; ++k) {
            pushFree(&block[k]);
        }
        return &block[SVC_REG_ENTRIES_PER_BLOCK - 1];
    }
    SvcRegEntry *e = regFreeEntries_g;
    regFreeEntries_g = e->next;
    return e;
}

/* Pattern naming: the prefix's first p characters and the lowest free number. */
static bool nameByPattern(std::uint32_t kind, const char *name, std::size_t p, SvcRegEntry *e)
{
    for (std::uint32_t n = 0; n <= SVC_REG_MAX_NUMBER; ++n) {
        char digits[SVC_DIGIT_BUF_BYTES];
        std::uintptr_t word = n;
        svcSprintf(digits, "%i", &word);
        std::size_t d = std::strlen(digits);
        char candidate[SVC_MAX_NAME_CHARS + 1];
        std::size_t keep = p + d <= SVC_MAX_NAME_CHARS - 1 ? p : SVC_MAX_NAME_CHARS - d;
        std::memcpy(candidate, name, keep);
        std::memcpy(candidate + keep, digits, d);
        candidate[keep + d] = '\0';
        if (findByName(kind, candidate) == nullptr) {
            std::memcpy(e->name, candidate, SVC_MAX_NAME_CHARS);
            return true;
        }
    }
    return false;
}

/* ---- Internal functions of the layer --------------------------------------------------------- */

/** Creates the registry lock and empties the lists. Never returns without its lock. */
void svc_regInit(void)
{
    regFreeEntries_g = nullptr;
    regSema_g = vdlSemaCreate(1);
    if (regSema_g == nullptr) {
        for (;;) {
            vdlTaskSleep(UINT32_MAX);  /* start-up stops here for good */
        }
    }
    for (SvcRegEntry *&head : regLists_g) {
        head = nullptr;
    }
}

/**
 * Takes a name for a new entry of the kind and appends the entry, reserved, to its list.
 * Called with the registry lock held.
 * @return 0; VDL_ERR_REFUSED for an empty name, a plain name taken or no free number;
 *         SVC_ERR_HEAP_FULL when no entry can be had
 */
std::int32_t svc_regCreateEntry(std::uint32_t kind, const char *name, SvcRegEntry **out)
{
    std::size_t len = name == nullptr ? 0 : std::strlen(name);
    if (len == 0) {
        return VDL_ERR_REFUSED;
    }
    SvcRegEntry *e = takeFree();
    if (e == nullptr) {
        return SVC_ERR_HEAP_FULL;
    }
    e->useCount = 0;
    e->handle = 0;
    e->state = SVC_ENTRY_RESERVED;

    bool named;
    if (len > SVC_MAX_NAME_CHARS) {
        named = nameByPattern(kind, name, SVC_MAX_NAME_CHARS - 1, e);
    } else if (name[len - 1] == '*') {
        named = nameByPattern(kind, name, len - 1, e);
    } else {
        named = findByName(kind, name) == nullptr;
        if (named) {
            std::memcpy(e->name, name, len);
            if (len < SVC_MAX_NAME_CHARS) {
                e->name[len] = '\0';
            }
        }
    }
    if (!named) {
        pushFree(e);
        return VDL_ERR_REFUSED;
    }

    e->next = nullptr;
    SvcRegEntry **link = &regLists_g[kind];
    while (*link != nullptr) {
        link = &(*link)->next;
    }
    *link = e;
    *out = e;
    return 0;
}

/**
 * Drops one use of the entry, or unlinks it and puts it on the free list when none is
 * left. prev is the entry before it, null when it is first, or svc_regSearchPrev().
 * Called with the registry lock held.
 */
void svc_regRelease(SvcRegEntry *entry, SvcRegEntry *prev, std::uint32_t kind)
{
    if (entry->useCount > 0) {
        --entry->useCount;
        return;
    }
    bool linked = true;
    if (prev == svc_regSearchPrev()) {
        prev = nullptr;
        linked = false;
        for (SvcRegEntry *e = regLists_g[kind], *before = nullptr; e != nullptr; before = e, e = e->next) {
            if (e == entry) {
                prev = before;
                linked = true;
                break;
            }
        }
    }
    if (linked) {
        if (prev == nullptr) {
            regLists_g[kind] = entry->next;
        } else {
            prev->next = entry->next;
        }
    }
    pushFree(entry);
}

/** Reserves a name of the kind under the lock. @return the entry, or null */
SvcRegEntry *svc_regReserve(std::uint32_t kind, const char *name)
{
    if (kind >= SVC_REG_KINDS) {
        return nullptr;
    }
    SvcRegEntry *e = nullptr;
    regLock();
    if (svc_regCreateEntry(kind, name, &e) != 0) {
        e = nullptr;
    }
    regUnlock();
    return e;
}

/** Completes a reserved entry with its object's handle (two plain stores, no lock). */
void svc_regSetHandle(SvcRegEntry *entry, std::uintptr_t handle)
{
    entry->handle = handle;
    entry->state = SVC_ENTRY_VALID;
}

/**
 * Removes an entry under the lock: the given one, or with entry null the first of the
 * kind that holds handle. An entry already deleted is left alone.
 */
void svc_regRemove(std::uint32_t kind, std::uintptr_t handle, SvcRegEntry *entry)
{
    if (kind >= SVC_REG_KINDS) {
        return;
    }
    regLock();
    if (entry == nullptr) {
        entry = findByHandle(kind, handle);
    }
    if (entry != nullptr && entry->state != SVC_ENTRY_DELETED) {
        entry->state = SVC_ENTRY_DELETED;
        svc_regRelease(entry, svc_regSearchPrev(), kind);
    }
    regUnlock();
}

/* ---- Exported functions ----------------------------------------------------------------------- */

void *svcRegGetHandle(std::uint32_t kind, const char *name)
{
    if (kind >= SVC_REG_KINDS || name == nullptr || strnlen(name, SVC_MAX_NAME_CHARS + 1) > SVC_MAX_NAME_CHARS) {
        return nullptr;
    }
    std::uintptr_t handle = 0;
    regLock();
    SvcRegEntry *e = findByName(kind, name);
    if (e != nullptr && e->state == SVC_ENTRY_VALID) {
        handle = e->handle;
    }
    regUnlock();
    return reinterpret_cast<void *>(handle);
}

std::int32_t svcRegGetName(void *handle, char *buf, std::int32_t size, std::uint32_t kind)
{
    if (kind > SVC_KIND_ANY) {
        return VDL_ERR_BAD_ARGUMENT;
    }
    std::uint32_t first = kind == SVC_KIND_ANY ? SVC_KIND_TASK : kind;
    std::uint32_t last = kind == SVC_KIND_ANY ? SVC_KIND_TIMER : kind;
    std::int32_t result = SVC_ERR_NOT_FOUND;
    regLock();
    for (std::uint32_t k = first; k <= last; ++k) {
        SvcRegEntry *e = findByHandle(k, reinterpret_cast<std::uintptr_t>(handle));
        if (e != nullptr) {
            if (e->state == SVC_ENTRY_VALID) {
                copyName(e, buf, size);
                result = 0;
            }
            break;
        }
    }
    regUnlock();
    return result;
}

std::int32_t svcRegValueGet(const char *name, std::uint32_t *valueOut)
{
    if (name == nullptr || valueOut == nullptr) {
        return VDL_ERR_BAD_ARGUMENT;
    }
    std::int32_t result = VDL_ERR_REFUSED;
    regLock();
    SvcRegEntry *e = findByName(SVC_KIND_VALUE, name);
    if (e != nullptr && e->state == SVC_ENTRY_VALID) {
        *valueOut = static_cast<std::uint32_t>(e->handle);
        result = 0;
    }
    regUnlock();
    return result;
}

std::int32_t svcRegValueSet(const char *name, std::uint32_t value)
{
    if (name == nullptr) {
        return VDL_ERR_BAD_ARGUMENT;
    }
    std::int32_t result = 0;
    regLock();
    SvcRegEntry *e = findByName(SVC_KIND_VALUE, name);
    if (e == nullptr) {
        result = svc_regCreateEntry(SVC_KIND_VALUE, name, &e);
    }
    if (result == 0) {
        e->handle = value;
        e->state = SVC_ENTRY_VALID;
    }
    regUnlock();
    return result;
}

std::int32_t svcRegValueDelete(const char *name)
{
    if (name == nullptr) {
        return VDL_ERR_BAD_ARGUMENT;
    }
    std::int32_t result = VDL_ERR_REFUSED;
    regLock();
    SvcRegEntry *e = findByName(SVC_KIND_VALUE, name);
    if (e != nullptr) {
        e->state = SVC_ENTRY_DELETED;
        svc_regRelease(e, svc_regSearchPrev(), SVC_KIND_VALUE);
        result = 0;
    }
    regUnlock();
    return result;
}

SvcRegQuery *svcRegQueryOpen(std::uint32_t kind)
{
    if (kind >= SVC_REG_KINDS) {
        return nullptr;
    }
    auto *q = static_cast<SvcRegQuery *>(svcMemAlloc(sizeof(SvcRegQuery)));
    if (q != nullptr) {
        q->current = nullptr;
        q->kind = kind;
    }
    return q;
}

std::int32_t svcRegQueryNext(SvcRegQuery *query, void **handleOut, char *buf, std::int32_t size)
{
    if (query == nullptr || handleOut == nullptr || buf == nullptr) {
        return VDL_ERR_BAD_ARGUMENT;
    }
    regLock();
    SvcRegEntry *e;
    if (query->current != nullptr) {
        e = query->current->next;
        svc_regRelease(query->current, svc_regSearchPrev(), query->kind);
    } else {
        e = regLists_g[query->kind];
    }
    while (e != nullptr && e->state != SVC_ENTRY_VALID) {
        e = e->next;
    }
    query->current = e;
    std::int32_t result = SVC_ERR_QUERY_END;
    if (e != nullptr) {
        *handleOut = reinterpret_cast<void *>(e->handle);
        ++e->useCount;
        copyName(e, buf, size);
        result = 0;
    }
    regUnlock();
    return result;
}

void svcRegQueryClose(SvcRegQuery *query)
{
    if (query == nullptr) {
        return;
    }
    if (query->current != nullptr) {
        regLock();
        svc_regRelease(query->current, svc_regSearchPrev(), query->kind);
        regUnlock();
    }
    svcMemFree(query);
}
