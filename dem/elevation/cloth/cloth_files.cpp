// The cloth's nodes and the filter's points as text files of x, y and z.

#include "cloth.h"

#include <charconv>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace varelto::dem {

void Cloth::saveToFile(const std::string &path) const
{
    write_point_lines(path.empty() ? "cloth_nodes.txt" : path, toVector());
}

void Cloth::saveMovableToFile(const std::string &path) const
{
    // The swap of y and z and the sign flip undo the filter's frame: a particle at (1, -3, 2) is
    // saved as 1, 2, 3.
    std::vector<double> xyz;
    for (const Particle &p : particles)
        if (p.movable) xyz.insert(xyz.end(), {p.pos.x, p.pos.z, -p.pos.y});
    write_point_lines(path.empty() ? "cloth_movable.txt" : path, xyz);
}

void write_point_lines(const std::string &path, const std::vector<double> &xyz)
{
    std::unique_ptr<FILE, int (*)(FILE *)> f(std::fopen(path.c_str(), "wb"), &std::fclose);
    if (!f) return;
    char line[256];
    // Testing i + 2 drops an incomplete triple at the end, and an empty vector still leaves an
    // empty file.
    for (size_t i = 0; i + 2 < xyz.size(); i += 3) {
        char *p = line, *const end = line + sizeof line;
        for (int k = 0; k < 3; ++k) {
            const auto r = std::to_chars(p, end - 2, xyz[i + static_cast<size_t>(k)], std::chars_format::fixed, 8);
            // A number too long for the rest of the buffer leaves its field empty, but the
            // separator still follows.
            p = r.ec == std::errc() ? r.ptr : p;
            *p++ = k < 2 ? '\t' : '\n';
        }
        std::fwrite(line, 1, static_cast<size_t>(p - line), f.get());
    }
}

}  // namespace varelto::dem
