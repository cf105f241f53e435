/* Live heap allocations by size, for burst_rss.py --heap-profile: a library loaded into the
 * helper with LD_PRELOAD. It tracks every block that malloc and its kin hand out and have
 * not had back, and when the file "snap" appears in $LIVE_HEAP_DIR it writes the live
 * blocks' count per size to heap.N there (N counting from 0) and removes "snap".
 *
 *     cc -O2 -shared -fPIC -o live_heap.so live_heap.c -lpthread
 *
 * A diagnostic only: one lock around a fixed open-addressing table (48 MiB of address
 * space, touched as it fills), so the profiled helper runs slower and its RSS is not its
 * own. */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define SLOTS (1u << 22)
#define GONE ((uintptr_t)1) /* a freed block's slot, so probing goes past it */
#define SIZES 65536

extern void *__libc_malloc(size_t);
extern void __libc_free(void *);
extern void *__libc_calloc(size_t, size_t);
extern void *__libc_realloc(void *, size_t);
extern void *__libc_memalign(size_t, size_t);

static uintptr_t keys[SLOTS];
static uint32_t sizes[SLOTS];
static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;

static uint32_t slot(uintptr_t k) { return (uint32_t)((k >> 4) * 2654435761u) & (SLOTS - 1); }

static void note(void *p, size_t n) {
    if (!p) return;
    uintptr_t k = (uintptr_t)p;
    pthread_mutex_lock(&mu);
    uint32_t h = slot(k);
    while (keys[h] != 0 && keys[h] != GONE) h = (h + 1) & (SLOTS - 1);
    keys[h] = k;
    sizes[h] = n > UINT32_MAX ? UINT32_MAX : (uint32_t)n;
    pthread_mutex_unlock(&mu);
}

static void forget(void *p) {
    if (!p) return;
    uintptr_t k = (uintptr_t)p;
    pthread_mutex_lock(&mu);
    for (uint32_t h = slot(k); keys[h] != 0; h = (h + 1) & (SLOTS - 1)) {
        if (keys[h] == k) {
            keys[h] = GONE;
            break;
        }
    }
    pthread_mutex_unlock(&mu);
}

void *malloc(size_t n) { void *p = __libc_malloc(n); note(p, n); return p; }
void free(void *p) { forget(p); __libc_free(p); }
void *calloc(size_t a, size_t b) { void *p = __libc_calloc(a, b); note(p, a * b); return p; }
void *realloc(void *o, size_t n) { forget(o); void *p = __libc_realloc(o, n); note(p, n); return p; }
void *memalign(size_t al, size_t n) { void *p = __libc_memalign(al, n); note(p, n); return p; }
void *aligned_alloc(size_t al, size_t n) { return memalign(al, n); }
int posix_memalign(void **out, size_t al, size_t n) {
    void *p = memalign(al, n);
    if (!p) return 12; /* ENOMEM */
    *out = p;
    return 0;
}

static void snapshot(const char *dir, int k) {
    static uint32_t count[SIZES];
    unsigned long long big = 0;
    memset(count, 0, sizeof count);
    pthread_mutex_lock(&mu);
    for (uint32_t i = 0; i < SLOTS; i++) {
        if (keys[i] > GONE) {
            if (sizes[i] < SIZES) count[sizes[i]]++;
            else big += sizes[i];
        }
    }
    pthread_mutex_unlock(&mu);
    char path[4096];
    snprintf(path, sizeof path, "%s/heap.%d.part", dir, k);
    FILE *f = fopen(path, "w");
    if (!f) return;
    for (int i = 0; i < SIZES; i++)
        if (count[i]) fprintf(f, "%d %u\n", i, count[i]);
    fprintf(f, "big %llu\n", big);
    fclose(f);
    char done[4096];
    snprintf(done, sizeof done, "%s/heap.%d", dir, k);
    rename(path, done);
}

static void *watch(void *arg) {
    const char *dir = arg;
    char trigger[4096];
    snprintf(trigger, sizeof trigger, "%s/snap", dir);
    for (int k = 0;; usleep(20000)) {
        if (access(trigger, F_OK) == 0) {
            snapshot(dir, k++);
            unlink(trigger);
        }
    }
    return NULL;
}

__attribute__((constructor)) static void start(void) {
    const char *dir = getenv("LIVE_HEAP_DIR");
    if (!dir) return;
    pthread_t t;
    if (pthread_create(&t, NULL, watch, (void *)dir) == 0) pthread_detach(t);
}
