// Preloaded into the helper by tests: makes the kernel's socket diagnostics unavailable as a
// sandbox or a descriptor shortage would, and counts the readings of the TCP socket table
// that the helper falls back to.
//   VKCH_TEST_NETLINK=refuse     every netlink socket is refused (EPERM)
//   VKCH_TEST_NETLINK=emfile:N   the first N fail as with no descriptor left (EMFILE)
//   VKCH_TEST_TABLE_READS=FILE   one byte appended to FILE per opening of /proc/net/tcp (by
//                                open, openat or fopen)
//   VKCH_TEST_TABLE_DELAY_MS=M   each such opening takes M ms longer, as a huge table would
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static int refusedLeft = -1;

int socket(int domain, int type, int protocol) {
    static int (*real)(int, int, int);
    if (!real) {
        real = (int (*)(int, int, int))dlsym(RTLD_NEXT, "socket");
    }
    const char* mode = getenv("VKCH_TEST_NETLINK");
    if (domain == AF_NETLINK && mode) {
        if (strcmp(mode, "refuse") == 0) {
            errno = EPERM;
            return -1;
        }
        if (strncmp(mode, "emfile:", 7) == 0) {
            if (refusedLeft < 0) {
                refusedLeft = atoi(mode + 7);
            }
            if (refusedLeft > 0) {
                --refusedLeft;
                errno = EMFILE;
                return -1;
            }
        }
    }
    return real(domain, type, protocol);
}

static void noteTable(const char* path) {
    if (strcmp(path, "/proc/net/tcp") != 0) {
        return;
    }
    const char* delay = getenv("VKCH_TEST_TABLE_DELAY_MS");
    if (delay) {
        long ms = atol(delay);
        struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
        nanosleep(&ts, NULL);
    }
    const char* file = getenv("VKCH_TEST_TABLE_READS");
    if (file) {
        int fd = (int)syscall(SYS_openat, AT_FDCWD, file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC,
                              0600);
        if (fd >= 0) {
            (void)!write(fd, "r", 1);
            close(fd);
        }
    }
}

static int forward(const char* name, int dirfd, const char* path, int flags, mode_t mode) {
    noteTable(path);
    if (dirfd == -1) {
        int (*real)(const char*, int, ...) = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, name);
        return real(path, flags, mode);
    }
    int (*real)(int, const char*, int, ...) =
        (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, name);
    return real(dirfd, path, flags, mode);
}

#define MODE_ARG(flags, mode)                          \
    mode_t mode = 0;                                   \
    if ((flags) & (O_CREAT | __O_TMPFILE)) {           \
        va_list ap;                                    \
        va_start(ap, flags);                           \
        mode = (mode_t)va_arg(ap, int);                \
        va_end(ap);                                    \
    }

int open(const char* path, int flags, ...) {
    MODE_ARG(flags, mode);
    return forward("open", -1, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    MODE_ARG(flags, mode);
    return forward("open64", -1, path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
    MODE_ARG(flags, mode);
    return forward("openat", dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
    MODE_ARG(flags, mode);
    return forward("openat64", dirfd, path, flags, mode);
}

// However the table is opened: C++ streams go through fopen.
FILE* fopen(const char* path, const char* mode) {
    noteTable(path);
    FILE* (*real)(const char*, const char*) =
        (FILE * (*)(const char*, const char*)) dlsym(RTLD_NEXT, "fopen");
    return real(path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
    noteTable(path);
    FILE* (*real)(const char*, const char*) =
        (FILE * (*)(const char*, const char*)) dlsym(RTLD_NEXT, "fopen64");
    return real(path, mode);
}
