// The stored level a packed mesh answers a request with.
#pragma once

#include <climits>

namespace qvb {

// Over the levels seen one by one: the highest not above `wanted`, else the
// lowest above it; INT_MIN when nothing was seen.
class LevelChoice {
public:
    explicit LevelChoice(int wanted) : wanted_(wanted) {}
    void see(int level)
    {
        if (level <= wanted_) {
            if (below_ == INT_MIN || level > below_) below_ = level;
        } else if (above_ == INT_MAX || level < above_) {
            above_ = level;
        }
    }
    int chosen() const { return below_ != INT_MIN ? below_ : (above_ != INT_MAX ? above_ : INT_MIN); }

private:
    int wanted_;
    int below_ = INT_MIN;
    int above_ = INT_MAX;
};

}  // namespace qvb
