/*
 * Runs WithChosenExtension over a table of paths and type indexes, covering both completed and
 * unchanged names.
 */
#include <gtest/gtest.h>

#include "dialogs/save_path.h"

namespace {

TEST(SavePath, ChosenTypeExtendsNamesWithoutExtension)
{
    // Holds two types, so indexes 2 and -1 in the table are out of range.
    const std::string dom = "(DOM File)*.tif|*.tif|(DOM File)*.jpg|*.jpg";
    struct Case {
        const char *path;
        int type;
        const char *want;
    } cases[] = {
        {"/d/ortho", 0, "/d/ortho.tif"},  {"/d/ortho", 1, "/d/ortho.jpg"}, {"/d/ortho.Tif", 1, "/d/ortho.Tif"},
        {"/d.x/ortho", 0, "/d.x/ortho.tif"}, {"/d/.ortho", 0, "/d/.ortho.tif"}, {"/d/ortho", 2, "/d/ortho"},
        {"/d/ortho", -1, "/d/ortho"},      {"", 0, ""},
    };
    for (const Case &c : cases) EXPECT_EQ(WithChosenExtension(c.path, dom, c.type), c.want) << c.path << " " << c.type;
    // "*.*" names no particular extension, so nothing is appended.
    EXPECT_EQ(WithChosenExtension("/d/a", "All|*.*", 0), "/d/a");
}

}  // namespace
