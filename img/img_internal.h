// Checks and small helpers shared by the image library's sources.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <type_traits>

#include "img.h"

namespace varelto::img {

inline constexpr int64_t kMaxBytes = std::numeric_limits<int32_t>::max();

// The product of the dimensions, or -1 when one is negative or the product
// leaves the signed 32-bit range.
inline int64_t checked_product(int64_t a, int64_t b, int64_t c, int64_t d = 1)
{
    if (a < 0 || b < 0 || c < 0 || d < 0) return -1;
    int64_t r = a;
    for (int64_t f : {b, c, d}) {
        if (f != 0 && r > kMaxBytes / f) return -1;
        r *= f;
    }
    return r;
}

// A Mat whose fields agree with each other and whose buffer holds its pixels.
inline bool mat_consistent(const Mat *m)
{
    if (!m || m->width < 0 || m->height < 0 || m->channels < 0 || m->depth < 0) return false;
    int64_t n = checked_product(m->width, m->height, m->channels, m->depth);
    if (n < 0 || n != m->size || m->capacity < m->size) return false;
    return n == 0 || m->data != nullptr;
}

// A typed matrix whose buffer is present for its element count.
template <class T>
inline bool typed_consistent(const T *m)
{
    if (!m || m->width < 0 || m->height < 0 || m->channels < 0) return false;
    int64_t n = checked_product(m->width, m->height, m->channels);
    return n >= 0 && (n == 0 || m->data != nullptr);
}

template <class T>
inline bool typed_is(const T *m, int32_t width, int32_t height, int32_t channels)
{
    return typed_consistent(m) && m->width == width && m->height == height && m->channels == channels;
}

// Image loops over this many samples or more run on all threads (OpenMP);
// smaller images are stepped on the calling thread alone.
inline constexpr int64_t kParallelSamples = int64_t(1) << 18;

// From this size on a buffer is large: see large_alloc.
inline constexpr size_t kLargeBytes = size_t(4) << 20;

// A block for std::free; a large one in huge pages where the system offers
// them.
void *large_alloc(size_t bytes);

// Reallocates a typed matrix to width x height x channels zeroed elements.
// On refusal the record is left as it was.
template <class T>
inline bool typed_reset(T *m, int32_t width, int32_t height, int32_t channels)
{
    using E = std::remove_pointer_t<decltype(m->data)>;
    if (!m) return false;
    int64_t n = checked_product(width, height, channels);
    if (n < 0) return false;
    size_t bytes = static_cast<size_t>(n) * sizeof(E);
    // The old elements are not kept: a large block is taken afresh.
    void *p = bytes >= kLargeBytes ? large_alloc(bytes) : std::realloc(m->data, bytes ? bytes : 1);
    if (!p) return false;
    if (bytes >= kLargeBytes) std::free(m->data);
    std::memset(p, 0, bytes);
    m->data = static_cast<E *>(p);
    m->width = width;
    m->height = height;
    m->channels = channels;
    return true;
}

// Like typed_reset, for buffers that the caller overwrites entirely: the
// elements are left uninitialised.
template <class T>
inline bool typed_alloc(T *m, int32_t width, int32_t height, int32_t channels)
{
    using E = std::remove_pointer_t<decltype(m->data)>;
    if (!m) return false;
    int64_t n = checked_product(width, height, channels);
    if (n < 0) return false;
    size_t bytes = static_cast<size_t>(n) * sizeof(E);
    void *p = large_alloc(bytes);
    if (!p) return false;
    std::free(m->data);
    m->data = static_cast<E *>(p);
    m->width = width;
    m->height = height;
    m->channels = channels;
    return true;
}

// Releases a typed matrix's buffer and empties the record.
template <class T>
inline void typed_release(T *m)
{
    std::free(m->data);
    m->data = nullptr;
    m->width = m->height = m->channels = 0;
}

// Owns a typed matrix for the length of one call.
template <class T>
struct Scoped {
    T m{};
    Scoped() = default;
    Scoped(const Scoped &) = delete;
    Scoped &operator=(const Scoped &) = delete;
    ~Scoped() { std::free(m.data); }
    T *operator->() { return &m; }
    const T *operator->() const { return &m; }
    T *get() { return &m; }
    const T *get() const { return &m; }
};

// An array from the C heap that frees itself; c_alloc gives null when the
// heap is exhausted (a count of 0 still gets a block).
struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
template <class T>
using CBuffer = std::unique_ptr<T[], FreeDeleter>;

template <class T>
inline CBuffer<T> c_alloc(size_t count, bool zeroed = false)
{
    void *p = zeroed ? std::calloc(count ? count : 1, sizeof(T)) : std::malloc((count ? count : 1) * sizeof(T));
    return CBuffer<T>(static_cast<T *>(p));
}

inline size_t pixel_count(const Matf &m) { return static_cast<size_t>(m.width) * static_cast<size_t>(m.height); }
inline size_t element_count(const Matf &m) { return pixel_count(m) * static_cast<size_t>(m.channels); }

}  // namespace varelto::img
