// block-small's photos made into a new project by vexa_generate_project:
// links to the images in a scratch folder (the project is written beside
// them), in images.txt order, with the installed geoid grids.
#pragma once

#include <cstdlib>
#include <cstring>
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

// The first "EPSG:<digits>" (or "epsg": <digits>) in a text; 0 when none.
inline int epsg_in(const std::string &text)
{
    for (const char *key : {"EPSG:", "\"epsg\":"}) {
        size_t at = text.find(key);
        if (at == std::string::npos) continue;
        at += std::strlen(key);
        while (at < text.size() && text[at] == ' ') ++at;
        const int code = std::atoi(text.c_str() + at);
        if (code > 0) return code;
    }
    return 0;
}

// A data set's map projection as a PROJ definition: the EPSG code of
// dataset.json's "crs", else the one named in the head of
// pos_projected_opk.txt or gcp.txt; WGS 84 UTM zones spelled out, other
// codes by their code; empty when the folder names none.
inline std::string data_set_projection(const std::filesystem::path &dir)
{
    const auto head = [&](const char *name, size_t limit) {
        std::ifstream in(dir / name);
        std::string text(limit, '\0');
        in.read(text.data(), std::streamsize(limit));
        text.resize(size_t(in.gcount()));
        return text;
    };
    int code = 0;
    const std::string json = head("dataset.json", 1 << 20);
    const size_t crs = json.find("\"crs\"");
    if (crs != std::string::npos) code = epsg_in(json.substr(crs, 200));
    for (const char *name : {"pos_projected_opk.txt", "gcp.txt"})
        if (code == 0) code = epsg_in(head(name, 1024));
    if (code > 32600 && code <= 32660)
        return "+proj=utm +zone=" + std::to_string(code - 32600) + " +datum=WGS84 +units=m +no_defs";
    if (code > 32700 && code <= 32760)
        return "+proj=utm +zone=" + std::to_string(code - 32700) + " +south +datum=WGS84 +units=m +no_defs";
    return code > 0 ? "EPSG:" + std::to_string(code) : std::string();
}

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

    // The data set's own map projection.
    std::string projection() const { return data_set_projection(data); }

    int generate(vexa_t *ctx, const char *name) const { return generate(ctx, name, projection().c_str()); }
    int generate(vexa_t *ctx, const char *name, const char *projdef) const
    {
        std::vector<const char *> images;
        for (const auto &n : names) images.push_back(n.c_str());
        return vexa_generate_project(ctx, dir.c_str(), name, int(images.size()), images.data(), 0, nullptr, 0,
                                     nullptr, projdef);
    }
};

}  // namespace varelto::test
