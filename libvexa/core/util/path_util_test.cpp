/*
 * Checks the path helpers against literal results, then runs folder creation on a real scratch
 * directory. The splitting table sends each path through parent_folder, file_name and file_stem
 * together, so the three must agree on where the last '/' lies. The joining and extension cases
 * are pure text and need no files to exist.
 */
#include "path_util.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

TEST(PathUtil, Splitting)
{
    struct Case {
        std::string path, parent, name, stem;
    } cases[] = {
        {"/w/site.b.qva", "/w", "site.b.qva", "site.b"},
        {"/w/site", "/w", "site", "site"},
        {"/site.qva", "/", "site.qva", "site"},
        {"site.qva", "", "site.qva", "site"},
        {"/w/feat/", "/w/feat", "", ""},
        {"/w.d/noext", "/w.d", "noext", "noext"},
        {"", "", "", ""},
    };
    // The path is streamed into each check because the failing row of the table could not be told
    // otherwise.
    for (const auto &c : cases) {
        EXPECT_EQ(varelto::parent_folder(c.path), c.parent) << c.path;
        EXPECT_EQ(varelto::file_name(c.path), c.name) << c.path;
        EXPECT_EQ(varelto::file_stem(c.path), c.stem) << c.path;
    }
    EXPECT_EQ(varelto::file_name_any_separator("D:\\fly\\IMG_1.JPG"), "IMG_1.JPG");
    // With both separators present the later one decides: here it is the '/', in the next case the
    // backslash.
    EXPECT_EQ(varelto::file_name_any_separator("/w/a\\b/IMG_1.JPG"), "IMG_1.JPG");
    EXPECT_EQ(varelto::file_name_any_separator("/w/fly\\IMG_1.JPG"), "IMG_1.JPG");
    EXPECT_EQ(varelto::file_name_any_separator("IMG_1.JPG"), "IMG_1.JPG");
}

TEST(PathUtil, JoiningAndExtensions)
{
    EXPECT_EQ(varelto::path_join("/w/site.b", "feat.qvb"), "/w/site.b/feat.qvb");
    EXPECT_EQ(varelto::path_join("/w/site.b/", "feat"), "/w/site.b/feat");
    EXPECT_EQ(varelto::path_join("", "feat.qvb"), "feat.qvb");
    // The root already ends with '/', so a second one would give "//x".
    EXPECT_EQ(varelto::path_join("/", "x"), "/x");

    EXPECT_EQ(varelto::replace_extension("/w/site.b.qva", ".log"), "/w/site.b.log");
    EXPECT_EQ(varelto::replace_extension("/w/site", ".log"), "/w/site.log");
    EXPECT_EQ(varelto::replace_extension("/w.d/site", ".log"), "/w.d/site.log");  // a dot in a folder is no extension
    EXPECT_EQ(varelto::replace_extension("/w/site.qva", ""), "/w/site");
}

TEST(PathUtil, CreateParentFolder)
{
    varelto::test::ScratchDir scratch;
    const std::string base = scratch.path().string();
    EXPECT_TRUE(varelto::create_parent_folder(base + "/p/file.qvb"));
    EXPECT_TRUE(std::filesystem::is_directory(base + "/p"));
    EXPECT_TRUE(varelto::create_parent_folder(base + "/p/file.qvb"));  // already there
    // The parent is base/x/y, and mkdir cannot make y while x is missing; the next check shows
    // that x was not created on the way.
    EXPECT_FALSE(varelto::create_parent_folder(base + "/x/y/file.qvb"));
    EXPECT_FALSE(std::filesystem::exists(base + "/x"));
    EXPECT_TRUE(varelto::create_parent_folder("file.qvb"));  // names no folder
}

}  // namespace
