/* Preloaded into the test Cyrus: its service processes draw mailbox ids from rand(),
 * seeded, if at all, only from the clock, so processes that start together draw the same
 * ids, and two users' mailboxes made at once in two processes can share one (and with it
 * their files and annotations). Each process's rand() is made its own here. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static unsigned ownSeed(unsigned seed) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return seed ^ ((unsigned)getpid() * 2654435761u) ^ (unsigned)t.tv_nsec;
}

void srand(unsigned seed) {
    void (*next)(unsigned) = (void (*)(unsigned))dlsym(RTLD_NEXT, "srand");
    if (next) {
        next(ownSeed(seed));
    }
}

__attribute__((constructor)) static void seedAtStart(void) {
    srand(1);
}
