// The engine's thread layer: POSIX threads behind small records with POSIX
// error numbers, and recursive locks (a thread may re-take a lock it holds).

#include "vexa/util.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Carries the function and its argument to the new thread. The trampoline frees it, or
// thread_create does when the thread cannot start.
struct StartBlock {
    thread_func_t fn;
    void *arg;
};

extern "C" void *thread_trampoline(void *p)
{
    // Copied and freed before the call, so the block does not leak if the function ends its thread
    // without returning.
    StartBlock block = *static_cast<StartBlock *>(p);
    std::free(p);
    return block.fn(block.arg);
}

}  // namespace

extern "C" {

int thread_attr_init(thread_attr_t *attr)
{
    if (!attr) return VEXA_THREAD_EINVAL;
    // Zero in both fields means a joinable thread with the platform's default stack size.
    attr->detached = 0;
    attr->stack_size = 0;
    return VEXA_THREAD_OK;
}

int thread_attr_setdetached(thread_attr_t *attr, int detached)
{
    if (!attr) return VEXA_THREAD_EINVAL;
    attr->detached = detached;
    return VEXA_THREAD_OK;
}

int thread_create(thread_t **out, const thread_attr_t *attr, thread_func_t fn, void *arg)
{
    if (!out || !fn) return VEXA_THREAD_EINVAL;
    auto *block = static_cast<StartBlock *>(std::malloc(sizeof(StartBlock)));
    if (!block) return VEXA_THREAD_ENOMEM;
    block->fn = fn;
    block->arg = arg;

    // Only the value 1 detaches; any other number leaves the thread joinable.
    const bool detached = attr && attr->detached == 1;
    pthread_attr_t pattr;
    pthread_attr_init(&pattr);
    if (attr && attr->stack_size) pthread_attr_setstacksize(&pattr, static_cast<size_t>(attr->stack_size));
    if (detached) pthread_attr_setdetachstate(&pattr, PTHREAD_CREATE_DETACHED);

    // The handle block exists before the thread starts, so that a failed
    // allocation never leaves a running thread without an owner.
    auto *handle = static_cast<thread_t *>(std::malloc(sizeof(thread_t)));
    if (!handle) {
        pthread_attr_destroy(&pattr);
        std::free(block);
        return VEXA_THREAD_ENOMEM;
    }
    pthread_t tid;
    int rc = pthread_create(&tid, &pattr, thread_trampoline, block);
    pthread_attr_destroy(&pattr);
    // The trampoline never ran, so both blocks are still owned here. After a successful start the
    // block belongs to the new thread and must not be touched.
    if (rc != 0) {
        std::free(block);
        std::free(handle);
        return VEXA_THREAD_EAGAIN;
    }
    static_assert(sizeof(pthread_t) <= sizeof(uint64_t));
    // Cleared first, so that a pthread_t narrower than 64 bits leaves no stray bytes in the field.
    handle->handle = 0;
    std::memcpy(&handle->handle, &tid, sizeof tid);
    *out = handle;
    return VEXA_THREAD_OK;
}

// For joinable threads only. Success frees the record, so the handle is dead afterwards; on -1 it
// stays with the caller. The thread's own return value is dropped and *result is set to null.
int thread_join(thread_t *thread, void **result)
{
    if (!thread) return VEXA_THREAD_EINVAL;
    pthread_t tid;
    std::memcpy(&tid, &thread->handle, sizeof tid);
    if (pthread_join(tid, nullptr) != 0) return -1;
    std::free(thread);
    if (result) *result = nullptr;
    return VEXA_THREAD_OK;
}

int mutex_init(mutex_t *mutex, void *)
{
    if (!mutex) return VEXA_THREAD_EINVAL;
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    // Initialisation copies the settings, so the attribute object can be destroyed straight after.
    int rc = pthread_mutex_init(&mutex->m, &a);
    pthread_mutexattr_destroy(&a);
    return rc == 0 ? VEXA_THREAD_OK : VEXA_THREAD_ENOMEM;
}

int mutex_destroy(mutex_t *mutex)
{
    if (!mutex) return VEXA_THREAD_EINVAL;
    // POSIX requires that no thread holds the lock at this point.
    pthread_mutex_destroy(&mutex->m);
    return VEXA_THREAD_OK;
}

// Each successful lock needs its own unlock by the same thread before another thread can enter.
int mutex_lock(mutex_t *mutex)
{
    if (!mutex) return VEXA_THREAD_EINVAL;
    return pthread_mutex_lock(&mutex->m);
}

int mutex_unlock(mutex_t *mutex)
{
    if (!mutex) return VEXA_THREAD_EINVAL;
    return pthread_mutex_unlock(&mutex->m);
}

}  // extern "C"
