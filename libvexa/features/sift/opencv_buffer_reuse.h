// Reuse of OpenCV's large image buffers while a scope runs. SIFT builds a
// fresh scale space for every photo (the doubled image, its blurred layers and
// their differences, octave by octave); freed layers of one photo serve the
// next photo of the same size instead of going back to the system. Large
// buffers would otherwise be fresh mappings each time (above the heap's
// mapping threshold, and always under the address sanitizer), every page
// faulted in and cleared again per photo.
#pragma once

#include <cstddef>

namespace varelto {

// While at least one scope is open, cv::Mat buffers of at least
// kMinReusedBytes are kept after release (up to kMaxHeldBytes in all) and
// handed to the next request of the same byte size; the last scope to close
// restores OpenCV's previous allocator and frees what is held. Buffers made
// inside a scope and released after it are freed at once. Thread-safe.
class OpenCvBufferReuse {
public:
    static constexpr size_t kMinReusedBytes = size_t(1) << 18;
    static constexpr size_t kMaxHeldBytes = size_t(1) << 30;

    OpenCvBufferReuse();
    ~OpenCvBufferReuse();
    OpenCvBufferReuse(const OpenCvBufferReuse &) = delete;
    OpenCvBufferReuse &operator=(const OpenCvBufferReuse &) = delete;

    // Bytes held for reuse now.
    static size_t held_bytes();
};

}  // namespace varelto
