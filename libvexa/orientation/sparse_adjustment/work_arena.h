// Checked allocation for the own adjustments: every array of one adjustment
// comes from one arena, which frees all of them however the adjustment is
// left. A failed allocation gives nullptr; the caller then returns 0.
#pragma once

#include <cstddef>
#include <cstdint>

namespace varelto::sba {

class WorkArena {
public:
    WorkArena() = default;
    ~WorkArena();
    WorkArena(const WorkArena &) = delete;
    WorkArena &operator=(const WorkArena &) = delete;

    // Zeroed storage for count items (at least one), or nullptr.
    template <class T>
    T *take(size_t count)
    {
        return static_cast<T *>(take_bytes(count, sizeof(T)));
    }

private:
    void *take_bytes(size_t count, size_t size);
    static constexpr int kMaxArrays = 96;
    void *arrays_[kMaxArrays] = {};
    int used_ = 0;
};

// Tests: the n-th allocation from now on (0 = the next one) on this thread
// fails; a negative n turns the injection off.
void fail_allocation_after(int n);

}  // namespace varelto::sba
