// A synthetic point cloud in column arrays, each point tagged with the part
// of the scene it belongs to.
#pragma once

#include <vector>

namespace varelto::dem::test {

struct TaggedCloud {
    std::vector<double> x, y, z;
    std::vector<int> part;
    void add(double a, double b, double c, int k)
    {
        x.push_back(a);
        y.push_back(b);
        z.push_back(c);
        part.push_back(k);
    }
    int size() const { return static_cast<int>(x.size()); }
};

}  // namespace varelto::dem::test
