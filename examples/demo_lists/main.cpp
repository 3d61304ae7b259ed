/*
 * demo_lists - the kernel's blocking lists.
 *
 * The first half, stepped through with five key presses, adds records at the front and
 * at the back of two lists, takes one off, joins one list onto the other and moves single
 * records between them, printing the lists as it goes. The second half runs by itself:
 * list1_task consumes records from list 1 with a wait without limit, list2_task forwards
 * records from list 2 to list 1 with a wait of 80 ticks and ends at its sixth time-out.
 *
 * Adding at the front and taking from the back makes each list a queue: the oldest record
 * comes off first. A listing runs from the back to the front, so its first line is the
 * record that the next take from the back gets.
 */
#include <stdint.h>

#include "svc.h"

/* ---- Records --------------------------------------------------------------------------- */

/* The record that travels over the lists; the list element comes first, so an element
   handed back by a list call is the record itself. */
struct ListBuffer {
    VdlListElem elem;
    uint32_t data;
    uint32_t freeAfterUse;   /* 1: taken from the heap, list1_task gives it back */
};

/* Every record takes this many bytes from the heap. */
static const uint32_t BUFFER_BYTES = 32;
static_assert(sizeof(ListBuffer) <= BUFFER_BYTES, "a record must fit its heap block");

/* ---- Globals --------------------------------------------------------------------------- */

SVC_HEAP_AREA(16384);

static VdlListHead list1;
static VdlListHead list2;
static ListBuffer static_buffer;   /* the one record that never comes from the heap */

/* ---- Helpers --------------------------------------------------------------------------- */

/* An empty list's links point at its head, which begins like an element. */
static VdlListElem *list_end(VdlListHead *list)
{
    return reinterpret_cast<VdlListElem *>(list);
}

/* Prints a list from its last element to its first, one line per record. */
static void print_list(VdlListHead *list)
{
    uint32_t number = 1;
    for (VdlListElem *e = list->prev; e != list_end(list); e = e->prev) {
        uintptr_t args[] = {number, reinterpret_cast<ListBuffer *>(e)->data};
        svcPrintf("%i.element, data = %i\n", args);
        ++number;
    }
}

/* A new heap record holding value; without heap left the demonstration stops here. */
static ListBuffer *new_element(uint32_t value)
{
    ListBuffer *buffer = static_cast<ListBuffer *>(svcMemAlloc(BUFFER_BYTES));
    if (buffer == nullptr) {
        svcPrintString("Error: Out of memory\n");
        for (;;) {
        }
    }
    buffer->data = value;
    buffer->freeAfterUse = 1;
    return buffer;
}

static void add_new(VdlListHead *list, uint32_t position, uint32_t value)
{
    vdlListAdd(list, position, &new_element(value)->elem);
}

/* ---- Tasks ----------------------------------------------------------------------------- */

/* Takes every record from list 1, prints it and gives heap records back. */
static void list1_task(void *arg)
{
    for (;;) {
        ListBuffer *r = reinterpret_cast<ListBuffer *>(
            vdlListGet(&list1, VDL_LIST_BACK, VDL_WAIT_FOREVER));
        if (r == nullptr) {
            return;
        }
        uintptr_t args[] = {tickCounter_g, r->data};
        svcPrintf("%05u list1_task: got buffer, data = %i\n", args);
        if (r->freeAfterUse != 0) {
            svcMemFree(r);
        }
    }
}

/* Forwards records from list 2 to list 1; ends at its sixth time-out in all. */
static void list2_task(void *arg)
{
    uint32_t timeouts = 0;
    while (timeouts < 6) {
        ListBuffer *r = reinterpret_cast<ListBuffer *>(vdlListGet(&list2, VDL_LIST_BACK, 80));
        if (r != nullptr) {
            uintptr_t args[] = {tickCounter_g, r->data};
            svcPrintf("%05u list2_task: got buffer, data = %i\n", args);
            vdlListAdd(&list1, VDL_LIST_FRONT, &r->elem);
        } else {
            ++timeouts;
            uintptr_t args[] = {tickCounter_g};
            svcPrintf("%05u list2_task: timeout\n", args);
        }
    }
    svcPrintString("list2_task terminated.\n");
    svcPrintString("-- end of demonstration --\n");
}

static void firsttask(void *arg)
{
    svcPrintString("\n\nVandrel real-time kernel, version 1.0.0\n");
    svcPrintString("Demonstration on how to use lists\n\n");

    vdlListInit(&list1);
    vdlListInit(&list2);

    static_buffer.data = 0;
    static_buffer.freeAfterUse = 0;
    vdlListAdd(&list1, VDL_LIST_FRONT, &static_buffer.elem);
    add_new(&list1, VDL_LIST_FRONT, 1);
    add_new(&list1, VDL_LIST_FRONT, 2);
    add_new(&list1, VDL_LIST_FRONT, 13);
    add_new(&list1, VDL_LIST_FRONT, 14);
    add_new(&list1, VDL_LIST_BACK, 15);
    add_new(&list2, VDL_LIST_FRONT, 20);
    add_new(&list2, VDL_LIST_FRONT, 21);
    add_new(&list2, VDL_LIST_FRONT, 22);
    add_new(&list2, VDL_LIST_FRONT, 23);

    svcPrintString("List 1:\n");
    print_list(&list1);
    uintptr_t length1[] = {static_cast<uintptr_t>(vdlListLen(&list1))};
    svcPrintf("Length of list 1 = %i\n", length1);
    svcPrintString("\nList 2:\n");
    print_list(&list2);
    uintptr_t length2[] = {static_cast<uintptr_t>(vdlListLen(&list2))};
    svcPrintf("Length of list 2 = %i\n", length2);

    /* A poll: list 1 holds six records here. */
    svcPrintString("\nRemove first element from list1:\n");
    ListBuffer *r = reinterpret_cast<ListBuffer *>(vdlListGet(&list1, VDL_LIST_BACK, 0));
    uintptr_t removed[] = {r->data};
    svcPrintf("element.data = %i\n", removed);

    svcPrintString("\nNew list 1: <key>\n");
    svcKeyWait();
    print_list(&list1);

    svcPrintString("\nMove list2 to top of list1:\n");
    vdlListJoin(&list1, VDL_LIST_BACK, &list2);
    print_list(&list1);

    svcPrintString("\nAdd element to list 2, list 2 now:\n");
    vdlListAdd(&list2, VDL_LIST_FRONT, &r->elem);
    print_list(&list2);

    /* Walks list 1 from its back, reading each link before the element moves away. */
    svcPrintString("\nMove all elements with data < 10 from list 1 to list 2: <key>\n");
    svcKeyWait();
    for (VdlListElem *e = list1.prev; e != list_end(&list1);) {
        VdlListElem *prev = e->prev;
        if (reinterpret_cast<ListBuffer *>(e)->data <= 9) {
            vdlListRemove(e);
            vdlListAdd(&list2, VDL_LIST_FRONT, e);
        }
        e = prev;
    }
    svcPrintString("List 1 now:\n");
    print_list(&list1);
    svcPrintString("\nList 2 now:\n");
    print_list(&list2);

    /* From here on the lists are touched only through the kernel's list calls. */
    svcPrintString("\nStarting a task that waits for and consumes buffers on list 1: <key>\n");
    svcKeyWait();
    svcTaskCreate(list1_task, nullptr, 1, 0, "list1_task");
    vdlTaskSleep(40);

    svcPrintString("\nAdd two elements to list 1: <key>\n");
    svcKeyWait();
    add_new(&list1, VDL_LIST_FRONT, 33);
    add_new(&list1, VDL_LIST_FRONT, 34);
    vdlTaskSleep(40);

    svcPrintString("\nStarting a task that waits for buffers on list 2\n");
    svcPrintString(" and forwards them to list 1: <key>\n");
    svcKeyWait();
    svcTaskCreate(list2_task, nullptr, 1, 0, "list2_task");
    vdlTaskSleep(360);

    svcPrintString("Putting a new buffer to list 2...\n");
    add_new(&list2, VDL_LIST_FRONT, 44);
}

int main()
{
    svcInit(firsttask, nullptr, 2, 0, 0);
}
