/*
 * Counting allocator, loaded with LD_PRELOAD. Counts calls of malloc, calloc,
 * realloc, the aligned allocators and every form of operator new, hands them
 * on to the C library's allocator, and prints the counts when the process
 * exits: to standard error, or appended to the file named by
 * CALLHAVEN_ALLOC_COUNT_FILE.
 *
 *   LD_PRELOAD=build/libcallhaven_alloc_counter.so callhaven -f -r in.pcap
 *
 * Start-up and shutdown allocate too; run two inputs that differ only in the
 * number of packets of interest and divide the difference of the totals by
 * the difference of the packet counts.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern void *__libc_malloc(size_t size);
extern void *__libc_calloc(size_t count, size_t size);
extern void *__libc_realloc(void *ptr, size_t size);
extern void *__libc_memalign(size_t alignment, size_t size);
extern void __libc_free(void *ptr);

static unsigned long long malloc_calls, calloc_calls, realloc_calls, aligned_calls, new_calls;

#define COUNT(counter) __atomic_fetch_add(&(counter), 1, __ATOMIC_RELAXED)

void *malloc(size_t size)
{
    COUNT(malloc_calls);
    return __libc_malloc(size);
}

void *calloc(size_t count, size_t size)
{
    COUNT(calloc_calls);
    return __libc_calloc(count, size);
}

void *realloc(void *ptr, size_t size)
{
    COUNT(realloc_calls);
    return __libc_realloc(ptr, size);
}

void *memalign(size_t alignment, size_t size)
{
    COUNT(aligned_calls);
    return __libc_memalign(alignment, size);
}

void *aligned_alloc(size_t alignment, size_t size)
{
    COUNT(aligned_calls);
    return __libc_memalign(alignment, size);
}

int posix_memalign(void **out, size_t alignment, size_t size)
{
    COUNT(aligned_calls);
    if (alignment < sizeof(void *) || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    void *p = __libc_memalign(alignment, size);
    if (!p)
        return ENOMEM;
    *out = p;
    return 0;
}

/* operator new in its forms (Itanium C++ ABI names), counted apart from malloc. */
static void *counted_new(size_t size)
{
    COUNT(new_calls);
    void *p = __libc_malloc(size ? size : 1);
    if (!p)
        abort(); /* no exceptions here: running out of memory ends the measurement */
    return p;
}

static void *counted_new_aligned(size_t size, size_t alignment)
{
    COUNT(new_calls);
    void *p = __libc_memalign(alignment, size ? size : 1);
    if (!p)
        abort();
    return p;
}

void *_Znwm(size_t size) { return counted_new(size); }                        /* new */
void *_Znam(size_t size) { return counted_new(size); }                        /* new[] */
void *_ZnwmRKSt9nothrow_t(size_t size, const void *tag) { (void)tag; return counted_new(size); }
void *_ZnamRKSt9nothrow_t(size_t size, const void *tag) { (void)tag; return counted_new(size); }
void *_ZnwmSt11align_val_t(size_t size, size_t al) { return counted_new_aligned(size, al); }
void *_ZnamSt11align_val_t(size_t size, size_t al) { return counted_new_aligned(size, al); }
void *_ZnwmSt11align_val_tRKSt9nothrow_t(size_t size, size_t al, const void *tag)
{
    (void)tag;
    return counted_new_aligned(size, al);
}
void *_ZnamSt11align_val_tRKSt9nothrow_t(size_t size, size_t al, const void *tag)
{
    (void)tag;
    return counted_new_aligned(size, al);
}

/* A copy of standard error taken at load time: some programs close fd 2 on their way out. */
static int report_fd = -1;

__attribute__((constructor)) static void keep_stderr(void)
{
    report_fd = fcntl(2, F_DUPFD_CLOEXEC, 3);
}

__attribute__((destructor)) static void report_counts(void)
{
    unsigned long long total = malloc_calls + calloc_calls + realloc_calls + aligned_calls + new_calls;
    char line[256];
    int n = snprintf(line, sizeof line,
                     "alloc_counter: total %llu malloc %llu calloc %llu realloc %llu aligned %llu new %llu\n",
                     total, malloc_calls, calloc_calls, realloc_calls, aligned_calls, new_calls);
    if (n <= 0)
        return;
    const char *path = getenv("CALLHAVEN_ALLOC_COUNT_FILE");
    int fd = report_fd;
    if (path && *path)
        fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    ssize_t written = write(fd, line, (size_t)n);
    (void)written;
    if (fd != report_fd)
        close(fd);
}
