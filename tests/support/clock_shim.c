/* A wall clock set off by a fixed number of seconds, for one process.
 *
 * Loaded with LD_PRELOAD into a redis-server by the ledger tests
 * (test_kit_ledger_fencing.py), it adds RAVEZAVOD_CLOCK_SHIFT seconds (an
 * integer, negative for a clock behind) to what clock_gettime reads for
 * CLOCK_REALTIME and CLOCK_REALTIME_COARSE, to gettimeofday and to time.
 * The monotonic clocks are left alone, as a skewed machine's are.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

static long shift(void) {
    static long seconds;
    static int read;
    if (!read) {
        const char* text = getenv("RAVEZAVOD_CLOCK_SHIFT");
        seconds = text ? strtol(text, NULL, 10) : 0;
        read = 1;
    }
    return seconds;
}

__attribute__((visibility("default"))) int clock_gettime(clockid_t clock, struct timespec* now) {
    static int (*real)(clockid_t, struct timespec*);
    if (!real) real = (int (*)(clockid_t, struct timespec*))dlsym(RTLD_NEXT, "clock_gettime");
    const int result = real(clock, now);
    if (result == 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE)) now->tv_sec += shift();
    return result;
}

__attribute__((visibility("default"))) int gettimeofday(struct timeval* restrict now, void* restrict zone) {
    static int (*real)(struct timeval* restrict, void* restrict);
    if (!real) real = (int (*)(struct timeval* restrict, void* restrict))dlsym(RTLD_NEXT, "gettimeofday");
    const int result = real(now, zone);
    if (result == 0) now->tv_sec += shift();
    return result;
}

__attribute__((visibility("default"))) time_t time(time_t* out) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    if (out) *out = now.tv_sec;
    return now.tv_sec;
}
