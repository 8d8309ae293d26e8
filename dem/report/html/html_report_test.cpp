/*
 * Generates the HTML report from small scenes and judges the result from outside. One test passes
 * the page through tidy and xmllint, extracts its text and tags, and searches the raw source for
 * exact cells. The other makes the report folder read-only and checks that a failed run leaves the
 * earlier page as it was.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

#include "testing/report_scene.h"

namespace varelto::dem {
namespace {

using test::ReportScene;
using test::run_tool;
using test::shell_quote;
namespace fs = std::filesystem;

// A file that cannot be opened comes back as an empty string, not as an error.
std::string read_page(const std::string &file)
{
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The search resumes one character after each hit, so overlapping matches count too: aa occurs
// twice in aaa.
size_t html_occurrences(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(HtmlReport, ValidPageWithNamesAsText)
{
    ReportScene s(7);
    // A name full of markup shows whether escaping holds; the next one, with a non-ASCII letter,
    // shows whether UTF-8 bytes survive.
    std::snprintf(s.ctx->cam[0].name, sizeof s.ctx->cam[0].name, "<b>x&y</b>");
    std::snprintf(s.ctx->cam[1].name, sizeof s.ctx->cam[1].name, "Kamera Süd");
    s.ctx->poscfg.usepos = 1;
    const int id = s.context.add_point({1, 2, 3});
    wpt_t *w = vexa_get_wpt(s.ctx, id);
    // The point lies exactly on the coordinates its control is given below.
    w->x = 1, w->y = 2, w->z = 3, w->coord = 1;
    vexa_insert_ctrl(s.ctx, id, "<script>alert(1)</script>", 2, 1, 2, 3);
    ASSERT_EQ(vexa_generate_report(s.ctx), 1);
    const std::string page = s.report_folder() + "/report.html";
    ASSERT_TRUE(fs::exists(page));
    EXPECT_TRUE(fs::exists(s.report_folder() + "/preview.jpg"));

    const auto tidy = run_tool("tidy -e -q " + shell_quote(page));
    // Only errors fail the test; tidy also reports warnings, and those are let through.
    EXPECT_EQ(tidy.out.find("Error:"), std::string::npos) << tidy.out;
    const auto lint = run_tool("xmllint --html --noout " + shell_quote(page));
    EXPECT_TRUE(lint.ok && lint.out.empty()) << lint.out;

    const auto text = test::html_text(page, s.dir.path().string());
    ASSERT_TRUE(text.ok) << text.out;
    // The line breaks on both sides require the name to be a complete piece of text, not split by
    // a tag.
    EXPECT_NE(text.out.find("\n<b>x&y</b>\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("Kamera Süd"), std::string::npos);
    EXPECT_NE(text.out.find("\n<script>alert(1)</script>\n"), std::string::npos);
    const std::string tags = text.out.substr(text.out.find("TAGS"));
    // The spaces keep br and tbody, which the page does use, from matching.
    EXPECT_EQ(tags.find(" b "), std::string::npos) << tags;
    EXPECT_EQ(tags.find("script"), std::string::npos) << tags;

    const std::string html = read_page(page);
    // The calibration table prints names without a paragraph, so just the summary's are counted: 7
    // - 2 = 5.
    EXPECT_EQ(html_occurrences(html, "<p>cam"), 5u);  // all seven cameras, two renamed
    EXPECT_NE(html.find("<p>Kamera Süd</p>"), std::string::npos);
    EXPECT_NE(html.find("<tr><td>8 degree more</td><td>0</td></tr>"), std::string::npos);
    EXPECT_NE(html.find("<td style=\"text-align: left;\">10.1cm</td>"), std::string::npos);  // GSD over a mean tie height 8.6
    EXPECT_NE(html.find("<td style=\"text-align: left;\">5000 sqr. m</td>"), std::string::npos);
    EXPECT_NE(html.find("<tr><td>Kappa</td><td>-</td><td>-</td><td>-</td></tr>"), std::string::npos);  // no POS
    EXPECT_NE(html.find("<tr><td>Total RMS</td><td>0.000</td>"), std::string::npos);
    EXPECT_NE(html.find("<hr /><p style=\"text-align: center;\">Brelvanto Varelto V"), std::string::npos);
}

TEST(HtmlReport, UnwritablePageIsAFailureAndKeepsTheOldOne)
{
    ReportScene s;
    ASSERT_EQ(vexa_generate_report(s.ctx), 1);
    const std::string page = s.report_folder() + "/report.html";
    const std::string before = read_page(page);
    // Without write permission on the folder no new file can be created in it.
    fs::permissions(s.report_folder(), fs::perms::owner_read | fs::perms::owner_exec);
    const bool root = ::access(s.report_folder().c_str(), W_OK) == 0;  // root writes anyway
    if (!root) EXPECT_EQ(vexa_generate_report(s.ctx), 0);
    // Write permission has to come back, or the folder's contents could not be removed afterwards.
    fs::permissions(s.report_folder(), fs::perms::owner_all);
    EXPECT_EQ(read_page(page), before);
}

}  // namespace
}  // namespace varelto::dem
