// block-small's photos made into a new project by vexa_generate_project:
// links to the images in a scratch folder (the project is written beside
// them), in images.txt order, with the installed geoid grids.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/testing/store_fixture.h"
#include "test_support.h"
#include "vexa/coordinates.h"
#include "vexa/store.h"

namespace varelto::test {

inline constexpr const char *kUtm32 = "+proj=utm +zone=32 +datum=WGS84 +units=m +no_defs";

// Points the geoid folder at the installed grids for the object's lifetime.
struct InstalledGeoids {
    InstalledGeoids() { vexa_set_data_folder(VEXA_DATA_GEOIDS, deps_setting("VARELTO_GEOID_DIR").c_str()); }
    ~InstalledGeoids() { vexa_set_data_folder(VEXA_DATA_GEOIDS, nullptr); }
    InstalledGeoids(const InstalledGeoids &) = delete;
    InstalledGeoids &operator=(const InstalledGeoids &) = delete;
};

struct GeneratedBlock {
    std::filesystem::path data;  // the data set's folder
    ScratchDir scratch;
    std::string dir;             // project folder with '/' at the end
    std::vector<std::string> names;  // images.txt
    InstalledGeoids geoids;

    // In a scratch folder, or in `folder` (emptied first) when one is given:
    // a folder that outlives the test, for the tests that continue from it.
    explicit GeneratedBlock(const char *set = "block-small", const std::filesystem::path &folder = {})
        : data(shared_data_dir() / set)
    {
        std::filesystem::path where = scratch.path();
        if (!folder.empty()) {
            std::filesystem::remove_all(folder);
            std::filesystem::create_directories(folder);
            where = std::filesystem::absolute(folder);
        }
        dir = where.string() + "/";
        std::ifstream list(data / "images.txt");
        for (std::string name; std::getline(list, name);) {
            if (name.empty()) continue;
            names.push_back(name);
            std::filesystem::create_symlink(data / "images" / name, where / name);
        }
    }

    std::string project(const char *name) const { return dir + name + ".qva"; }

    int generate(vexa_t *ctx, const char *name, const char *projdef = kUtm32) const
    {
        std::vector<const char *> images;
        for (const auto &n : names) images.push_back(n.c_str());
        return vexa_generate_project(ctx, dir.c_str(), name, int(images.size()), images.data(), 0, nullptr, 0,
                                     nullptr, projdef);
    }
};

}  // namespace varelto::test
