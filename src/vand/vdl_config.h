/*
 * vdl_config.h - the kernel's build-time limits.
 *
 * Every pool and table of the kernel is sized here; nothing is allocated at run time.
 * VDL_WITH_SVC (0 or 1, set by the build) chooses the configuration with the service
 * layer: its task block carries an end handler and one more port word, and its port
 * polls the console keys and offers arch_putchar.
 */
#ifndef VDL_CONFIG_H
#define VDL_CONFIG_H

#include <cstdint>

#ifndef VDL_WITH_SVC
#error "VDL_WITH_SVC must be set to 0 or 1 by the build"
#endif

/* ---- Configuration ---------------------------------------------------------------- */

/** True in the build with the service layer. */
constexpr bool VDLCFG_SERVICE_LAYER = VDL_WITH_SVC != 0;

/* ---- Tasks and scheduling ---------------------------------------------------------- */

/** Task blocks in the pool, the idle task included. */
constexpr std::uint32_t VDLCFG_MAX_TASKS = 128;
static_assert(VDLCFG_MAX_TASKS >= 2, "the idle task and a first task");

/** Priorities 0 (lowest, the idle task) to 31 (highest). */
constexpr std::uint32_t VDLCFG_MAX_PRIORITIES = 32;
static_assert(VDLCFG_MAX_PRIORITIES == 32, "one bit per group in a 32-bit mask");

/** Tasks per priority (one bit each in a 32-bit mask). */
constexpr std::uint32_t VDLCFG_MAX_GROUP_SLOTS = 32;
static_assert(VDLCFG_MAX_GROUP_SLOTS == 32, "one bit per slot in a 32-bit mask");

/** Bytes of the program's data area in every task block. */
constexpr std::uint32_t VDLCFG_TASK_DATA_BYTES = 24;
static_assert(VDLCFG_TASK_DATA_BYTES % sizeof(void *) == 0, "keeps pointers aligned");

/** Wake-ups without a pick after which a wake-up schedules at once. */
constexpr std::int32_t VDLCFG_MAX_DEFERRED_WAKEUPS = 10;
static_assert(VDLCFG_MAX_DEFERRED_WAKEUPS >= 1, "at least one");

/* ---- Kernel objects ---------------------------------------------------------------- */

/** Event blocks: semaphores, mutexes, flag sets, message events, list semaphores. */
constexpr std::uint32_t VDLCFG_MAX_EVENTS = 128;
static_assert(VDLCFG_MAX_EVENTS > 2, "the message pool takes two");

/** Flags per flag set (numbers 0 to 30). */
constexpr std::uint32_t VDLCFG_MAX_FLAGS = 31;
static_assert(VDLCFG_MAX_FLAGS == 31, "bit 31 of a flag set is never set");

/** Message buffers in the pool. */
constexpr std::uint32_t VDLCFG_MAX_MESSAGES = 16;
static_assert(VDLCFG_MAX_MESSAGES >= 1, "at least one buffer");

/** Payload bytes of one message buffer. */
constexpr std::uint32_t VDLCFG_MAX_MESSAGE_BYTES = 80;
static_assert(VDLCFG_MAX_MESSAGE_BYTES % sizeof(void *) == 0, "keeps the link aligned");

/** Software timers in the pool. */
constexpr std::uint32_t VDLCFG_MAX_TIMERS = 16;
static_assert(VDLCFG_MAX_TIMERS >= 1, "at least one timer");

/** Software-interrupt numbers 0 to 7. */
constexpr std::uint32_t VDLCFG_MAX_SOFTINTS = 8;
static_assert(VDLCFG_MAX_SOFTINTS >= 2, "the service layer owns numbers 0 and 1");

/** Software interrupts that can be pending at once. */
constexpr std::uint32_t VDLCFG_MAX_PENDING_SOFTINTS = 20;
static_assert(VDLCFG_MAX_PENDING_SOFTINTS >= 1, "at least one");

#endif /* VDL_CONFIG_H */
