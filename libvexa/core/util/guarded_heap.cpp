// The guarded heap: the engine's allocation calls serialise on one
// process-wide lock. Blocks come from the ordinary C heap, so a guarded block
// and a malloc block are interchangeable; the heap keeps no account of bytes.
//
// The lock is created once per process and never destroyed. safe_memory_init
// may be called any number of times (every engine context's initialisation
// calls it, also while other contexts allocate), so it must never set up the
// lock again: re-initialising a mutex that another thread holds or waits for
// is undefined behaviour.

#include "vexa/util.h"
#include "mutex_lock.h"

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
    varelto::MutexLock guard(allocation_lock());  // held for one runtime library call
    return std::malloc(size);
}

void *safe_calloc(uint64_t count, uint64_t size)
{
    if (size == 0) return nullptr;
    varelto::MutexLock guard(allocation_lock());  // held for one runtime library call
    return std::calloc(count, size);
}

void *safe_realloc(void *block, uint64_t size)
{
    varelto::MutexLock guard(allocation_lock());  // held for one runtime library call
    if (size == 0) {
        std::free(block);
        return nullptr;
    }
    if (!block) return std::malloc(size);
    return std::realloc(block, size);
}

void safe_free(void *block)
{
    varelto::MutexLock guard(allocation_lock());  // held for one runtime library call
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
