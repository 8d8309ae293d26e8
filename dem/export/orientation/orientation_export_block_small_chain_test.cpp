// The orientation exports of block-small after the chain's adjustment,
// judged against the stored orientation, the true cameras and independent
// readers: xmllint and Python's XML parser on the BlocksExchange document,
// GDAL on the undistorted images.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "chain.h"
#include "core/testing/store_fixture.h"
#include "dem.h"
#include "export/orientation/orientation_records.h"
#include "testing/orientation_judges.h"
#include "truth/truth.h"
#include "vexa/geometry.h"
#include "vexa/store.h"

namespace varelto::dem {
namespace {

namespace chain = varelto::test::chain;
namespace truth = varelto::truth;
namespace fs = std::filesystem;
using test::blocks_exchange_summary;
using test::run_tool;
using test::shell_quote;
using test::summary_records;
using test::xmllint_check;

// The rotation angle (degrees) between two rotations, A^T B, from its
// sine and cosine so that small angles keep their digits.
double rotation_angle_deg(const double *A, const double *B)
{
    // C = A^T B: the sum runs over the rows k of both matrices, taking column i of A and column j
    // of B. Equal rotations give the identity.
    double C[9] = {};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) C[3 * i + j] += A[3 * k + i] * B[3 * k + j];
    // For a turn by t the differences of opposite elements form a vector of length 2 sin t, and
    // the trace is 1 + 2 cos t. Near zero the cosine alone is useless: at 1e-9 radians it rounds
    // to 1 in a double, while the sine still holds the angle.
    const double s = 0.5 * std::sqrt(std::pow(C[7] - C[5], 2) + std::pow(C[2] - C[6], 2) + std::pow(C[3] - C[1], 2));
    const double c = 0.5 * (C[0] + C[4] + C[8] - 1);
    return std::atan2(s, c) * 180 / M_PI;
}

// Lines come without their newline, so a blank last line appears as an empty string. A file that
// cannot be opened gives an empty list, which the size checks of the callers catch.
std::vector<std::string> chain_file_lines(const std::string &file)
{
    std::ifstream in(file);
    std::vector<std::string> out;
    std::string l;
    while (std::getline(in, l)) out.push_back(l);
    return out;
}

// A scratch copy of the oriented chain step together with the true block. The tests change camera
// names and calibration, so they work on the copy. load() must succeed before anything else is
// used.
struct OrientedProject {
    varelto::test::ScratchDir scratch;
    varelto::test::Context context;
    // Taken from context, which therefore has to be declared first.
    vexa_t *ctx = context.get();
    truth::Block block;
    std::map<int, size_t> truth_of;  // photo id -> image of the block
    bool load()
    {
        std::string error;
        if (!truth::load_block(varelto::test::shared_data_dir() / "block-small", block, error)) return false;
        if (!chain::copy_step(chain::kOriented, scratch.path() / "p")) return false;
        const std::string project = (scratch.path() / "p" / "local.qva").string();
        if (vexa_import(ctx, project.c_str(), 0) <= 0) return false;
        // Reads the tie points separately when the project import has not already brought them in.
        if (ctx->nwpt == 0) vexa_import_wpt(ctx);
        // Photos and true images are matched by file name alone, since the copied project lies in
        // another folder.
        for (int i = 0; i < ctx->npht; ++i)
            for (size_t k = 0; k < block.images.size(); ++k)
                if (name_after_last_slash(ctx->pht[i].path) == block.images[k].name) truth_of[ctx->pht[i].id] = k;
        // Every photo of the data set's images.txt, each matched to its image.
        const int photos = int(block.images.size());
        // The map has one entry per matched photo id, so equal counts mean that no photo was left
        // without its true image.
        return ctx->npht == photos && int(truth_of.size()) == photos && ctx->nwpt > 0;
    }
    // The folder "out" is not made here; each test creates it before its first export.
    std::string out(const std::string &name) const { return (scratch.path() / "out" / name).string(); }
};

TEST(OrientationExportChain, BlocksExchangeAgainstTheStoredAndTheTrueCameras)
{
    VARELTO_REQUIRE_CHAIN_STEP(chain::kOriented);
    OrientedProject p;
    ASSERT_TRUE(p.load());
    fs::create_directories(p.scratch.path() / "out");
    ASSERT_EQ(p.ctx->ncam, 1);
    // The first round keeps the stored camera name. The second puts markup characters into it, to
    // show that the name comes back unchanged through escaping and parsing.
    for (const char *name : {"", "A&B <1>"}) {
        SCOPED_TRACE(name);
        if (*name) std::snprintf(p.ctx->cam[0].name, sizeof p.ctx->cam[0].name, "%s", name);
        const std::string xml = p.out("block.xml");
        ASSERT_EQ(vexa_export_blocks_exchange(p.ctx, xml.c_str()), 1);
        const auto lint = xmllint_check(xml);
        // Empty output is required as well as success, so that a mere warning also fails.
        EXPECT_TRUE(lint.ok && lint.out.empty()) << lint.out;
        const auto read = blocks_exchange_summary(xml, p.scratch.path().string());
        ASSERT_TRUE(read.ok) << read.out;
        const auto groups = summary_records(read.out, "group");
        ASSERT_EQ(groups.size(), 1u);
        EXPECT_EQ(groups[0][8], p.ctx->cam[0].name);
        const auto photos = summary_records(read.out, "photo");
        ASSERT_EQ(photos.size(), size_t(p.ctx->npht));
        double worst_centre = 0, worst_m = 0, worst_angle = 0;
        for (const auto &row : photos) {
            // Columns of a photo record as used here: 1 is the id, 2 to 4 the centre, 5 to 13 the
            // rotation row by row.
            const int id = std::stoi(row[1]);
            const pht_t *ph = vexa_get_pht(p.ctx, id);
            ASSERT_TRUE(ph && ph->scale);
            const double stored[3] = {ph->ori.xs, ph->ori.ys, ph->ori.zs};
            for (int k = 0; k < 3; ++k) worst_centre = std::max(worst_centre, std::fabs(std::stod(row[2 + k]) - stored[k]));
            double R[9], M[9], Rtrue[9];
            direction_cos(ph->ori.phi, ph->ori.omega, ph->ori.kapa, R);
            for (int k = 0; k < 9; ++k) M[k] = std::stod(row[5 + k]);
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j)
                    worst_m = std::max(worst_m, std::fabs(M[3 * i + j] - (i == 0 ? 1 : -1) * R[3 * j + i]));
            // A convention slip (transpose, sign) shows as degrees here.
            const truth::Image &t = p.block.images[p.truth_of.at(id)];
            direction_cos(t.phi, t.omega, t.kapa, Rtrue);
            const double exported = rotation_angle_deg(M, t.R.data());
            // The same angular error computed from the stored angles, without the exported matrix.
            // The fixed axis flip and the transpose cancel between two matrices of one convention,
            // so both ways must give the same angle however good the adjustment was.
            const double engine = rotation_angle_deg(R, Rtrue);
            worst_angle = std::max(worst_angle, std::fabs(exported - engine));
            EXPECT_LT(exported, 1.0) << id;
        }
        // Half a unit of the fourth decimal, the most that rounding to "%.4f" can move a
        // coordinate.
        EXPECT_LE(worst_centre, 5e-5);
        // The matrix is printed with 16 decimals, so only rounding near the precision of a double
        // is allowed.
        EXPECT_LE(worst_m, 1e-15);
        EXPECT_LE(worst_angle, 1e-9);

        size_t want_ties = 0;
        for (int i = 0; i < p.ctx->nwpt; ++i) want_ties += exported_tie_point(p.ctx->wpt[i]) ? 1 : 0;
        const auto ties = summary_records(read.out, "tie");
        EXPECT_EQ(ties.size(), want_ties);
        EXPECT_GT(ties.size(), 100u);
        size_t t = 0;
        // Tie points are written in store order, so t advances only past those that are exported
        // and both lists stay in step.
        for (int i = 0; i < p.ctx->nwpt && t < ties.size(); ++i) {
            const wpt_t &w = p.ctx->wpt[i];
            if (!exported_tie_point(w)) continue;
            const auto &row = ties[t++];
            EXPECT_NEAR(std::stod(row[1]), w.x, 5e-5);
            EXPECT_NEAR(std::stod(row[3]), w.z, 5e-5);
            EXPECT_EQ(std::stoi(row[4]), w.nxpt);
            EXPECT_GE(std::stoi(row[4]), 3);
        }
    }
}

TEST(OrientationExportChain, BundleLinesAreTheStoredPosesInDegrees)
{
    VARELTO_REQUIRE_CHAIN_STEP(chain::kOriented);
    OrientedProject p;
    ASSERT_TRUE(p.load());
    fs::create_directories(p.scratch.path() / "out");
    const std::string out = p.out("bundle.txt");
    ASSERT_EQ(vexa_export_bundle(p.ctx, out.c_str()), 1);
    const auto lines = chain_file_lines(out);
    const int n = p.ctx->npht;
    // Two header lines, one line per photo and the closing blank line.
    ASSERT_EQ(lines.size(), size_t(n) + 3);
    EXPECT_EQ(lines[0], "# Cameras (" + std::to_string(n) + ")");
    for (int i = 0; i < n; ++i) {
        const pht_t &ph = p.ctx->pht[i];
        char name[260];
        double v[6];
        // The width 259 leaves room for the terminating zero in name. "%s" stops at white space,
        // so this reading relies on the photo file names having none.
        ASSERT_EQ(std::sscanf(lines[2 + i].c_str(), "%259s %lf %lf %lf %lf %lf %lf", name, v, v + 1, v + 2, v + 3,
                              v + 4, v + 5),
                  7);
        EXPECT_EQ(name, name_after_last_slash(ph.path));
        EXPECT_NEAR(v[0], ph.ori.xs, 5e-7);
        // A little wider than the rounding of six decimals, which is at most 5e-7.
        EXPECT_NEAR(v[3], ph.ori.phi * 180 / M_PI, 1e-6);
        EXPECT_NEAR(v[4], ph.ori.omega * 180 / M_PI, 1e-6);
        EXPECT_NEAR(v[5], ph.ori.kapa * 180 / M_PI, 1e-6);
    }
    EXPECT_EQ(lines[size_t(n) + 2], "");
}

TEST(OrientationExportChain, PatbSetWithItsImageCache)
{
    VARELTO_REQUIRE_CHAIN_STEP(chain::kOriented);
    OrientedProject p;
    ASSERT_TRUE(p.load());
    fs::create_directories(p.scratch.path() / "out");
    // A name that would climb out of the folder if it were used in a path as it stands. The checks
    // below want its slash replaced and nothing written one level up.
    std::snprintf(p.ctx->cam[0].name, sizeof p.ctx->cam[0].name, "../x");
    const std::string out = p.out("set");
    ASSERT_EQ(vexa_export_patb(p.ctx, out.c_str()), 1);
    EXPECT_TRUE(fs::exists(out + "..._x.sbacmr"));
    EXPECT_FALSE(fs::exists(p.scratch.path() / "x.sbacmr"));

    const fs::path undist = p.scratch.path() / "out" / "undist";
    auto image = [&](int id) { return undist / (std::to_string(id) + ".tif"); };
    const int n = p.ctx->npht;
    for (int i = 0; i < n; ++i) {
        const pht_t &ph = p.ctx->pht[i];
        // Read by GDAL and not by the project's own loader, so the file and its size are judged
        // independently.
        const auto info = run_tool("gdalinfo " + shell_quote(image(ph.id).string()));
        ASSERT_TRUE(info.ok) << info.out;
        char size[64];
        std::snprintf(size, sizeof size, "Size is %d, %d", ph.width, ph.height);
        EXPECT_NE(info.out.find(size), std::string::npos) << ph.id << info.out;
    }
    // Puts the times an hour back, and rewritten() takes anything younger than half an hour as
    // new. The wide gap makes the result independent of the file system's time resolution.
    auto age = [&] {
        for (int i = 0; i < n; ++i) {
            const fs::path f = image(p.ctx->pht[i].id);
            fs::last_write_time(f, fs::last_write_time(f) - std::chrono::hours(1));
        }
    };
    auto rewritten = [&](int id) {
        return fs::file_time_type::clock::now() - fs::last_write_time(image(id)) < std::chrono::minutes(30);
    };
    age();
    // Only the image missing on disk may be made again; the others must keep their old times.
    const int removed = p.ctx->pht[5].id;
    fs::remove(image(removed));
    ASSERT_EQ(vexa_export_patb(p.ctx, out.c_str()), 1);
    for (int i = 0; i < n; ++i) EXPECT_EQ(rewritten(p.ctx->pht[i].id), p.ctx->pht[i].id == removed) << i;
    // Needed a second time, because the image just restored would otherwise pass as rewritten
    // whether or not the new calibration had any effect.
    age();
    p.ctx->cam[0].calib.k1 += 1e-6;
    ASSERT_EQ(vexa_export_patb(p.ctx, out.c_str()), 1);
    for (int i = 0; i < n; ++i) EXPECT_TRUE(rewritten(p.ctx->pht[i].id)) << i;

    // Orientation rows: direction_cos of the stored angles.
    const auto ori = chain_file_lines(out + ".ori");
    // Three lines per photo: id, a zero and the centre, then the nine rotation elements split five
    // and four.
    ASSERT_EQ(ori.size(), 3 * size_t(n));
    for (int i = 0; i < n; ++i) {
        const pht_t &ph = p.ctx->pht[i];
        int id;
        double zero, c[3], e[9], R[9];
        ASSERT_EQ(std::sscanf(ori[3 * i].c_str(), "%d %lf %lf %lf %lf", &id, &zero, c, c + 1, c + 2), 5);
        EXPECT_EQ(id, ph.id);
        EXPECT_NEAR(c[2], ph.ori.zs, 5e-7);
        ASSERT_EQ(std::sscanf(ori[3 * i + 1].c_str(), "%lf %lf %lf %lf %lf", e, e + 1, e + 2, e + 3, e + 4), 5);
        ASSERT_EQ(std::sscanf(ori[3 * i + 2].c_str(), "%lf %lf %lf %lf", e + 5, e + 6, e + 7, e + 8), 4);
        direction_cos(ph.ori.phi, ph.ori.omega, ph.ori.kapa, R);
        for (int k = 0; k < 9; ++k) EXPECT_NEAR(e[k], R[k], 1e-12);
    }

    // Image coordinates: every photo's block ends in "-99", and each (x, y)
    // turned back into pixels is the stored observation.
    const auto im = chain_file_lines(out + ".im");
    // The pixel size goes from millimetres to micrometres, the unit of the image coordinates.
    const double px = p.ctx->cam[0].calib.px * 1000;
    ASSERT_GT(px, 0);
    // The state of the reading loop: null means that the next line must open a photo's block,
    // otherwise lines are observations of this photo until "-99" closes it.
    const pht_t *photo = nullptr;
    int blocks = 0;
    size_t rows = 0;
    double worst = 0;
    for (const std::string &line : im) {
        int id, zero;
        double a, b;
        if (line == "-99") {
            ASSERT_NE(photo, nullptr);
            photo = nullptr;
            ++blocks;
        } else if (!photo) {
            ASSERT_EQ(std::sscanf(line.c_str(), "%d %lf %d", &id, &a, &zero), 3) << line;
            photo = vexa_get_pht(p.ctx, id);
            ASSERT_NE(photo, nullptr);
            EXPECT_NEAR(a, focal_mm(p.ctx->cam[0]) * 1000, 5e-4);
        } else {
            ASSERT_EQ(std::sscanf(line.c_str(), "%d %lf %lf %d", &id, &a, &b, &zero), 4) << line;
            wpt_t *w = vexa_get_wpt(p.ctx, id);
            ASSERT_TRUE(w && exported_tie_point(*w));
            const xpt_t *o = vexa_get_xpt(w, photo->id);
            ASSERT_NE(o, nullptr);
            // Undoes x = (u - width / 2) * px and y = (height / 2 - v) * px; y points up in the
            // file and v down in the image, hence the changed sign.
            worst = std::max(worst, std::fabs(a / px + photo->width / 2.0 - o->u));
            worst = std::max(worst, std::fabs(photo->height / 2.0 - b / px - o->v));
            ++rows;
        }
    }
    // A photo still open here would mean that the last block lacks its "-99".
    EXPECT_EQ(photo, nullptr);
    EXPECT_EQ(blocks, n);
    EXPECT_GT(rows, 1000u);
    EXPECT_LE(worst, 1e-3);
}

}  // namespace
}  // namespace varelto::dem
