/*
 * Checks the log line, the path helpers, the folder and file writing and the plug-in report
 * through their public functions. The log and report tests capture the standard output and compare
 * its text, while the file test works in a scratch folder and reads the written bytes back. The
 * report test changes an environment variable and the registry's path list, which the whole
 * process shares, so it rebuilds the list once its scoped settings have ended.
 */
#include <gtest/gtest.h>
#include <osgDB/Registry>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dem.h"
#include "test_support.h"
#include "tiles3d/services/converter_paths.h"
#include "tiles3d/services/log_message.h"
#include "tiles3d/services/osg_plugin_info.h"

namespace tiles3d = varelto::tiles3d;
namespace fs = std::filesystem;

namespace {

// Binary mode and stream buffer iterators keep zeros and line ends as they are. A file that can't
// be opened gives an empty string.
std::string Tiles3dFileText(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// spdlog's default logger (the console on the standard output, level info):
// levels by number, the printf formatting and the cut at 1023 characters.
TEST(Tiles3dServices, LogMessageLevelsAndCut)
{
    testing::internal::CaptureStdout();
    // Levels 0 and 1 lie below the logger's info threshold and level 6 is dropped by log_message
    // itself, so five of the eight calls leave a line.
    tiles3d::log_message(0, "below %d", 0);
    tiles3d::log_message(1, "below %s", "1");
    tiles3d::log_message(2, "i%.1f", 2.0);
    tiles3d::log_message(3, "w");
    tiles3d::log_message(4, "e %s", "four");
    tiles3d::log_message(5, "c");
    tiles3d::log_message(6, "below 6");
    // Longer than the 1024-byte buffer of log_message, whose last byte holds the terminator, so
    // 1023 characters come out.
    const std::string long_text(1500, 'x');
    tiles3d::log_message(4, "%s", long_text.c_str());
    std::string out = testing::internal::GetCapturedStdout();
    // Each sequence is erased from its escape character through the next 'm'. The search goes on
    // at the same index because the following text has moved up to it.
    for (size_t at = out.find('\x1b'); at != std::string::npos; at = out.find('\x1b', at))
        out.erase(at, out.find('m', at) - at + 1);  // colours, when the console is a terminal
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    const char *expected[][2] = {{"info", "i2.0"}, {"warning", "w"}, {"error", "e four"}, {"critical", "c"}};
    ASSERT_EQ(lines.size(), 5u) << out;
    for (size_t i = 0; i < 4; ++i) {
        // "[date time.ms] [logger] [level] text", the logger's name empty
        const std::string tail = std::string("[") + expected[i][0] + "] " + expected[i][1];
        EXPECT_EQ(lines[i].compare(0, 1, "["), 0) << lines[i];
        // A line shorter than the tail would wrap the unsigned subtraction below and make substr
        // throw.
        ASSERT_GE(lines[i].size(), tail.size());
        EXPECT_EQ(lines[i].substr(lines[i].size() - tail.size()), tail) << lines[i];
    }
    const std::string cut = "[error] " + std::string(1023, 'x');
    ASSERT_GE(lines[4].size(), cut.size());
    EXPECT_EQ(lines[4].substr(lines[4].size() - cut.size()), cut);
    // Counted from the end, cut.size() characters back stands the '[' of the level, before it a
    // space, and before that the bracket closing the preceding field.
    EXPECT_EQ(lines[4][lines[4].size() - cut.size() - 2], ']');  // not one character more
}

TEST(Tiles3dServices, PathHelpers)
{
    // A plain network path lacks the question mark and passes unchanged, while a path that is
    // nothing but the prefix leaves an empty string.
    const struct {
        const char *path, *stripped;
    } strips[] = {{"\\\\?\\UNC\\server\\share\\a.osgb", "\\\\server\\share\\a.osgb"},
                  {"\\\\?\\D:\\x", "D:\\x"},
                  {"/data/model/Tile_+000.osgb", "/data/model/Tile_+000.osgb"},
                  {"\\\\server\\share", "\\\\server\\share"},
                  {"\\\\?\\", ""},
                  {"", ""}};
    for (const auto &c : strips) EXPECT_EQ(tiles3d::strip_long_path_prefix(c.path), c.stripped) << c.path;
    EXPECT_EQ(tiles3d::strip_long_path_prefix(nullptr), "");

    // The last separator of either kind decides: "a/b\c" splits into "a/b" and "c". A trailing
    // separator leaves an empty name, and "/c" has the same empty folder as a bare name.
    const struct {
        const char *path, *name, *folder;
    } splits[] = {{"/a/b/c.osgb", "c.osgb", "/a/b"},
                  {"a\\b\\c.osgb", "c.osgb", "a\\b"},
                  {"a/b\\c", "c", "a/b"},
                  {"a\\b/c", "c", "a\\b"},
                  {"c.osgb", "c.osgb", ""},
                  {"/c", "c", ""},
                  {"a/", "", "a"},
                  {"", "", ""}};
    for (const auto &c : splits) {
        EXPECT_EQ(tiles3d::file_name_of(c.path), c.name) << c.path;
        EXPECT_EQ(tiles3d::folder_of(c.path), c.folder) << c.path;
    }
    // A child found beside a bare file name is looked up as "/" + its name.
    EXPECT_EQ(tiles3d::folder_of("root.osgb") + "/" + tiles3d::file_name_of("Tile_L1.osgb"), "/Tile_L1.osgb");
}

// The steps build on each other: the folder "a" and the file "plain" made early on are the
// obstacles that later calls must fail on.
TEST(Tiles3dServices, MkdirsAndWriteFile)
{
    varelto::test::ScratchDir dir;
    const fs::path root = dir.path();
    EXPECT_FALSE(mkdirs(nullptr));
    EXPECT_FALSE(mkdirs(""));
    EXPECT_TRUE(mkdirs((root / "a/b/c").c_str()));
    EXPECT_TRUE(fs::is_directory(root / "a/b/c"));
    EXPECT_TRUE(mkdirs((root / "a/b/c").c_str()));  // an existing folder is no error
    // The blank and the non-ASCII letters go in as UTF-8, which mkdirs decodes with u8path.
    EXPECT_TRUE(mkdirs((root / "ü ß/tile").c_str()));
    EXPECT_TRUE(fs::is_directory(root / "ü ß/tile"));
    ASSERT_TRUE(write_file((root / "plain").c_str(), "x", 1));
    EXPECT_FALSE(mkdirs((root / "plain").c_str()));      // a file is in the way
    // Here the file stands in the middle of the path instead of at its end.
    EXPECT_FALSE(mkdirs((root / "plain/sub").c_str()));

    // Length 0 creates the folders and an empty file; null data of length 0 too.
    const fs::path empty = root / "x/y/empty.b3dm";
    ASSERT_TRUE(write_file(empty.c_str(), "", 0));
    EXPECT_TRUE(fs::is_regular_file(empty));
    EXPECT_EQ(fs::file_size(empty), 0u);
    EXPECT_TRUE(write_file((root / "z/null.bin").c_str(), nullptr, 0));
    EXPECT_TRUE(fs::is_regular_file(root / "z/null.bin"));

    // Bytes as given (zeros included), the old content replaced.
    const fs::path file = root / "x/tile.b3dm";
    const char first[] = "b3dm\0\x01\x02 first and longer";
    // sizeof counts the literal's own terminator, so 1 is taken off; the zero after "b3dm" stays
    // part of the data.
    ASSERT_TRUE(write_file(file.c_str(), first, sizeof first - 1));
    EXPECT_EQ(Tiles3dFileText(file), std::string(first, sizeof first - 1));
    // Shorter than the first content, so bytes left over from it would show in the comparison.
    ASSERT_TRUE(write_file(file.c_str(), "ab\0c", 4));
    EXPECT_EQ(Tiles3dFileText(file), std::string("ab\0c", 4));

    EXPECT_FALSE(write_file(nullptr, "a", 1));
    EXPECT_FALSE(write_file("", "a", 1));
    // Refused before the file is opened, which is why no empty file may be left behind.
    EXPECT_FALSE(write_file((root / "n.bin").c_str(), nullptr, 1));
    EXPECT_FALSE(fs::exists(root / "n.bin"));
    EXPECT_FALSE(write_file((root / "plain/under_a_file.bin").c_str(), "a", 1));  // parent is a file
    EXPECT_FALSE(write_file((root / "a").c_str(), "a", 1));                       // a folder is there
}

// The report with and without OSG_LIBRARY_PATH: its lines in order, each
// search path of the registry with its index.
TEST(Tiles3dServices, PluginReport)
{
    osgDB::Registry *registry = osgDB::Registry::instance();
    {
        varelto::test::ScopedEnv unset("OSG_LIBRARY_PATH", nullptr);
        // The registry keeps the list it has built, so it must read the changed environment again
        // before the report is taken.
        registry->initLibraryFilePathList();
        testing::internal::CaptureStdout();
        tiles3d::print_osg_plugin_info();
        const std::string out = testing::internal::GetCapturedStdout();
        std::string expected = "\n=== OpenSceneGraph Plugin Loading Information ===\n"
                               "OSG_LIBRARY_PATH env variable: NOT SET\n";
        // Builds the expected text from the registry's own lists, so the comparison holds whatever
        // paths the machine has.
        auto list = [&](const char *title, const osgDB::FilePathList &paths) {
            expected += std::string(title) + " (" + std::to_string(paths.size()) + " paths):\n";
            size_t i = 0;
            for (const std::string &p : paths) expected += "  [" + std::to_string(i++) + "] " + p + "\n";
        };
        list("OSG Library Search Paths", registry->getLibraryFilePathList());
        list("OSG Data File Search Paths", registry->getDataFilePathList());
        expected += "=== End of OSG Plugin Information ===\n\n";
        EXPECT_EQ(out, expected);
        EXPECT_FALSE(registry->getLibraryFilePathList().empty());  // the library's own plug-in folder at least
    }
    {
        varelto::test::ScratchDir dir;
        // The colon separates list entries on POSIX systems, and the two folders must appear as
        // entries 0 and 1, in this order.
        const std::string paths = dir.file("plugins") + ":" + dir.file("more");
        varelto::test::ScopedEnv set("OSG_LIBRARY_PATH", paths.c_str());
        registry->initLibraryFilePathList();
        testing::internal::CaptureStdout();
        tiles3d::print_osg_plugin_info();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("OSG_LIBRARY_PATH env variable: " + paths + "\n"), std::string::npos) << out;
        EXPECT_NE(out.find("  [0] " + dir.file("plugins") + "\n"), std::string::npos) << out;
        EXPECT_NE(out.find("  [1] " + dir.file("more") + "\n"), std::string::npos) << out;
    }
    registry->initLibraryFilePathList();  // back to the environment's list

    // Each caller prints it the first time only.
    testing::internal::CaptureStdout();
    // Two rounds with both callers make four requests, and the second round finds both flags set.
    // The flags are never reset, so an earlier use of either caller in the same process would
    // lower the count of 2 expected below.
    for (int i = 0; i < 2; ++i) {
        tiles3d::print_osg_plugin_info_once(tiles3d::PluginReportCaller::tree_builder);
        tiles3d::print_osg_plugin_info_once(tiles3d::PluginReportCaller::tile_model_builder);
    }
    const std::string twice = testing::internal::GetCapturedStdout();
    size_t reports = 0;
    // Each report has one closing line, so counting these counts the reports. Starting at + 1
    // steps past the last hit.
    for (size_t at = twice.find("=== End of OSG"); at != std::string::npos; at = twice.find("=== End of OSG", at + 1))
        ++reports;
    EXPECT_EQ(reports, 2u);
}
