/*
 * Keeps large freed cv::Mat buffers for reuse by byte size while a MatBufferScope lives. The first
 * scope to open installs one process-wide allocator as OpenCV's default; the last to close puts
 * the previous one back and frees what is kept. In between, allocate() asks take() for a kept
 * buffer before turning to cv::fastMalloc, and deallocate() offers the buffer to keep() before
 * turning to cv::fastFree. The kept map, its byte total and the scope count share one mutex.
 */
#include "mat_buffer_pool.h"

#include <opencv2/core.hpp>

#include <map>
#include <mutex>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// A kept buffer is out of bounds until it is handed out again, so that a
// read through a released matrix is still reported.
#define VARELTO_POISON(p, n) __asan_poison_memory_region((p), (n))
#define VARELTO_UNPOISON(p, n) __asan_unpoison_memory_region((p), (n))
#else
#define VARELTO_POISON(p, n) ((void)(p), (void)(n))
#define VARELTO_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace varelto {
namespace {

// OpenCV's standard allocator (plain, continuous, aligned buffers) whose
// large freed buffers are kept while at least one scope is open. Matrices
// made during a scope may outlive it: they come back here and, with no scope
// open, are freed at once.
class PooledMatAllocator final : public cv::MatAllocator {
public:
    cv::UMatData *allocate(int dims, const int *sizes, int type, void *data0, size_t *step, cv::AccessFlag,
                           cv::UMatUsageFlags) const override
    {
        size_t total = CV_ELEM_SIZE(type);
        // Steps are filled from the innermost dimension outwards: a 1024 x 256 CV_32F matrix gets
        // step[1] = 4 and step[0] = 1024, and total ends at 1048576 bytes.
        for (int i = dims - 1; i >= 0; --i) {
            if (step) {
                if (data0 && step[i] != cv::Mat::AUTO_STEP) {
                    CV_Assert(total <= step[i]);
                    total = step[i];
                } else {
                    step[i] = total;
                }
            }
            total *= static_cast<size_t>(sizes[i]);
        }
        uchar *data = static_cast<uchar *>(data0);
        if (!data) data = take(total);
        if (!data) data = static_cast<uchar *>(cv::fastMalloc(total));
        auto *u = new cv::UMatData(this);
        u->data = u->origdata = data;
        // The size is also the key under which keep() files the buffer later, so it must equal the
        // byte count allocated.
        u->size = total;
        if (data0) u->flags |= cv::UMatData::USER_ALLOCATED;
        return u;
    }

    bool allocate(cv::UMatData *u, cv::AccessFlag, cv::UMatUsageFlags) const override { return u != nullptr; }

    void deallocate(cv::UMatData *u) const override
    {
        if (!u) return;
        CV_Assert(u->urefcount == 0);
        CV_Assert(u->refcount == 0);
        // Caller-supplied memory is not owned here: only its header is deleted.
        if (!(u->flags & cv::UMatData::USER_ALLOCATED)) {
            if (!keep(u->origdata, u->size)) cv::fastFree(u->origdata);
            u->origdata = nullptr;
        }
        delete u;
    }

    void open()
    {
        std::lock_guard<std::mutex> lock(lock_);
        // Only the outermost scope saves the default; a nested one would record this pool as its
        // own predecessor.
        if (scopes_++ == 0) {
            previous_ = cv::Mat::getDefaultAllocator();
            cv::Mat::setDefaultAllocator(this);
        }
    }

    void close()
    {
        std::multimap<size_t, void *> released;
        {
            std::lock_guard<std::mutex> lock(lock_);
            if (--scopes_ > 0) return;
            cv::Mat::setDefaultAllocator(previous_);
            previous_ = nullptr;
            // Swapping the map out leaves the pool empty under the lock, while the slow frees run
            // after it is dropped.
            released.swap(kept_);
            bytes_ = 0;
        }
        for (auto &[size, data] : released) {
            VARELTO_UNPOISON(data, size);
            cv::fastFree(data);
        }
    }

    MatBufferPoolState state() const
    {
        std::lock_guard<std::mutex> lock(lock_);
        return {kept_.size(), bytes_, reused_, scopes_ > 0};
    }

private:
    uchar *take(size_t size) const
    {
        if (size < kMatBufferPoolMinBytes) return nullptr;
        std::lock_guard<std::mutex> lock(lock_);
        // Only an exact byte count matches, whatever the shape: 512 x 512 and 1024 x 256 floats
        // are interchangeable. The contents are left as the last owner wrote them.
        const auto it = kept_.find(size);
        if (it == kept_.end()) return nullptr;
        void *data = it->second;
        kept_.erase(it);
        bytes_ -= size;
        ++reused_;
        VARELTO_UNPOISON(data, size);
        return static_cast<uchar *>(data);
    }

    bool keep(void *data, size_t size) const
    {
        if (!data || size < kMatBufferPoolMinBytes) return false;
        std::lock_guard<std::mutex> lock(lock_);
        // With 64 MiB buffers, twelve reach the 768 MiB cap exactly and a thirteenth is refused,
        // which makes deallocate() free it.
        if (scopes_ == 0 || bytes_ + size > kMatBufferPoolCapBytes) return false;
        // Poisoned before it enters the map and under the lock, so no take() can unpoison it
        // first.
        VARELTO_POISON(data, size);
        kept_.emplace(size, data);
        bytes_ += size;
        return true;
    }

    // The MatAllocator overrides are const, so the state they change has to be mutable.
    mutable std::mutex lock_;
    mutable std::multimap<size_t, void *> kept_;
    mutable size_t bytes_ = 0;
    // Not reset by close(): it runs on across scopes, so compare two readings.
    mutable size_t reused_ = 0;
    int scopes_ = 0;
    cv::MatAllocator *previous_ = nullptr;
};

// Never destroyed: matrices made through it may be released during exit.
PooledMatAllocator &pool()
{
    static auto *allocator = new PooledMatAllocator;
    return *allocator;
}

}  // namespace

MatBufferScope::MatBufferScope() { pool().open(); }
MatBufferScope::~MatBufferScope() { pool().close(); }

MatBufferPoolState mat_buffer_pool_state() { return pool().state(); }

}  // namespace varelto
