// Reuse of OpenCV's large image buffers: a cv::MatAllocator like OpenCV's
// own (aligned blocks from cv::fastMalloc), keeping released blocks by size.
#include "opencv_buffer_reuse.h"

#include <opencv2/core.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace varelto {

namespace {

// Serves cv::Mat buffers from blocks released earlier: allocate() gets its memory through take(),
// and deallocate() returns it through give(). open() and close() count nested scopes and swap
// OpenCV's default allocator at the first and last. Blocks are held only while the count is above
// zero.
class ReusingAllocator final : public cv::MatAllocator {
public:
    cv::UMatData *allocate(int dims, const int *sizes, int type, void *data0, size_t *step, cv::AccessFlag,
                           cv::UMatUsageFlags) const override
    {
        size_t total = CV_ELEM_SIZE(type);
        for (int i = dims - 1; i >= 0; --i) {
            if (step) {
                // A caller's row step may include padding: 100 rows of 200 bytes with step[0] =
                // 256 give a total of 25600, not 20000. A step shorter than the row fails the
                // assertion.
                if (data0 && step[i] != cv::Mat::AUTO_STEP) {
                    CV_Assert(total <= step[i]);
                    total = step[i];
                } else {
                    step[i] = total;
                }
            }
            total *= static_cast<size_t>(sizes[i]);
        }
        // The unique_ptr owns the header until release(), so it is not leaked if take() throws for
        // lack of memory.
        auto u = std::make_unique<cv::UMatData>(this);
        u->size = total;
        if (data0) {
            u->data = u->origdata = static_cast<uchar *>(data0);
            u->flags |= cv::UMatData::USER_ALLOCATED;
        } else {
            u->data = u->origdata = take(total);
        }
        return u.release();
    }

    bool allocate(cv::UMatData *u, cv::AccessFlag, cv::UMatUsageFlags) const override { return u != nullptr; }

    void deallocate(cv::UMatData *u) const override
    {
        if (!u) return;
        CV_Assert(u->urefcount == 0 && u->refcount == 0);
        // Memory passed in as data0 stays with the caller and must never reach give(), which would
        // free it or hand it to another matrix.
        if (!(u->flags & cv::UMatData::USER_ALLOCATED)) give(u->origdata, u->size);
        u->origdata = nullptr;
        delete u;
    }

    void open()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Later scopes only raise the count; saving the default again would overwrite previous_
        // with this allocator.
        if (scopes_++ > 0) return;
        previous_ = cv::Mat::getDefaultAllocator();
        cv::Mat::setDefaultAllocator(this);
    }

    void close()
    {
        std::vector<uchar *> released;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (--scopes_ > 0) return;
            cv::Mat::setDefaultAllocator(previous_);
            // The pointers are copied out and the map cleared under the lock, so no take() can
            // return a block that is about to be freed below.
            for (auto &entry : held_) released.push_back(entry.second);
            held_.clear();
            held_bytes_ = 0;
        }
        for (uchar *p : released) cv::fastFree(p);
    }

    size_t held_bytes() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return held_bytes_;
    }

private:
    uchar *take(size_t bytes) const
    {
        // give() never holds blocks below this size, so small requests skip the lock and the
        // search. A 256 x 256 CV_32F image, at 262144 bytes, just qualifies.
        if (bytes >= OpenCvBufferReuse::kMinReusedBytes) {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto it = held_.find(bytes);
            if (it != held_.end()) {
                uchar *p = it->second;
                // Erased before the lock is dropped, so two threads cannot receive the same block;
                // duplicates of a size are separate entries.
                held_.erase(it);
                held_bytes_ -= bytes;
                return p;
            }
        }
        return static_cast<uchar *>(cv::fastMalloc(bytes));
    }

    void give(uchar *p, size_t bytes) const
    {
        if (!p) return;
        if (bytes >= OpenCvBufferReuse::kMinReusedBytes) {
            std::lock_guard<std::mutex> lock(mutex_);
            // The scope count is checked under the same lock that close() takes, so a block
            // released after the last scope cannot slip into the emptied map.
            if (scopes_ > 0 && held_bytes_ + bytes <= OpenCvBufferReuse::kMaxHeldBytes) {
                held_.emplace(bytes, p);
                held_bytes_ += bytes;
                return;
            }
        }
        // Reached by small blocks, by those over the limit and by those released with no scope
        // open.
        cv::fastFree(p);
    }

    mutable std::mutex mutex_;
    mutable std::multimap<size_t, uchar *> held_;
    mutable size_t held_bytes_ = 0;
    int scopes_ = 0;
    cv::MatAllocator *previous_ = nullptr;
};

// Never destroyed: matrices released at exit still find their allocator.
ReusingAllocator &reusing_allocator()
{
    static ReusingAllocator *const allocator = new ReusingAllocator;
    return *allocator;
}

}  // namespace

OpenCvBufferReuse::OpenCvBufferReuse() { reusing_allocator().open(); }

OpenCvBufferReuse::~OpenCvBufferReuse() { reusing_allocator().close(); }

size_t OpenCvBufferReuse::held_bytes() { return reusing_allocator().held_bytes(); }

}  // namespace varelto
