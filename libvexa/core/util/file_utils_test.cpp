#include "vexa/util.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// A folder and file name with Latin, Greek and CJK letters (UTF-8).
const std::string kFolder = "Vermessung_\xC3\xBC\xCE\xB1_\xE6\xB8\xAC\xE9\x87\x8F";
const std::string kFile = "Luftbild_\xC3\xA9\xC3\xA0.qvb";

TEST(FileUtils, CreatesAndOpensNonAsciiPath)
{
    varelto::test::ScratchDir scratch;
    const std::string path = scratch.file(kFolder) + "/" + kFile;
    ASSERT_EQ(file_exists(scratch.file(kFolder).c_str()), 0);
    createdir(path.c_str());
    EXPECT_EQ(file_exists(scratch.file(kFolder).c_str()), 1);

    FILE *f = fopen_utf8(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs("survey", f);
    fclose(f);

    // The names on disk are exactly the UTF-8 bytes that were given.
    const fs::path on_disk = fs::path(scratch.path()) / fs::u8path(kFolder) / fs::u8path(kFile);
    ASSERT_TRUE(fs::is_regular_file(on_disk));
    EXPECT_EQ(fs::file_size(on_disk), 6u);
    EXPECT_EQ(file_exists(path.c_str()), 1);

    f = fopen_utf8(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char buf[16] = {};
    EXPECT_EQ(fread(buf, 1, sizeof buf, f), 6u);
    fclose(f);
    EXPECT_STREQ(buf, "survey");

    remove_file(path.c_str());
    EXPECT_EQ(file_exists(path.c_str()), 0);
}

TEST(FileUtils, CreatedirMakesOnlyTheMissingParent)
{
    varelto::test::ScratchDir scratch;
    const std::string base = scratch.path().string();
    fs::create_directory(base + "/existing");
    const std::string cwd_probe = "no_separator_here";

    struct Case {
        std::string path;
        std::string made;    // folder that exists afterwards ("" none)
        std::string absent;  // folder that must not exist afterwards ("" none)
    } cases[] = {
        {base + "/existing/file.qvb", base + "/existing", ""},  // nothing to do
        {base + "/new/file.qvb", base + "/new", ""},            // one level created
        {base + "/kind/", base + "/kind", ""},                  // a folder path creates the folder itself
        {base + "/a/b/file.qvb", "", base + "/a"},              // missing grandparent: silent failure
        {base + "/back\\slash\\file", "", base + "/back"},      // a backslash is no separator
        {cwd_probe, "", cwd_probe},                             // no folder at all
    };
    for (const auto &c : cases) {
        createdir(c.path.c_str());
        if (!c.made.empty()) {
            EXPECT_TRUE(fs::is_directory(c.made)) << c.path;
        }
        if (!c.absent.empty()) {
            EXPECT_FALSE(fs::exists(c.absent)) << c.path;
        }
    }
    EXPECT_FALSE(fs::exists(base + "/existing/file.qvb"));
    createdir(nullptr);
    createdir("");
}

TEST(FileUtils, ArgumentsAndModes)
{
    varelto::test::ScratchDir scratch;
    const std::string path = scratch.file("m.txt");
    EXPECT_EQ(fopen_utf8(nullptr, "rb"), nullptr);
    EXPECT_EQ(fopen_utf8(path.c_str(), nullptr), nullptr);
    EXPECT_EQ(fopen_utf8(path.c_str(), "rb"), nullptr);  // missing file

    const std::string mode31 = "w" + std::string(30, 'b');
    const std::string mode32 = mode31 + "b";
    EXPECT_EQ(fopen_utf8(path.c_str(), mode32.c_str()), nullptr);
    FILE *f = fopen_utf8(path.c_str(), mode31.c_str());
    ASSERT_NE(f, nullptr);
    fclose(f);

    EXPECT_EQ(file_exists(nullptr), 0);
    EXPECT_EQ(file_exists(scratch.path().string().c_str()), 1);  // folders count
    remove_file(nullptr);
    fs::create_directory(scratch.file("folder"));
    remove_file(scratch.file("folder").c_str());  // files only
    EXPECT_TRUE(fs::is_directory(scratch.file("folder")));
    remove_file(path.c_str());
    EXPECT_FALSE(fs::exists(path));
    remove_file(path.c_str());  // already gone: nothing happens
}

}  // namespace
