// The first face met with each undirected edge of a scene's faces, keyed by
// the vertex pair (smaller, larger). Labelling, patch building and seam
// collection walk the faces in order through it.
#pragma once

#include <cstdint>
#include <unordered_map>

namespace varelto::mvs {

class FaceEdgeMap {
public:
    explicit FaceEdgeMap(size_t reserve) { map_.reserve(reserve); }

    // The face stored for edge (a, b), or -1 after storing `face` for it.
    int32_t first_or_insert(int a, int b, int32_t face)
    {
        const auto [it, inserted] = map_.try_emplace(key(a, b), face);
        return inserted ? -1 : it->second;
    }

private:
    struct Hash {
        size_t operator()(uint64_t k) const
        {
            const uint64_t lo = k >> 32, hi = k & 0xffffffffu;
            return static_cast<size_t>((lo * 73856093ull) ^ (hi * 19349663ull));
        }
    };
    static uint64_t key(int a, int b)
    {
        const uint32_t lo = static_cast<uint32_t>(a < b ? a : b), hi = static_cast<uint32_t>(a < b ? b : a);
        return (static_cast<uint64_t>(lo) << 32) | hi;
    }
    std::unordered_map<uint64_t, int32_t, Hash> map_;
};

}  // namespace varelto::mvs
