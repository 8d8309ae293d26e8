#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>

#include "tiles3d/export/tileset_document.h"
#include "test_support.h"

namespace fs = std::filesystem;

// The root text becomes the document's root under the header, with the
// frame at (0, 0, 0) as its transform and its error as the tileset's.
TEST(Tiles3dTilesetDocument, RootTextUnderTheHeader)
{
    varelto::test::ScratchDir dir;
    const std::string file = (dir.path() / "tileset.json").string();
    std::ofstream(file) << "stale";
    const std::string text = R"({ "geometricError":12.50, "refine":"REPLACE","boundingVolume":{"box":[1,2,3,4,0,0,0,5,0,0,0,6]}})";
    ASSERT_EQ(varelto::tiles3d::write_tileset_document(text.data(), text.size(), 0, 0, 0, file), 1);
    const nlohmann::json doc = nlohmann::json::parse(std::ifstream(file));
    EXPECT_EQ(doc["asset"], nlohmann::json({{"version", "1.0"}, {"gltfUpAxis", "Z"}}));
    EXPECT_EQ(doc["geometricError"], 12.5);
    EXPECT_EQ(doc["root"]["refine"], "REPLACE");
    const double frame[16] = {0, 1, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 6378137, 0, 0, 1};
    ASSERT_EQ(doc["root"]["transform"].size(), 16u);
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(doc["root"]["transform"][i].get<double>(), frame[i], 1e-9) << i;

    // Without an error the tileset's is 1000.
    const std::string bare = R"({"refine":"REPLACE"})";
    ASSERT_EQ(varelto::tiles3d::write_tileset_document(bare.data(), bare.size(), 0, 0, 0, file), 1);
    EXPECT_EQ(nlohmann::json::parse(std::ifstream(file))["geometricError"], 1000.0);
}

// A text that is not valid JSON (also one cut short by its length): the
// message on the standard error stream, 0, and the file untouched.
TEST(Tiles3dTilesetDocument, InvalidRootTextFails)
{
    varelto::test::ScratchDir dir;
    const std::string file = (dir.path() / "tileset.json").string();
    std::ofstream(file) << "kept";
    const std::string cut = R"({"geometricError":1.00,"refine":"REPLACE"})";
    for (const auto &[text, length] : {std::pair<std::string, size_t>{"{ \"geometricError\": }", 21},
                                       std::pair<std::string, size_t>{cut, cut.size() - 1},
                                       std::pair<std::string, size_t>{"", 0}}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(varelto::tiles3d::write_tileset_document(text.data(), length, 0, 0, 0, file), 0) << text;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.rfind("3D Tiles export failed to build tileset.json: ", 0), 0u) << err;
        EXPECT_EQ(err.back(), '\n');
    }
    std::string kept;
    std::ifstream(file) >> kept;
    EXPECT_EQ(kept, "kept");
    // A folder that does not exist: 0 without the message (the frame's own
    // log line aside).
    const std::string text = R"({"refine":"REPLACE"})";
    testing::internal::CaptureStderr();
    EXPECT_EQ(varelto::tiles3d::write_tileset_document(text.data(), text.size(), 0, 0, 0,
                                                       (dir.path() / "none" / "tileset.json").string()),
              0);
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("failed to build"), std::string::npos);
}
