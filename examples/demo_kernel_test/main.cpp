/*
 * demo_kernel_test - every kernel facility at once, for ever.
 *
 * The first task raises its own priority to P and starts thirteen tasks around it:
 * a printer (P+1) that alone prints, three busy tasks and a software-interrupt task
 * (P-1) that spin on the tick counter, a flag task and a timer task (P+2), three mutex
 * tasks (P+1) and three counting tasks (P+2) that share a semaphore of count 2. Each
 * result is a short text token sent in a message buffer to the printer, so the console
 * shows one endless stream of tokens. "MUTEX-ERROR" and "SEMAPHORE-ERROR" report a
 * broken guarantee.
 *
 * A kernel object that cannot be created is reported to the printer, and the tasks
 * that need it are not started.
 */
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "vdl.h"

/* ---- Local constants ------------------------------------------------------------------ */

static constexpr uint32_t STACK_SIZE = 1536;
static constexpr uint32_t IDLE_STACK_SIZE = 512;
static constexpr uint32_t FIRST_PRIORITY = 1;

static constexpr uint32_t SOFTINT_NUMBER = 4;
static constexpr uint32_t SOFTINT_FLAG = 6;     /* the handler sets this flag */
static constexpr uint32_t TIMER_FLAG = 3;       /* the timer task sets this flag */
static constexpr uint32_t FIRST_TASK_FLAG = 2;  /* the first task sets this flag */

static constexpr uint32_t BUSY_PERIOD = 20;     /* ticks between a busy task's texts */
static constexpr uint32_t SOFTINT_PERIOD = 66;  /* ticks between software interrupts */
static constexpr uint32_t TIMER_PERIOD = 80;    /* ticks of the timer's first delay and period */
static constexpr uint32_t HOLD_TICKS = 40;      /* ticks a mutex or counting task holds its unit */
static constexpr uint32_t FLAG_PERIOD = 120;    /* ticks between the first task's flag sets */

/* ---- Program state --------------------------------------------------------------------- */

static VdlTask *printer_handle;
static VdlEvent *flags;
static VdlEvent *timer_sema;
static VdlEvent *mutex;
static VdlEvent *count_sema;
static int32_t mutex_counter;       /* changed only by the holder of mutex */
static VdlAtomic sema_counter;      /* changed by the (up to two) holders of count_sema */

/* ---- Helpers ---------------------------------------------------------------------------- */

/** Sends a copy of text (with its NUL) to the printer. */
static void send_text(const char *text)
{
    void *buffer = vdlMessageAlloc();
    std::strcpy(static_cast<char *>(buffer), text);
    vdlMessageSend(buffer, printer_handle);
}

/** Spins on the tick counter until it reaches last + ticks; returns the value that ended it. */
static uint32_t busy_wait(uint32_t last, uint32_t ticks)
{
    uint32_t now;
    do {
        now = tickCounter_g;
    } while (static_cast<int32_t>(now - (last + ticks)) < 0);
    return now;
}

static void softint_handler(uint32_t param)
{
    if (flags != nullptr) {
        vdlFlagSet(flags, param);
    }
}

/* ---- Tasks ------------------------------------------------------------------------------- */

static void printerTask(void *)
{
    for (;;) {
        void *m = vdlMessageWait(VDL_WAIT_FOREVER);
        if (m == nullptr) {
            /* No event block for the message event yet: try again later. */
            vdlTaskSleep(1);
            continue;
        }
        printf("%s", static_cast<const char *>(m));
        fflush(stdout);
        vdlMessageFree(m);
    }
}

static void busy_task(void *arg)
{
    const char *text = static_cast<const char *>(arg);
    uint32_t last = tickCounter_g;
    for (;;) {
        last = busy_wait(last, BUSY_PERIOD);
        send_text(text);
    }
}

static void softint_task(void *arg)
{
    uint32_t number = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg));
    uint32_t last = tickCounter_g;
    int pass = 0;
    for (;;) {
        last = busy_wait(last, SOFTINT_PERIOD);
        pass += 1;
        vdlSoftInt(number, SOFTINT_FLAG);
        if (pass == 2) {
            vdlTaskYield();
        }
        if (pass == 3) {
            pass = 0;
            vdlTaskSleep(1);
        }
    }
}

static void flag_task(void *)
{
    for (;;) {
        int32_t n = vdlFlagGet(flags, VDL_FLAGS_LOWEST);
        char token[5] = {'>', 'F', static_cast<char>('0' + n), ' ', '\0'};
        send_text(token);
    }
}

static void timer_sem_task(void *)
{
    for (;;) {
        vdlSemaWait(timer_sema, VDL_WAIT_FOREVER);
        vdlFlagSet(flags, TIMER_FLAG);
    }
}

static void mutex_task(void *arg)
{
    const char *text = static_cast<const char *>(arg);
    for (;;) {
        vdlMutexLock(mutex);
        mutex_counter += 1;
        vdlTaskSleep(HOLD_TICKS);
        send_text(text);
        mutex_counter -= 1;
        if (mutex_counter != 0) {
            send_text("MUTEX-ERROR");
        }
        vdlMutexUnlock(mutex);
    }
}

static void counting_task(void *arg)
{
    char own = static_cast<char>(reinterpret_cast<uintptr_t>(arg));
    for (;;) {
        vdlSemaWait(count_sema, VDL_WAIT_FOREVER);
        vdlAtomicAdd(&sema_counter, 1);
        vdlTaskSleep(HOLD_TICKS);
        char token[5] = {static_cast<char>('0' + vdlAtomicGet(&sema_counter)), 'S', own, ' ', '\0'};
        send_text(token);
        int32_t holders = vdlAtomicGet(&sema_counter);
        if (holders != 1 && holders != 2) {
            send_text("SEMAPHORE-ERROR");
        }
        vdlAtomicSub(&sema_counter, 1);
        vdlSemaSignal(count_sema);
    }
}

static void firsttask(void *)
{
    VdlTask *self = vdlTaskGetCurrent();
    vdlTaskSetPriority(self, vdlTaskGetPriority(self) + 1);
    const uint32_t p = vdlTaskGetPriority(self);

    printer_handle = vdlTaskCreate(printerTask, nullptr, p + 1, STACK_SIZE);
    send_text("HELLO WORLD!\n");

    vdlTaskCreate(busy_task, const_cast<char *>(" P1 "), p - 1, STACK_SIZE);
    vdlTaskSleep(5);
    vdlTaskCreate(busy_task, const_cast<char *>(" P2 "), p - 1, STACK_SIZE);
    vdlTaskSleep(5);
    vdlTaskCreate(busy_task, const_cast<char *>(" P3 "), p - 1, STACK_SIZE);

    vdlSoftIntSetHandler(SOFTINT_NUMBER, softint_handler);
    vdlTaskCreate(softint_task, reinterpret_cast<void *>(uintptr_t{SOFTINT_NUMBER}), p - 1, STACK_SIZE);

    flags = vdlFlagCreate();
    if (flags == nullptr) {
        send_text("\nCan not allocate a flag object\n");
    } else {
        vdlTaskCreate(flag_task, nullptr, p + 2, STACK_SIZE);
    }

    timer_sema = vdlSemaCreate(0);
    if (timer_sema == nullptr) {
        send_text("\nCan not allocate a semaphore\n");
    } else if (flags != nullptr) {
        vdlTaskCreate(timer_sem_task, nullptr, p + 2, STACK_SIZE);
    }

    VdlTimer *timer = vdlTimerCreate();
    if (timer == nullptr) {
        send_text("\nCan not allocate a timer\n");
    } else if (timer_sema != nullptr) {
        vdlTimerSet(timer, timer_sema, TIMER_PERIOD, TIMER_PERIOD);
        vdlTimerStart(timer);
    }

    mutex = vdlMutexCreate();
    if (mutex == nullptr) {
        send_text("\nCan not allocate a mutex\n");
    } else {
        vdlTaskCreate(mutex_task, const_cast<char *>(":M1 "), p + 1, STACK_SIZE);
        vdlTaskCreate(mutex_task, const_cast<char *>(":M2 "), p + 1, STACK_SIZE);
        vdlTaskCreate(mutex_task, const_cast<char *>(":M3 "), p + 1, STACK_SIZE);
    }

    count_sema = vdlSemaCreate(2);
    if (count_sema == nullptr) {
        send_text("\nCan not allocate a semaphore\n");
    } else {
        for (uintptr_t own : {uintptr_t{'1'}, uintptr_t{'2'}, uintptr_t{'3'}}) {
            vdlTaskSleep(6);
            vdlTaskCreate(counting_task, reinterpret_cast<void *>(own), p + 2, STACK_SIZE);
        }
    }

    for (;;) {
        vdlTaskSleep(FLAG_PERIOD);
        if (flags != nullptr) {
            vdlFlagSet(flags, FIRST_TASK_FLAG);
        }
    }
}

/* ---- Start-up ------------------------------------------------------------------------------ */

int main()
{
    printf("%s", "\nVandrel real-time kernel, version 1.0.0\n\n");
    fflush(stdout);
    vdlInit(firsttask, nullptr, FIRST_PRIORITY, STACK_SIZE, IDLE_STACK_SIZE);
}
