// The precision report of block-small after the chain's adjustment, judged
// by qpdf, poppler's tools, tidy and xmllint, with every figure computed
// again here: the adjustment counts read from the project database through
// the keyed SQLite, GSD and POS differences with Eigen, the block area with
// OpenCV's convex hull, the control and check rows from the data set's
// surveyed coordinates.
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <opencv2/imgproc.hpp>

#include <algorithm>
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
#include "core/store/project_key.h"
#include "core/testing/store_fixture.h"
#include "dem.h"
#include "report/figures/report_figures.h"
#include "sqlite3_cipher/sqlite3_cipher.h"
#include "testing/report_scene.h"
#include "truth/truth.h"
#include "vexa/geometry.h"
#include "vexa/store.h"

namespace varelto::dem {
namespace {

namespace chain = varelto::test::chain;
namespace truth = varelto::truth;
namespace fs = std::filesystem;
using test::pdf_pages;
using test::pdf_text;
using test::run_tool;
using test::shell_quote;

// An oriented project in a scratch folder, ready to report on. The order of the members matters:
// ctx is taken from context, which must be built first, and scratch is declared before context so
// that the context is destroyed while the folder's owner still exists.
struct ReportProject {
    varelto::test::ScratchDir scratch;
    varelto::test::Context context;
    vexa_t *ctx = context.get();
    std::string project;
    int photos = 0;  // the data set's
    bool load()
    {
        // The test works on a copy, so the report and any change to the project stay out of the
        // chain step's own output.
        if (!chain::copy_step(chain::kOriented, scratch.path() / "p")) return false;
        project = (scratch.path() / "p" / "local.qva").string();
        if (vexa_import(ctx, project.c_str(), 0) <= 0) return false;
        if (ctx->nwpt == 0) vexa_import_wpt(ctx);
        // Every photo of the data set's images.txt oriented.
        truth::Block block;
        std::string error;
        if (!truth::load_block(varelto::test::shared_data_dir() / "block-small", block, error)) return false;
        photos = int(block.images.size());
        // A project with fewer or more photos than the data set counts as not loaded; the figures
        // below average over all photos of the context and would otherwise describe another block.
        return ctx->npht == photos && ctx->nwpt > 0;
    }
};

// The text after `label` on the first line that holds it.
std::string after(const std::string &text, const std::string &label)
{
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const size_t at = line.find(label);
        if (at == std::string::npos) continue;
        std::string rest = line.substr(at + label.size());
        // Only leading blanks are cut. A label with nothing after it gives the same empty string
        // as a label that is missing, so a comparison with a real figure fails in both cases.
        const size_t b = rest.find_first_not_of(' ');
        return b == std::string::npos ? "" : rest.substr(b);
    }
    return "";
}

// The numbers of the first line that starts (after blanks) with `label`.
std::vector<double> row_numbers(const std::string &text, const std::string &label)
{
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Words of the line one space apart (the layout pads cells).
        std::istringstream words(line);
        std::string w;
        line.clear();
        while (words >> w) line += (line.empty() ? "" : " ") + w;
        // The blank after the label makes it match as whole words at the line's start: "GCP" takes
        // "GCP 12" but not "GCPs 12", and a line with the label alone is passed over.
        if (line.compare(0, label.size() + 1, label + " ") != 0) continue;
        if (line.find(label) == std::string::npos) continue;
        std::string rest = line.substr(line.find(label) + label.size());
        std::istringstream nums(rest);
        std::vector<double> out;
        std::string tok;
        while (nums >> tok) {
            char *end = nullptr;
            const double v = std::strtod(tok.c_str(), &end);
            // A word counts only when strtod uses all of it: "0.012" is kept, while "12cm" is
            // dropped whole. Callers check the size of the result, so a lost column shows up
            // there.
            if (end && *end == '\0') out.push_back(v);
        }
        return out;
    }
    return {};
}

// Expected figures are rounded through the same kind of format as the report's and compared as
// text, which avoids a tolerance: 0.01234 with "%.3f" becomes "0.012".
std::string fmt(const char *f, double v)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, f, v);
    return buf;
}

// With this product the third column is (-sin phi cos omega, -sin omega, cos phi cos omega) and
// the second row starts with cos omega sin kapa, cos omega cos kapa. The angle extraction in the
// POS check relies on exactly these entries.
Eigen::Matrix3d rotation(double phi, double omega, double kapa)
{
    // R = R_phi(Y) R_omega(X) R_kapa(Z), phi turning from Z towards X.
    return (Eigen::AngleAxisd(-phi, Eigen::Vector3d::UnitY()) * Eigen::AngleAxisd(omega, Eigen::Vector3d::UnitX()) *
            Eigen::AngleAxisd(kapa, Eigen::Vector3d::UnitZ()))
        .toRotationMatrix();
}

TEST(ReportChain, PdfAndHtmlFiguresAgainstAnIndependentComputation)
{
    VARELTO_REQUIRE_CHAIN_STEP(chain::kOriented);
    ReportProject p;
    ASSERT_TRUE(p.load());
    vexa_t *ctx = p.ctx;
    const std::string pdf = (p.scratch.path() / "report.pdf").string();
    ASSERT_EQ(vexa_export_report(ctx, pdf.c_str()), 1);
    ASSERT_EQ(vexa_generate_report(ctx), 1);

    // The document itself.
    const auto check = run_tool("qpdf --check " + shell_quote(pdf));
    EXPECT_TRUE(check.ok) << check.out;
    EXPECT_EQ(pdf_pages(pdf), 3);
    const auto images = run_tool("pdfimages -list " + shell_quote(pdf));
    int jpegs = 0, others = 0;
    {
        std::istringstream in(images.out);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream w(line);
            std::string page, num, type, width, height, color, comp, bpc, enc;
            // The table's header has the word "type" in the third column and the dashed rule is a
            // single word, so both drop out here. What is left is either the one expected preview
            // or an unexpected picture.
            if (!(w >> page >> num >> type >> width >> height >> color >> comp >> bpc >> enc) || type != "image") continue;
            (width == "600" && height == "600" && enc == "jpeg" ? jpegs : others)++;
        }
    }
    EXPECT_EQ(jpegs, 1) << images.out;
    EXPECT_EQ(others, 0) << images.out;
    const std::string text = pdf_text(pdf);

    // The adjustment counts as the project database holds them, read with
    // the cipher-enabled sqlite3 shell.
    const std::string sbares = varelto::test::sqlite3_cipher_value(p.project, varelto::project_key(),
                                                                   "select nw, nx, nctrl, rms from sbares;");
    int nw = 0, nx = 0, nctrl = 0;
    double rms = 0;
    char end = 0;
    // The trailing %c is there to fail: one clean row converts four values, while anything after
    // the rms, such as a second row, would be read into end and make it five.
    ASSERT_EQ(std::sscanf(sbares.c_str(), "%d|%d|%d|%lf%c", &nw, &nx, &nctrl, &rms, &end), 4) << sbares;
    EXPECT_EQ(after(text, "2d point"), std::to_string(nx));
    EXPECT_EQ(row_numbers(text, "3d point"), std::vector<double>{double(nw)});
    EXPECT_EQ(after(text, "rms"), fmt("%.3f", rms));
    EXPECT_EQ(after(text, "photo"), std::to_string(p.photos));
    // The data set's control and check points (gcp.ctrl).
    std::vector<truth::Control> control;
    std::string error;
    ASSERT_TRUE(truth::read_control(varelto::test::shared_data_dir() / "block-small" / "gcp.ctrl", control, error))
        << error;
    // Type 3 marks a check point in the control list; the count is compared further down with the
    // number of points behind the check RMSE.
    const int checks = int(std::count_if(control.begin(), control.end(), [](const auto &k) { return k.type == 3; }));
    EXPECT_EQ(row_numbers(text, "GCP"), std::vector<double>{double(control.size())});

    // GSD: the mean over the oriented photos of (Z - mean tie height) / f.
    double zsum = 0;
    int zn = 0;
    // Only tie points with coordinates enter the mean height; the others would pull it towards
    // whatever their z field holds.
    for (int i = 0; i < ctx->nwpt; ++i)
        if (ctx->wpt[i].coord) zsum += ctx->wpt[i].z, ++zn;
    double gsd = 0;
    std::vector<cv::Point2d> centres;
    for (int i = 0; i < ctx->npht; ++i) {
        const pht_t &ph = ctx->pht[i];
        const cam_t *cam = vexa_get_cam(ctx, ph.icam);
        ASSERT_NE(cam, nullptr);
        // Each term is divided by the photo count at once, so the sum is already the mean. With a
        // height of 400 above the ties and a focal length of 4000 pixels, a photo contributes 0.1,
        // printed as 10.0 after the factor 100.
        gsd += (ph.ori.zs - zsum / zn) / ((cam->nominal.fx + cam->nominal.fy) / 2) / ctx->npht;
        // Centres are taken relative to the first photo before they become single precision for
        // the hull. A float near 5,000,000 moves in steps of 0.5, which would distort the area;
        // the shift leaves the area itself unchanged.
        centres.push_back({ph.ori.xs - ctx->pht[0].ori.xs, ph.ori.ys - ctx->pht[0].ori.ys});
    }
    EXPECT_EQ(after(text, "GSD"), fmt("%.1f", gsd * 100));

    // The area: OpenCV's convex hull of the oriented centres.
    std::vector<cv::Point2f> pts(centres.begin(), centres.end()), hull;
    cv::convexHull(pts, hull);
    const double area = cv::contourArea(hull);
    const std::string area_text = after(text, "Area");
    const double printed = std::atof(area_text.c_str()) * (area_text.find("km") != std::string::npos ? 1e6 : 1);
    // The tolerance follows the printed rounding: above 100000 it is 5000, half of 0.01 square
    // kilometres. An area of 123456 printed as 0.12 km comes back as 120000, off by 3456.
    EXPECT_NEAR(printed, area, area > 100000 ? 5e3 : 1.0) << area_text;
    ReportFigures figures;
    ASSERT_TRUE(compute_report_figures(ctx, false, figures));
    EXPECT_NEAR(figures.area, area, 1.0);

    // POS rows: the POS moved by the stored alignment, against the
    // adjusted poses.
    ASSERT_NE(ctx->poscfg.usepos, 0);
    const exori_t &T = ctx->ext_align;
    const Eigen::Matrix3d RT = rotation(T.phi, T.omega, T.kapa);
    double Rcheck[9];
    direction_cos(T.phi, T.omega, T.kapa, Rcheck);
    // Compares the local rotation with the engine's, row by row (k = 5 is row 1, column 2), before
    // it is used. A difference in convention then stops here and does not appear as wrong POS
    // figures.
    for (int k = 0; k < 9; ++k) ASSERT_NEAR(RT(k / 3, k % 3), Rcheck[k], 1e-12) << "rotation convention";
    std::array<double, 8> mx{}, mn{}, ss{};
    int n = 0;
    for (int i = 0; i < ctx->npht; ++i) {
        const pht_t &ph = ctx->pht[i];
        // A photo takes part only with a nonzero scale and with both plane POS coordinates away
        // from zero. The same count n later divides the squared sums.
        if (std::fabs(ph.pos.xs) <= 1e-10 || std::fabs(ph.pos.ys) <= 1e-10 || !ph.scale) continue;
        const Eigen::Vector3d c = RT * Eigen::Vector3d(ph.pos.xs, ph.pos.ys, ph.pos.zs) + Eigen::Vector3d(T.xs, T.ys, T.zs);
        // The alignment turns the attitude as well as the position, so it is multiplied from the
        // left onto the photo's own POS rotation.
        const Eigen::Matrix3d R = RT * rotation(ph.pos.phi, ph.pos.omega, ph.pos.kapa);
        // phi = atan2(-a3, c3), omega = asin(-b3), kapa = atan2(b1, b2)
        const double phi = std::atan2(-R(0, 2), R(2, 2)), omega = std::asin(-R(1, 2)), kapa = std::atan2(R(1, 0), R(1, 1));
        double dk = kapa - ph.ori.kapa;
        // Kapa can lie on either side of the half turn: 179 against -179 degrees differs by 358,
        // which becomes -2 here and counts as 2.
        if (dk < -M_PI) dk += 2 * M_PI;
        if (dk > M_PI) dk -= 2 * M_PI;
        const double dx = std::fabs(c.x() - ph.ori.xs), dy = std::fabs(c.y() - ph.ori.ys), dz = std::fabs(c.z() - ph.ori.zs);
        const double dp = std::fabs(phi - ph.ori.phi) * 180 / M_PI, dom = std::fabs(omega - ph.ori.omega) * 180 / M_PI,
                     dka = std::fabs(dk) * 180 / M_PI;
        // Slots 3 and 7 hold the lengths of the position and angle differences per photo. Their
        // maximum must be taken over these lengths, since the largest x, y and z differences may
        // come from different photos.
        const std::array<double, 8> v = {dx, dy, dz, std::sqrt(dx * dx + dy * dy + dz * dz), dp, dom, dka,
                                         std::sqrt(dp * dp + dom * dom + dka * dka)};
        for (int k = 0; k < 8; ++k) {
            // The first photo sets both extremes; starting from the zeroed arrays would leave
            // every minimum at 0.
            mx[k] = n ? std::max(mx[k], v[k]) : v[k];
            mn[k] = n ? std::min(mn[k], v[k]) : v[k];
            ss[k] += v[k] * v[k];
        }
        ++n;
    }
    ASSERT_GT(n, 0);
    const char *pos_rows[8] = {"X", "Y", "Z", "3D", "Phi", "Omega", "Kapa", "Rot"};
    // The text is cut at the section heading because row labels as short as "X" could match an
    // earlier table. A missing heading makes substr throw, which also fails the test.
    const std::string pos_part = text.substr(text.find("GPS precision"));
    for (int k = 0; k < 8; ++k) {
        const auto got = row_numbers(pos_part, pos_rows[k]);
        ASSERT_EQ(got.size(), 3u) << pos_rows[k];
        // The three columns are maximum, minimum and root mean square, in this order.
        EXPECT_EQ(fmt("%.3f", got[0]), fmt("%.3f", mx[k])) << pos_rows[k];
        EXPECT_EQ(fmt("%.3f", got[1]), fmt("%.3f", mn[k])) << pos_rows[k];
        EXPECT_EQ(fmt("%.3f", got[2]), fmt("%.3f", std::sqrt(ss[k] / n))) << pos_rows[k];
    }

    // Control and check rows: stored tie point minus the surveyed point.
    // gcp.txt and check.txt: "name E N h" after '#' comment lines.
    std::vector<truth::Control> surveyed;
    const fs::path data = varelto::test::shared_data_dir() / "block-small";
    for (const char *file : {"gcp.txt", "check.txt"}) {
        std::ifstream in(data / file);
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            std::istringstream w(line);
            truth::Control c;
            if (w >> c.name >> c.X[0] >> c.X[1] >> c.X[2]) surveyed.push_back(c);
        }
    }
    const std::string gcp_part = text.substr(text.find("GCP precision"));
    int rows = 0;
    for (const truth::Control &c : surveyed) {
        const ctrl_t *def = nullptr;
        for (int i = 0; i < ctx->nctrl; ++i)
            if (c.name == ctx->ctrl[i].name) def = &ctx->ctrl[i];
        ASSERT_NE(def, nullptr) << c.name;
        const wpt_t *w = vexa_get_wpt(ctx, def->wid);
        ASSERT_NE(w, nullptr);
        const auto got = row_numbers(gcp_part, c.name);
        ASSERT_EQ(got.size(), 4u) << c.name;
        EXPECT_NEAR(got[0], w->x - c.X[0], 0.001) << c.name;
        EXPECT_NEAR(got[1], w->y - c.X[1], 0.001) << c.name;
        EXPECT_NEAR(got[2], w->z - c.X[2], 0.001) << c.name;
        ++rows;
    }
    // Together with the lookup by name, the equal count ties the two surveyed files to the control
    // list read above.
    EXPECT_EQ(rows, int(control.size()));
    double horizontal = 0, vertical = 0;
    ASSERT_EQ(truth::check_point_rmse(ctx, horizontal, vertical), checks);
    const auto check_row = row_numbers(gcp_part, "RMS check");
    ASSERT_EQ(check_row.size(), 4u);
    // The report gives x and y apart while the reference gives one horizontal value: 0.03 and 0.04
    // combine to 0.05.
    EXPECT_NEAR(std::hypot(check_row[0], check_row[1]), horizontal, 0.001);
    EXPECT_NEAR(check_row[2], vertical, 0.001);

    // The HTML page: valid, and its shared figures equal the PDF's at its
    // own precision.
    char page[1024];
    vexa_get_report_path(ctx, page);
    // tidy exits with 1 for warnings and 2 for errors; the appended test lets warnings pass.
    const auto tidy = run_tool("tidy -e -q " + shell_quote(page) + " 2>&1; test $? -le 1");
    EXPECT_TRUE(tidy.ok) << tidy.out;
    const auto lint = run_tool("xmllint --html --noout " + shell_quote(page));
    EXPECT_TRUE(lint.ok && lint.out.empty()) << lint.out;
    const auto html = test::html_text(page, p.scratch.path().string());
    ASSERT_TRUE(html.ok) << html.out;
    const std::string h = html.out;
    auto next_after = [&](const std::string &label) {
        // The label must fill a whole line, so "RMS" does not stop at "Total RMS". The value is
        // the complete next line; the 2 skips the newlines around the label.
        const size_t at = h.find("\n" + label + "\n");
        if (at == std::string::npos) return std::string();
        const size_t b = at + label.size() + 2;
        return h.substr(b, h.find('\n', b) - b);
    };
    EXPECT_EQ(next_after("GSD"), fmt("%.1f", gsd * 100) + "cm");
    EXPECT_EQ(next_after("2D point"), std::to_string(nx));
    EXPECT_EQ(next_after("3D poin"), std::to_string(nw));
    EXPECT_EQ(next_after("RMS"), fmt("%.2f", rms) + "px");
    EXPECT_EQ(next_after("GCP"), std::to_string(nctrl));
    const char *html_rows[8] = {"X", "Y", "Z", "3D(m)", "Phi", "Omega", "Kappa", "Rot(deg)"};
    // The line right after each label is the maximum, so the page is held against mx alone.
    for (int k = 0; k < 8; ++k) EXPECT_EQ(next_after(html_rows[k]), fmt("%.3f", mx[k])) << html_rows[k];
    const auto gcp_row = row_numbers(gcp_part, "RMS GCP");
    ASSERT_EQ(gcp_row.size(), 4u);
    EXPECT_EQ(next_after("Total RMS"), fmt("%.3f", gcp_row[0]));
}

}  // namespace
}  // namespace varelto::dem
