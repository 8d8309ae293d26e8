// Reusing an earlier run's final maps: the cache folder, the manifest lines
// and the loader over a project whose maps and manifest come from our own
// writers, with the manifest, the settings, the scene or a map changed.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "dense/depthmap/depth_cache.h"
#include "dense/depthmap/depth_store.h"
#include "dense/depthmap/depth_workspace.h"
#include "dense/testing/depth_project.h"
#include "vexa/store.h"

namespace varelto::mvs::test {
namespace {

// Tests the reuse of cached depth maps from the folder path and manifest text up to the loader.
// Its main test is a table: each case builds a fresh project, writes maps and manifest, applies
// one change and then compares the loader's result and last log line with the expected ones. File
// contents are read whole before and after a load to show that the loader writes nothing. This
// helper reads in binary so that line ends count, and gives an empty string for a file it cannot
// open.
std::string file_text(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces the whole file. The temporary stream is destroyed at the end of the statement, so the
// text is written out by the time this returns. Binary mode keeps the CR LF pairs as given.
void put_text(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

TEST(DepthCache, FolderJoinAndLines)
{
    DepthProject dp(1, {1});
    ASSERT_TRUE(dp.pr.ok);
    char folder[1024];
    depth_cache_folder(dp.ctx(), folder, sizeof folder);
    const std::string depth = dp.pr.dat_path(VEXA_DAT_DEPTH);
    // The folder takes the database's path without its four-character extension: depth.qvb gives
    // depth/tessio_like.
    EXPECT_EQ(folder, depth.substr(0, depth.size() - 4) + "/tessio_like");
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    // Eight bytes cannot hold the path. The result must be empty, not a cut-off path, and the
    // initial "x" shows that the buffer was really written.
    char tiny[8] = "x";
    depth_cache_folder(dp.ctx(), tiny, sizeof tiny);
    EXPECT_STREQ(tiny, "");
    // The buffer still holds the first folder's path, so an empty result proves that a null
    // context clears it.
    depth_cache_folder(nullptr, folder, sizeof folder);
    EXPECT_STREQ(folder, "");

    DepthProject per_view(1, {1}, 2);
    ASSERT_TRUE(per_view.pr.ok);
    depth_cache_folder(per_view.ctx(), folder, sizeof folder);
    // In the folder layout there is no extension to strip, and the name is added straight to the
    // data path.
    EXPECT_EQ(folder, per_view.pr.dat_path(VEXA_DAT_DEPTH) + "tessio_like");
    EXPECT_TRUE(std::filesystem::is_directory(folder));

    EXPECT_EQ(join_path("/a/b", "m.txt"), "/a/b/m.txt");
    EXPECT_EQ(join_path("/a/b/", "m.txt"), "/a/b/m.txt");
    // A trailing backslash counts as a separator too, so no slash is added after it.
    EXPECT_EQ(join_path("C:\\b\\", "m.txt"), "C:\\b\\m.txt");
    // Null parts act as empty ones: without a folder there is no leading slash, and without a name
    // the folder keeps its trailing one.
    EXPECT_EQ(join_path(nullptr, "m.txt"), "m.txt");
    EXPECT_EQ(join_path("/a", nullptr), "/a/");

    DepthOptions o;
    configure_depth_options(dp.ctx(), &o);  // dense level 2
    // Manifests are compared as text, so the number format matters as much as the values: 0.003
    // must not turn into 0.003000. A changed line here makes existing caches miss.
    EXPECT_EQ(depth_cache_manifest_lines(o),
              (std::vector<std::string>{"algorithm_version=11", "sample_step=4", "iterations=3", "pyramid_levels=3",
                                        "geometric_iterations=2", "geometric_depth_tolerance=0.02", "use_cuda=1",
                                        "max_neighbors=12", "max_fusion_neighbors=32", "ncc_threshold_keep=0.9",
                                        "depth_diff_threshold=0.01", "random_iterations=6",
                                        "random_depth_ratio=0.003"}));
}

// One row of the loader table. The change gets the project and options by reference, so the load
// that follows sees what it altered. The line "scene line" is a marker that the test swaps for a
// message with the computed digest.
struct LoaderCase {
    const char *name;
    // Changes the project after the maps and the manifest were written.
    std::function<void(DepthProject &, DepthOptions &, const std::string &manifest)> change;
    bool hit;
    std::string line;  // the last line the loader prints
};

// Replaces the first match of the line together with its newline, so the replacement must bring
// its own newline and an empty one deletes the line. The match is not tied to a line start:
// "iterations=3" would also match the end of "geometric_iterations=3", and the plain line is found
// because it comes first in the manifest. Text without a match comes back unchanged.
std::string replace_line(std::string text, const std::string &line, const std::string &by)
{
    const size_t at = text.find(line + "\n");
    if (at != std::string::npos) text.replace(at, line.size() + 1, by);
    return text;
}

TEST(DepthCache, LoaderHitsOnlyOnAMatchingManifestAndUsableMaps)
{
    const std::vector<LoaderCase> cases = {
        {"as written", [](DepthProject &, DepthOptions &, const std::string &) {}, true,
         "Loaded 3 cached final depth map(s) from fdepth.qvb"},
        {"no manifest", [](DepthProject &dp, DepthOptions &, const std::string &) { remove_depth_cache_manifest(dp.ctx()); },
         false, "Tessio-like depth cache: missing manifest; recomputing depth."},
        {"reordered, extra and empty lines, CR LF",
         [](DepthProject &, DepthOptions &, const std::string &m) {
             // Rewrites the manifest backwards with CR LF ends, an unknown line and an empty one.
             // It must still match, as the check asks whether each required line is present, not
             // where.
             std::istringstream in(file_text(m));
             std::vector<std::string> lines;
             for (std::string l; std::getline(in, l);) lines.push_back(l);
             std::string text = "comment=made elsewhere\r\n\r\n";
             for (auto it = lines.rbegin(); it != lines.rend(); ++it) text += *it + "\r\n";
             put_text(m, text);
         },
         true, "Loaded 3 cached final depth map(s) from fdepth.qvb"},
        {"iterations only inside geometric_iterations",
         [](DepthProject &dp, DepthOptions &o, const std::string &m) {
             // The manifest is rewritten for three geometric iterations and then loses its plain
             // "iterations=3" line. Those characters remain inside "geometric_iterations=3", so a
             // substring search would wrongly accept it.
             o.geometric_iterations = 3;
             ASSERT_TRUE(write_depth_cache_manifest(dp.ctx(), dp.scene, o));
             put_text(m, replace_line(file_text(m), "iterations=3", ""));
         },
         false, "Tessio-like depth cache: manifest option mismatch (iterations=3); recomputing depth."},
        {"dense level 3 against a level-2 manifest",
         [](DepthProject &dp, DepthOptions &o, const std::string &) {
             // Level 3 samples every 8 pixels where the manifest says 4. The message names the
             // line the current settings require, not the one found in the file.
             dp.ctx()->featcfg.level = 3;
             configure_depth_options(dp.ctx(), &o);
         },
         false, "Tessio-like depth cache: manifest option mismatch (sample_step=8); recomputing depth."},
        {"one photo moved 1 cm",
         [](DepthProject &dp, DepthOptions &, const std::string &) { dp.scene.images[1].xs += 0.01; }, false,
         "scene line"},
        {"a manifest above 64 KiB",
         [](DepthProject &, DepthOptions &, const std::string &m) {
             // 70000 characters exceed the limit of 65536 bytes. An extra line is harmless by
             // itself, as the reordered case shows, so the size alone causes this miss, and it is
             // reported as a missing manifest.
             put_text(m, file_text(m) + std::string(70000, '#') + "\n");
         },
         false, "Tessio-like depth cache: missing manifest; recomputing depth."},
        {"a view without a valid pixel",
         [](DepthProject &dp, DepthOptions &, const std::string &) {
             // Overwrites the final map of image 1 with one whose pixels are all invalid. The
             // manifest still matches, so the loader gets as far as counting pixels.
             DepthStore store(dp.ctx(), &dp.scene);
             DepthMap m = random_depth_map(1, 37, 23, 5);
             for (DepthPixel &p : m.pixels) p.valid = false;
             ASSERT_TRUE(store.begin_export(kFinalDepth));
             ASSERT_TRUE(write_depth_map(store, m, kFinalDepth));
             store.end_export(kFinalDepth);
         },
         false, "Tessio-like depth cache: view 1 has no valid depth pixels; recomputing depth."},
        {"a map of another size",
         [](DepthProject &dp, DepthOptions &, const std::string &) {
             DepthStore store(dp.ctx(), &dp.scene);
             ASSERT_TRUE(store.begin_export(kFinalDepth));
             // The map is 36 pixels wide where the photo has 37. The loader reports it as missing,
             // because the check for a stored map includes its size.
             ASSERT_TRUE(write_depth_map(store, random_depth_map(2, 36, 23, 6), kFinalDepth));
             store.end_export(kFinalDepth);
         },
         false, "Tessio-like depth cache: missing fdepth for view 2; recomputing depth."},
    };
    for (const LoaderCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Photos 2, 4 and 5 as images 0, 1 and 2: no image index is its photo id.
        DepthProject dp(5, {2, 4, 5});
        ASSERT_TRUE(dp.pr.ok);
        DepthOptions options;
        configure_depth_options(dp.ctx(), &options);
        DepthStore store(dp.ctx(), &dp.scene);
        std::vector<DepthMap> maps;
        // Both exports are open at the same time, each on its own database.
        ASSERT_TRUE(store.begin_export(kWorkingDepth));
        ASSERT_TRUE(store.begin_export(kFinalDepth));
        for (int k = 0; k < 3; ++k) {
            maps.push_back(random_depth_map(k, 37, 23, static_cast<uint32_t>(40 + k)));
            ASSERT_TRUE(write_depth_map(store, maps.back(), kWorkingDepth));
            ASSERT_TRUE(write_depth_map(store, maps.back(), kFinalDepth));
        }
        store.end_export(kWorkingDepth);
        store.end_export(kFinalDepth);
        ASSERT_TRUE(remove_depth_cache_manifest(dp.ctx()));
        ASSERT_TRUE(write_depth_cache_manifest(dp.ctx(), dp.scene, options));
        char folder[1024];
        depth_cache_folder(dp.ctx(), folder, sizeof folder);
        const std::string manifest = join_path(folder, "manifest.txt");
        ASSERT_TRUE(std::filesystem::exists(manifest));

        // Each change closes the connections it opened, so the files read next are complete.
        c.change(dp, options, manifest);
        // Taken after the change and before the load, so that a difference can come only from the
        // loader.
        const std::string depth_bytes = file_text(dp.pr.dat_path(VEXA_DAT_DEPTH));
        const std::string fdepth_bytes = file_text(dp.pr.dat_path(VEXA_DAT_FDEPTH));
        const std::string manifest_bytes = file_text(manifest);

        DepthWorkspace ws;
        testing::internal::CaptureStderr();
        const bool hit = load_cached_depth_workspace(dp.ctx(), dp.scene, options, &ws);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(hit, c.hit);
        std::string expected = c.line;
        // The digest depends on the project, which did not exist when the table was built. It is
        // computed after the change, because the loader requires the line of the scene as it is
        // now.
        if (expected == "scene line")
            expected = "Tessio-like depth cache: manifest option mismatch (" +
                       scene_digest_line(depth_cache_scene_digest(dp.ctx(), dp.scene)) + "); recomputing depth.";
        // These two lines open the log in each case, misses included, because the database is
        // opened before the manifest is looked at.
        const std::string audit = "Tessio-like fusion-only depth DB audit: opening fdepth database\n"
                                  "Tessio-like fusion-only depth DB audit: begin_import=1\n";
        EXPECT_EQ(log.substr(0, audit.size()), audit);
        // Finds the start of the last line. The search begins at size - 2 to pass over the final
        // newline: in "a\nb\n" it finds index 1, and the text from 2 on is "b\n". With a single
        // line rfind gives npos, and npos + 1 wraps to 0.
        const size_t last = log.rfind('\n', log.size() - 2);
        EXPECT_EQ(log.substr(last + 1), expected + "\n") << log;
        // Nothing of the cache changes, hit or miss.
        EXPECT_EQ(file_text(dp.pr.dat_path(VEXA_DAT_DEPTH)), depth_bytes);
        EXPECT_EQ(file_text(dp.pr.dat_path(VEXA_DAT_FDEPTH)), fdepth_bytes);
        EXPECT_EQ(file_text(manifest), manifest_bytes);
        EXPECT_EQ(dp.ctx()->dat_db[VEXA_DAT_FDEPTH], nullptr);  // the import ended
        // After a miss the workspace may be half filled, so the checks below apply to hits.
        if (!hit) continue;
        ASSERT_EQ(ws.views.size(), 3u);
        EXPECT_EQ(ws.options.sample_step, 4);
        // Opened before the load, so the loader finds the import already held and must not end it.
        ASSERT_TRUE(store.begin_import(kFinalDepth));
        // Through the run's store an import it holds stays open.
        testing::internal::CaptureStderr();
        EXPECT_TRUE(load_cached_depth_workspace(store, dp.scene, options, &ws));
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(store.import_open(kFinalDepth));
        EXPECT_NE(dp.ctx()->dat_db[VEXA_DAT_FDEPTH], nullptr);
        for (int k = 0; k < 3; ++k) {
            const WorkspaceView &v = ws.views[static_cast<size_t>(k)];
            // The photos are 2, 4 and 5, so views numbered 0 to 2 show that image indices are
            // kept, not photo ids.
            EXPECT_EQ(v.image_index, k);
            EXPECT_EQ(v.depth_id, k);
            EXPECT_EQ(v.width, 37);
            EXPECT_EQ(v.height, 23);
            // The range passes through float on its way back, so the expected value is narrowed
            // first.
            EXPECT_EQ(v.min_depth, static_cast<float>(maps[static_cast<size_t>(k)].min_depth));
            EXPECT_EQ(v.sparse_count, 0);
            DepthMap back;
            ASSERT_TRUE(read_depth_map(store, v.depth_id, &back, kFinalDepth));
            EXPECT_EQ(back.pixels[77].depth, maps[static_cast<size_t>(k)].pixels[77].depth);
        }
        store.end_import(kFinalDepth);
    }
}

TEST(DepthCache, ManifestIsRemovedAndRewritten)
{
    DepthProject dp(2, {1, 2});
    ASSERT_TRUE(dp.pr.ok);
    DepthOptions o;
    configure_depth_options(dp.ctx(), &o);
    ASSERT_TRUE(write_depth_cache_manifest(dp.ctx(), dp.scene, o));
    char folder[1024];
    depth_cache_folder(dp.ctx(), folder, sizeof folder);
    const std::string manifest = join_path(folder, "manifest.txt");
    std::string missing;
    EXPECT_EQ(check_depth_cache_manifest(manifest, depth_cache_required_lines(dp.ctx(), dp.scene, o), &missing),
              ManifestCheck::match);
    // The scene's neighbour lists are part of what the maps were made from.
    Scene other = dp.scene;
    // Changes a copy of the scene alone; the manifest on disk still describes the original.
    other.reference_views[0].neighbors.clear();
    EXPECT_EQ(check_depth_cache_manifest(manifest, depth_cache_required_lines(dp.ctx(), other, o), &missing),
              ManifestCheck::mismatch);
    // A search limited to position 0 tests for a prefix.
    EXPECT_EQ(missing.rfind("scene_digest=", 0), 0u);
    // The prefix "scene_digest=" has 13 characters and the digest 16.
    EXPECT_EQ(missing.size(), 13u + 16u);
    EXPECT_TRUE(remove_depth_cache_manifest(dp.ctx()));
    EXPECT_FALSE(std::filesystem::exists(manifest));
    // Removing a manifest that is already gone counts as success, so callers need not look first.
    EXPECT_TRUE(remove_depth_cache_manifest(dp.ctx()));
    // With no required lines nothing could mismatch, yet an absent file must still give missing
    // and not match.
    EXPECT_EQ(check_depth_cache_manifest(manifest, {}, &missing), ManifestCheck::missing);
}

}  // namespace
}  // namespace varelto::mvs::test
