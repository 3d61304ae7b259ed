/*
 * bench_switch.cpp - cost of one task-level switch: two tasks of equal priority give the
 * processor to each other with vdlTaskSleep(0) for three seconds. Not a test.
 *
 *   bench_port_switch            every thread on the processor the process started on
 *   bench_port_switch unpinned   threads free to run on any processor
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <sched.h>
#include <unistd.h>

#include "vdl.h"

/* ---- Local variables ---------------------------------------------------------------------- */

static volatile long switches_s[2];
static bool unpinned_s;

/* ---- Local functions ---------------------------------------------------------------------- */

/** Lets every thread of the process run on every processor. */
static void unpinAll(void)
{
    cpu_set_t all;
    CPU_ZERO(&all);
    for (long cpu = 0; cpu < sysconf(_SC_NPROCESSORS_ONLN); ++cpu) {
        CPU_SET(cpu, &all);
    }
    DIR *dir = opendir("/proc/self/task");
    while (dirent *entry = dir != nullptr ? readdir(dir) : nullptr) {
        if (entry->d_name[0] != '.') {
            sched_setaffinity(atoi(entry->d_name), sizeof all, &all);
        }
    }
    if (dir != nullptr) {
        closedir(dir);
    }
}

static double nowS(void)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

static void alternate(void *arg)
{
    volatile long *count = static_cast<volatile long *>(arg);
    for (;;) {
        vdlTaskSleep(0);
        *count = *count + 1;
    }
}

static void benchFirst(void *)
{
    if (unpinned_s) {
        unpinAll();
    }
    vdlTaskCreate(alternate, const_cast<long *>(&switches_s[0]), 2, 0);
    vdlTaskCreate(alternate, const_cast<long *>(&switches_s[1]), 2, 0);
    vdlTaskSleep(4);
    long before = switches_s[0] + switches_s[1];
    double start = nowS();
    vdlTaskSleep(120);
    long count = switches_s[0] + switches_s[1] - before;
    double seconds = nowS() - start;
    printf("%s: %ld task-level switches in %.2f s: %.2f us per switch\n", unpinned_s ? "unpinned" : "pinned",
           count, seconds, seconds * 1e6 / static_cast<double>(count));
    fflush(stdout);
    _exit(0);
}

/* ---- Program -------------------------------------------------------------------------------- */

int main(int argc, char **argv)
{
    unpinned_s = argc > 1 && std::strcmp(argv[1], "unpinned") == 0;
    vdlInit(benchFirst, nullptr, 3, 0, 0);
}
