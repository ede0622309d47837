/* Faults of the operating system on demand, for tests/module/test_faults.py.
 *
 * Loaded with LD_PRELOAD, this library stands in front of the C library's
 * getrandom, open, read and clock_gettime. It passes every call through
 * until the test arms it from Python (ctypes) with fault_shim_arm(MODE):
 *
 *   getrandom-eio      getrandom fails with EIO
 *   getrandom-zero     getrandom returns 0 bytes
 *   getrandom-enosys   getrandom is missing (ENOSYS); /dev/urandom works
 *   urandom-open       getrandom is missing (ENOSYS) and opening /dev/urandom
 *                      fails with EACCES
 *   urandom-read       getrandom is missing (ENOSYS) and reads from the
 *                      /dev/urandom descriptor fail with EIO
 *   urandom-eof        getrandom is missing (ENOSYS) and /dev/urandom is at
 *                      end of file
 *   clock-fail         clock_gettime(CLOCK_REALTIME) fails with EINVAL
 *   clock-1969         clock_gettime(CLOCK_REALTIME) reads 1969-12-31 23:59:59
 *
 * fault_shim_arm("") disarms it. Only the faults of the armed mode happen;
 * the interpreter's own start-up and imports run before arming.
 */
#define _GNU_SOURCE
/* The C library's checked wrappers would define open themselves. */
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stddef.h>
#include <string.h>
#include <sys/types.h>

/* <time.h> is left out on purpose: with 64-bit time on a 32-bit system it
 * renames clock_gettime, and this file must define both names itself. */
#define SHIM_CLOCK_REALTIME 0

struct shim_timespec_native {
    long tv_sec; /* time_t of the default ABI: long on both x86 and x86-64 */
    long tv_nsec;
};

struct shim_timespec64 {
    long long tv_sec;
    long tv_nsec;
#if defined(__i386__)
    long padding;
#endif
};

enum mode {
    OFF,
    GETRANDOM_EIO,
    GETRANDOM_ZERO,
    GETRANDOM_ENOSYS,
    URANDOM_OPEN,
    URANDOM_READ,
    URANDOM_EOF,
    CLOCK_FAIL,
    CLOCK_1969,
};

static volatile int armed = OFF;
static volatile int urandom_fd = -1;

__attribute__((visibility("default"))) int fault_shim_arm(const char* name) {
    static const struct {
        const char* name;
        int mode;
    } modes[] = {
        {"", OFF},
        {"getrandom-eio", GETRANDOM_EIO},
        {"getrandom-zero", GETRANDOM_ZERO},
        {"getrandom-enosys", GETRANDOM_ENOSYS},
        {"urandom-open", URANDOM_OPEN},
        {"urandom-read", URANDOM_READ},
        {"urandom-eof", URANDOM_EOF},
        {"clock-fail", CLOCK_FAIL},
        {"clock-1969", CLOCK_1969},
    };
    for (size_t i = 0; i < sizeof modes / sizeof modes[0]; ++i) {
        if (strcmp(name, modes[i].name) == 0) {
            armed = modes[i].mode;
            return 0;
        }
    }
    return -1;
}

static void* next(const char* name) { return dlsym(RTLD_NEXT, name); }

static int getrandom_missing(void) {
    return armed == GETRANDOM_ENOSYS || armed == URANDOM_OPEN || armed == URANDOM_READ || armed == URANDOM_EOF;
}

__attribute__((visibility("default"))) ssize_t getrandom(void* buffer, size_t length, unsigned int flags) {
    if (armed == GETRANDOM_EIO) {
        errno = EIO;
        return -1;
    }
    if (armed == GETRANDOM_ZERO) return 0;
    if (getrandom_missing()) {
        errno = ENOSYS;
        return -1;
    }
    ssize_t (*real)(void*, size_t, unsigned int) = (ssize_t(*)(void*, size_t, unsigned int))next("getrandom");
    return real(buffer, length, flags);
}

/* The /dev/urandom descriptor is remembered whenever it is opened, so that
 * reads from it can fail later. */
static int shim_open(const char* real_name, const char* path, int flags, mode_t mode) {
    const int is_urandom = strcmp(path, "/dev/urandom") == 0;
    if (is_urandom && armed == URANDOM_OPEN) {
        errno = EACCES;
        return -1;
    }
    int (*real)(const char*, int, ...) = (int (*)(const char*, int, ...))next(real_name);
    const int fd = real(path, flags, mode);
    if (is_urandom && fd >= 0) urandom_fd = fd;
    return fd;
}

#define SHIM_OPEN(name)                                                                 \
    __attribute__((visibility("default"))) int name(const char* path, int flags, ...) { \
        mode_t mode = 0;                                                                \
        if (flags & (O_CREAT | O_TMPFILE)) {                                            \
            va_list args;                                                               \
            va_start(args, flags);                                                      \
            mode = va_arg(args, mode_t);                                                \
            va_end(args);                                                               \
        }                                                                               \
        return shim_open(#name, path, flags, mode);                                     \
    }

SHIM_OPEN(open)
SHIM_OPEN(open64)

__attribute__((visibility("default"))) ssize_t read(int fd, void* buffer, size_t length) {
    if (fd >= 0 && fd == urandom_fd) {
        if (armed == URANDOM_READ) {
            errno = EIO;
            return -1;
        }
        if (armed == URANDOM_EOF) return 0;
    }
    ssize_t (*real)(int, void*, size_t) = (ssize_t(*)(int, void*, size_t))next("read");
    return real(fd, buffer, length);
}

/* 1969-12-31 23:59:59 UTC */
#define BEFORE_EPOCH (-1)

/* What the armed fault does to a read of |clock|: CLOCK_FAIL (errno set to
   EINVAL), CLOCK_1969, or OFF to read the real clock. Only the wall clock is
   faked. */
static int armed_clock(int clock) {
    const int mode = armed;
    if (clock != SHIM_CLOCK_REALTIME || (mode != CLOCK_FAIL && mode != CLOCK_1969)) return 0;
    if (mode == CLOCK_FAIL) errno = EINVAL;
    return mode;
}

__attribute__((visibility("default"))) int clock_gettime(int clock, struct shim_timespec_native* now) {
    switch (armed_clock(clock)) {
    case CLOCK_FAIL:
        return -1;
    case CLOCK_1969:
        now->tv_sec = BEFORE_EPOCH;
        now->tv_nsec = 0;
        return 0;
    }
    int (*real)(int, struct shim_timespec_native*) = (int (*)(int, struct shim_timespec_native*))next("clock_gettime");
    return real(clock, now);
}

#if defined(__i386__)
/* 32-bit glibc with 64-bit time: what clock_gettime becomes. */
__attribute__((visibility("default"))) int __clock_gettime64(int clock, struct shim_timespec64* now) {
    switch (armed_clock(clock)) {
    case CLOCK_FAIL:
        return -1;
    case CLOCK_1969:
        now->tv_sec = BEFORE_EPOCH;
        now->tv_nsec = 0;
        return 0;
    }
    int (*real)(int, struct shim_timespec64*) = (int (*)(int, struct shim_timespec64*))next("__clock_gettime64");
    return real(clock, now);
}
#endif
