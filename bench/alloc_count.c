// Counts every malloc, calloc and realloc of the process. Preloaded into a program a benchmark
// runs (LD_PRELOAD) with ALLOC_COUNT_DIR set, it counts into a file of its own that the
// benchmark reads while the program runs: ALLOC_COUNT_DIR/<pid>, one 64-bit counter in host
// order, mapped shared so no thread or signal is needed. Linked into a benchmark instead, it
// counts in memory and alloc_count_total() reads the count.
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

void* __libc_malloc(size_t n);
void* __libc_calloc(size_t n, size_t size);
void* __libc_realloc(void* p, size_t n);

static uint64_t local_count;
static uint64_t* counter = &local_count;

uint64_t alloc_count_total(void) { return __atomic_load_n(counter, __ATOMIC_RELAXED); }

__attribute__((constructor)) static void open_counter(void) {
  const char* dir = getenv("ALLOC_COUNT_DIR");
  if (!dir) return;
  char path[4096];
  if (snprintf(path, sizeof path, "%s/%ld", dir, (long)getpid()) >= (int)sizeof path) return;
  int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (ftruncate(fd, sizeof(uint64_t)) == 0) {
    void* m = mmap(NULL, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (m != MAP_FAILED) counter = m;
  }
  close(fd);
}

static void count(void) { __atomic_fetch_add(counter, 1, __ATOMIC_RELAXED); }

void* malloc(size_t n) {
  count();
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
  count();
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
  count();
  return __libc_realloc(p, n);
}
