// The guarded heap: the engine's allocation calls serialise on one
// process-wide lock. Blocks come from the ordinary C heap, so a guarded block
// and a malloc block are interchangeable; the heap keeps no account of bytes.
//
// The lock is created once per process and never destroyed. safe_memory_init
// may be called any number of times (every engine context's initialisation
// calls it, also while other contexts allocate), so it must never set up the
// lock again: re-initialising a mutex that another thread holds or waits for
// is undefined behaviour.

#include "vexa.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

// Built on first use by a thread-safe static initialiser; lives until the
// process ends (mutex_t has no destructor to run at exit).
mutex_t &allocation_lock()
{
    static mutex_t *lock = [] {
        static mutex_t m;
        mutex_init(&m, nullptr);
        return &m;
    }();
    return *lock;
}

// Holds the allocation lock for the duration of one runtime library call.
class HeapGuard {
public:
    HeapGuard() : lock_(allocation_lock()) { mutex_lock(&lock_); }
    ~HeapGuard() { mutex_unlock(&lock_); }
    HeapGuard(const HeapGuard &) = delete;
    HeapGuard &operator=(const HeapGuard &) = delete;

private:
    mutex_t &lock_;
};

}  // namespace

extern "C" {

int safe_memory_init(void)
{
    allocation_lock();
    return 0;
}

void *safe_malloc(uint64_t size)
{
    if (size == 0) return nullptr;
    HeapGuard guard;
    return std::malloc(size);
}

void *safe_calloc(uint64_t count, uint64_t size)
{
    if (size == 0) return nullptr;
    HeapGuard guard;
    return std::calloc(count, size);
}

void *safe_realloc(void *block, uint64_t size)
{
    HeapGuard guard;
    if (size == 0) {
        std::free(block);
        return nullptr;
    }
    if (!block) return std::malloc(size);
    return std::realloc(block, size);
}

void safe_free(void *block)
{
    HeapGuard guard;
    if (block) std::free(block);
}

int safe_sscanf(const char *text, const char *format, ...)
{
    if (!text || !format) return 0;
    va_list args;
    va_start(args, format);
    const int n = std::vsscanf(text, format, args);
    va_end(args);
    return n;
}

}  // extern "C"
