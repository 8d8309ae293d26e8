/*
 * Runs the atlas validator over a table of small hand-made page sets and compares both its result
 * and its exact stderr text. Each case names a face count, a function that builds the pages and
 * the expected line. The faulty pages mostly start from a valid one and break a single value, so
 * the check under test is the first to fail.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "mesh/texture_atlas/texture_atlas.h"

namespace varelto::mvs::validation_test {

// A level of `faces` faces (no geometry: only the count is read).
TextureScene level_of(int faces)
{
    TextureScene s;
    s.faces.resize(static_cast<size_t>(faces));
    return s;
}

// A 4 x 4 page carrying `faces` with three coordinates each.
TextureAtlas page_with(std::vector<int> faces)
{
    TextureAtlas a;
    a.width = a.height = 4;
    // 48 bytes, just what the validator expects of a 4 x 4 RGB page.
    a.pixels.assign(4 * 4 * 3, 0);
    for (int f : faces) {
        AtlasFace r;
        r.face = f;
        for (int c = 0; c < 3; ++c) {
            // The index is taken before the push, so it names the coordinate about to be added.
            // The second face of a page gets 3, 4 and 5.
            r.corner[c] = static_cast<int32_t>(a.texcoords.size());
            // Corners 0, 1 and 2 get (0,0), (1,0) and (0,1), which lie on the limits of the
            // accepted range and must pass.
            a.texcoords.push_back({c == 1 ? 1.f : 0.f, c == 2 ? 1.f : 0.f});
        }
        a.faces.push_back(r);
    }
    return a;
}

TEST(AtlasValidation, EachFailurePrintsItsLine)
{
    const struct {
        const char *name;
        int faces;
        std::function<std::vector<TextureAtlas>()> pages;
        const char *line;  // empty: passes
    } cases[] = {
        {"every face once", 3, [] { return std::vector{page_with({0, 2}), page_with({1})}; }, ""},
        {"no faces, no pages", 0, [] { return std::vector<TextureAtlas>{}; }, ""},
        {"faces without pages", 2, [] { return std::vector<TextureAtlas>{}; },
         "[Tessio atlas validate] missing face=0 covered=0 total=2 pages=0\n"},
        {"0 x 0 page without faces", 0,
         [] {
             // A default page has no pixels, so 0 bytes would match 0 x 0; the test for positive
             // sides is what rejects it.
             TextureAtlas a;
             return std::vector{a};
         },
         "[Tessio atlas validate] invalid page=0 size=0x0 rgb=0\n"},
        {"pixels short of the size", 1,
         [] {
             auto a = page_with({0});
             // One byte off 48 leaves the 47 in the expected line.
             a.pixels.pop_back();
             return std::vector{a};
         },
         "[Tessio atlas validate] invalid page=0 size=4x4 rgb=47\n"},
        {"u just above 1", 1,
         [] {
             auto a = page_with({0});
             // The literal rounds to the next float above 1, about 1.00000012, which nine
             // significant digits can show apart from 1.
             a.texcoords[1][0] = 1.0000001f;
             return std::vector{a};
         },
         "[Tessio atlas validate] invalid uv page=0 index=1 uv=(1.00000012,0)\n"},
        {"NaN", 1,
         [] {
             auto a = page_with({0});
             // Coordinate 2 was (0,1), so u still prints as 0 beside the nan.
             a.texcoords[2][1] = NAN;
             return std::vector{a};
         },
         "[Tessio atlas validate] invalid uv page=0 index=2 uv=(0,nan)\n"},
        {"negative v", 1,
         [] {
             auto a = page_with({0});
             a.texcoords[0][1] = -0.25f;
             return std::vector{a};
         },
         "[Tessio atlas validate] invalid uv page=0 index=0 uv=(0,-0.25)\n"},
        {"face beyond the level", 2, [] { return std::vector{page_with({0, 2})}; },
         "[Tessio atlas validate] invalid face page=0 source=2 count=2\n"},
        {"duplicate on the second page", 2, [] { return std::vector{page_with({0, 1}), page_with({1})}; },
         "[Tessio atlas validate] duplicate face page=1 source=1\n"},
        {"corner 2 index = count", 1,
         [] {
             auto a = page_with({0});
             // The page has three coordinates, so 3 is the first index past the end.
             a.faces[0].corner[2] = 3;
             return std::vector{a};
         },
         "[Tessio atlas validate] invalid texcoord page=0 source=0 corner=2 index=3 count=3\n"},
        {"two faces missing", 5, [] { return std::vector{page_with({0, 2}), page_with({4})}; },
         "[Tessio atlas validate] missing face=1 covered=3 total=5 pages=2\n"},
    };
    for (const auto &c : cases) {
        const TextureScene s = level_of(c.faces);
        testing::internal::CaptureStderr();
        const bool ok = validate_texture_atlases(s, c.pages());
        const std::string log = testing::internal::GetCapturedStderr();
        // An empty expected line means the call must return true, and the next check then demands
        // that nothing was printed.
        EXPECT_EQ(ok, *c.line == 0) << c.name;
        EXPECT_EQ(log, c.line) << c.name;
    }
}

}  // namespace varelto::mvs::validation_test
