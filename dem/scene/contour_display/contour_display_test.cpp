// The contour lines in the scene: a 3 x 2 set written through the contour
// store, read into tile groups of line strips and checked against the
// points as the cipher-enabled sqlite3 shell reads them. The display reports
// to a progress dialog, so these run under an X server.

#include <osg/Geode>
#include <osg/Geometry>
#include <wx/progdlg.h>

#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scene/contour_display/contour_display.h"
#include "sqlite3_cipher/sqlite3_cipher.h"
#include "test_support.h"

namespace {

// A project folder whose contour data file holds a 3 x 2 set: tile (c, r)
// has c + 1 levels at heights 10 r + level, level l with l + 1 lines of
// l + 3 points (the last line of the top level closed).
class ContourProject {
public:
    // Writes the whole set in the store's order: begin, the block's header, each tile, end. Only
    // then is the block read back, and the 6 it must return is the 3 x 2 tiles. The lines
    // themselves stay in the file until a test loads them.
    ContourProject()
    {
        std::memset(&ctx_, 0, sizeof ctx_);
        vexa_init(&ctx_);
        std::snprintf(ctx_.path, sizeof ctx_.path, "%s", dir_.file("c.qva").c_str());
        ctx_.edition = 1;
        std::filesystem::create_directories(dir_.path() / "c");
        EXPECT_EQ(vexa_begin_export_contour(&ctx_), 1);
        contour_block_t header{3, 2, 0.0, 1.0, 0.0, 0.0, nullptr};
        EXPECT_EQ(vexa_export_contour_info(&ctx_, &header), 1);
        for (int r = 0; r < 2; ++r)
            for (int c = 0; c < 3; ++c) {
                contour_tile_t tile{};
                tile.col = c;
                tile.row = r;
                for (int l = 0; l <= c; ++l) {
                    // Tile (2, 1) gets levels at 10.1, 11.1 and 12.1. The odd tenth has no exact
                    // binary form, so the height is rounded when it becomes a vertex.
                    contour_level_t *level = contour_insert_level(&tile, 10.0 * r + l + 0.1);
                    for (int i = 0; i <= l; ++i) {
                        contour_item_t *item = contour_insert_item(level, 2);
                        // The coordinates carry more digits than a float can hold, so the
                        // comparison later also covers the narrowing to single precision. Level 0
                        // has three points per line, level 2 has five.
                        for (int k = 0; k < l + 3; ++k)
                            contour_insert_point(item, 300000.123456789 + 100 * c + k * 0.37 + i,
                                                 5100000.987654321 + 100 * r + k * k * 0.11);
                        // Repeats the first point at the end of one line per tile; for tile (2, 0)
                        // that is the third line of level 2, which then has six points.
                        if (l == c && i == l) contour_insert_point(item, item->x[0], item->y[0]);
                    }
                }
                EXPECT_EQ(vexa_export_contour_tile(&ctx_, &tile), 1);
                vexa_free_contour_tile(&tile);
            }
        vexa_end_export_contour(&ctx_);
        EXPECT_EQ(vexa_import_contour(&ctx_, &block_), 6);
    }
    // The block is freed while the context still exists, and the scratch folder goes last because
    // dir_ is the first member declared.
    ~ContourProject()
    {
        vexa_free_contour(&block_);
        vexa_final(&ctx_);
    }
    vexa_t *ctx() { return &ctx_; }
    contour_block_t *block() { return &block_; }
    std::string file()
    {
        char path[VEXA_DAT_PATH_MAX] = {0};
        vexa_get_dat_path(&ctx_, VEXA_DAT_CONTOUR, path);
        return path;
    }

private:
    varelto::test::ScratchDir dir_;
    vexa_t ctx_;
    contour_block_t block_{};
};

// The stored lines of tile (c, r) as the shell reads them: per level its
// height and per line its points, in the store's order.
struct ShellLine {
    std::vector<std::pair<double, double>> points;
};
struct ShellLevel {
    double height = 0;
    std::vector<ShellLine> lines;
};
// Two queries fill the result: the first gives each level its height and its number of lines, the
// second drops the points into the places made for them. The suffix is column before row, as in
// contour_level_2_1. Seventeen significant digits bring each double back unchanged.
std::vector<ShellLevel> shell_tile(const std::string &file, const std::string &key, int c, int r)
{
    const std::string suffix = std::to_string(c) + "_" + std::to_string(r);
    std::vector<ShellLevel> levels;
    std::istringstream heights(varelto::test::sqlite3_cipher_value(
        file, key, "select printf('%.17g', height), nitem from contour_level_" + suffix + " order by id;"));
    for (std::string row; std::getline(heights, row);) {
        ShellLevel l;
        int nitem = 0;
        EXPECT_EQ(std::sscanf(row.c_str(), "%lf|%d", &l.height, &nitem), 2) << row;
        // Making room for the declared number of lines keeps a line without points visible as an
        // empty entry.
        l.lines.resize(static_cast<size_t>(nitem));
        levels.push_back(l);
    }
    std::istringstream points(varelto::test::sqlite3_cipher_value(
        file, key,
        "select level, item, printf('%.17g', x), printf('%.17g', y) from contour_point_" + suffix +
            " order by level, item, point;"));
    for (std::string row; std::getline(points, row);) {
        int level = 0, item = 0;
        double x = 0, y = 0;
        EXPECT_EQ(std::sscanf(row.c_str(), "%d|%d|%lf|%lf", &level, &item, &x, &y), 4) << row;
        // Levels and items are numbered from 1 in the store. A row outside the declared range is
        // skipped, which keeps the index into levels and lines valid.
        if (level < 1 || level > static_cast<int>(levels.size())) continue;
        auto &lines = levels[static_cast<size_t>(level - 1)].lines;
        if (item < 1 || item > static_cast<int>(lines.size())) continue;
        lines[static_cast<size_t>(item - 1)].points.emplace_back(x, y);
    }
    return levels;
}

TEST(ContourDisplay, TileGroupsOfLineStripsAsStored)
{
    ContourProject p;
    osg::ref_ptr<osg::Group> group = new osg::Group;
    group->addChild(new osg::Group);  // left from before: replaced
    wxProgressDialog dlg("Contours", "Loading", 6);
    EXPECT_EQ(osg_import_contour(p.ctx(), p.block(), group, dlg), 1);
    ASSERT_EQ(group->getNumChildren(), 6u);
    // The length is given explicitly, so the key is taken with all its bytes even if one of them
    // is zero.
    const std::string key(p.ctx()->data_key, sizeof p.ctx()->data_key);
    int closed = 0;
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 3; ++c) {
            SCOPED_TRACE("tile " + std::to_string(c) + "," + std::to_string(r));
            // Children follow the row order of the import: tile (1, 1) is child 4.
            const auto *tile = group->getChild(static_cast<unsigned>(c + 3 * r))->asGroup();
            ASSERT_NE(tile, nullptr);
            const std::vector<ShellLevel> stored = shell_tile(p.file(), key, c, r);
            ASSERT_EQ(stored.size(), static_cast<size_t>(c + 1));
            ASSERT_EQ(tile->getNumChildren(), stored.size());
            for (size_t l = 0; l < stored.size(); ++l) {
                const auto *geode = dynamic_cast<const osg::Geode *>(tile->getChild(static_cast<unsigned>(l)));
                ASSERT_NE(geode, nullptr);
                ASSERT_EQ(geode->getNumDrawables(), stored[l].lines.size());
                for (size_t i = 0; i < stored[l].lines.size(); ++i) {
                    const auto &points = stored[l].lines[i].points;
                    const osg::Geometry *g = geode->getDrawable(static_cast<unsigned>(i))->asGeometry();
                    ASSERT_NE(g, nullptr);
                    const auto *v = dynamic_cast<const osg::Vec3Array *>(g->getVertexArray());
                    ASSERT_NE(v, nullptr);
                    // The sizes must agree before the points are compared, because the loop below
                    // indexes both by the same k.
                    ASSERT_EQ(v->size(), points.size());
                    ASSERT_EQ(g->getNumPrimitiveSets(), 1u);
                    const auto *strip = dynamic_cast<const osg::DrawArrays *>(g->getPrimitiveSet(0));
                    ASSERT_NE(strip, nullptr);
                    EXPECT_EQ(strip->getMode(), static_cast<GLenum>(GL_LINE_STRIP));
                    EXPECT_EQ(strip->getFirst(), 0);
                    EXPECT_EQ(strip->getCount(), static_cast<GLsizei>(points.size()));
                    for (size_t k = 0; k < points.size(); ++k) {
                        // Exact equality holds here: both sides start from the same stored double
                        // and are narrowed to float once.
                        EXPECT_EQ((*v)[k].x(), static_cast<float>(points[k].first));
                        EXPECT_EQ((*v)[k].y(), static_cast<float>(points[k].second));
                        EXPECT_EQ((*v)[k].z(), static_cast<float>(stored[l].height));
                    }
                    // Compared as stored doubles, so only a true repeat of the first point counts
                    // as closed.
                    if (points.front() == points.back()) ++closed;
                    const auto *colour = dynamic_cast<const osg::Vec4Array *>(g->getColorArray());
                    ASSERT_TRUE(colour && colour->size() == 1);
                    EXPECT_EQ((*colour)[0], osg::Vec4f(0, 1, 1, 1));
                    EXPECT_EQ(g->getColorArray()->getBinding(), osg::Array::BIND_OVERALL);
                    EXPECT_EQ(g->getNormalArray()->getBinding(), osg::Array::BIND_OVERALL);
                    EXPECT_EQ(g->getStateSet(), nullptr);
                }
            }
        }
    EXPECT_EQ(closed, 6);  // one closed line per tile

    // A second call keeps only its own groups.
    EXPECT_EQ(osg_import_contour(p.ctx(), p.block(), group, dlg), 1);
    // Without the emptying at the start there would be 12. The call also has to load the tiles
    // again, since the first one freed their lines.
    EXPECT_EQ(group->getNumChildren(), 6u);
}

TEST(ContourDisplay, UnopenableFileGivesEmptyTileGroups)
{
    ContourProject p;
    // The block was read in the constructor and still lists six tiles; only the data file is gone.
    // A folder under the same name cannot be opened as a database, nor can a new file be created
    // in its place.
    std::filesystem::remove(p.file());
    std::filesystem::create_directories(p.file());  // a folder in the file's place
    osg::ref_ptr<osg::Group> group = new osg::Group;
    wxProgressDialog dlg("Contours", "Loading", 6);
    EXPECT_EQ(osg_import_contour(p.ctx(), p.block(), group, dlg), 1);
    ASSERT_EQ(group->getNumChildren(), 6u);
    // The tile groups are still added, one per tile, but without any level in them.
    for (unsigned i = 0; i < 6; ++i) EXPECT_EQ(group->getChild(i)->asGroup()->getNumChildren(), 0u) << i;
}

}  // namespace
