/* A plain C program on the kernel: the public header must compile as C and link. */
#include <stdio.h>
#include <stdlib.h>

#include "vdl.h"

static VdlEvent *done;

static void worker(void *arg)
{
    printf("worker %s\n", (const char *)arg);
    fflush(stdout);
    vdlSemaSignal(done);
}

static void first(void *arg)
{
    (void)arg;
    done = vdlSemaCreate(0);
    vdlTaskCreate(worker, "from C", 3, 0);
    if (vdlSemaWait(done, 40) == 0) {
        printf("first: done after %u ticks or less\n", 40u);
    }
    fflush(stdout);
    exit(0);
}

int main(void)
{
    vdlInit(first, NULL, 2, 0, 0);
}
