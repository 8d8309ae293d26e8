/*
 * Builds small report scenes, exports them as PDF and judges the files from outside: qpdf checks
 * the structure, pdfimages lists the pictures, and the extracted text is searched for headings,
 * values and rows. The first test takes a plain scene and expects exactly two pages without the
 * optional sections. The second adds cameras, positions in use and sixty control points, so that
 * the rows must run over several pages, and then measures where the words lie.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testing/report_scene.h"

namespace varelto::dem {
namespace {

using test::pdf_pages;
using test::pdf_text;
using test::ReportScene;
using test::run_tool;
using test::shell_quote;
namespace fs = std::filesystem;

// The search resumes one character after the last hit, so overlapping matches count too: "aa"
// occurs twice in "aaa".
size_t pdf_occurrences(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(PdfReport, OneCameraNoPosNoControlIsTwoCleanPages)
{
    ReportScene s;
    const std::string pdf = s.dir.file("report.pdf");
    ASSERT_EQ(vexa_export_report(s.ctx, pdf.c_str()), 1);
    const auto check = run_tool("qpdf --check " + shell_quote(pdf));
    EXPECT_TRUE(check.ok) << check.out;
    EXPECT_EQ(pdf_pages(pdf), 2);
    const auto images = run_tool("pdfimages -list " + shell_quote(pdf));
    // One slice of pdfimages' table: width, height, colour, components, bits and encoding. The
    // column padding is part of the match.
    EXPECT_NE(images.out.find("  600   600  rgb     3   8  jpeg"), std::string::npos) << images.out;
    const std::string text = pdf_text(pdf);
    for (const char *want : {"1.Summary", "2.Preview", "Flight routine preview", "3.Matching details",
                             "4.Camera calibration", "5.Bundle adjustment", "SBA result", "site.qva", "1.cam1",
                             "5000 sqr.m", "fx:4.000mm", "fx:4.040mm", "p2:-2.000000e-03", "Brelvanto Varelto V"})
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
    EXPECT_EQ(pdf_occurrences(text, "Brelvanto Varelto V"), 2u);  // under each page's footer rule
    EXPECT_EQ(text.find("GPS precision"), std::string::npos);
    EXPECT_EQ(text.find("GCP precision"), std::string::npos);
    EXPECT_EQ(vexa_export_report(s.ctx, s.dir.file("none/report.pdf").c_str()), 0);
}

TEST(PdfReport, ManyCamerasAndControlPointsContinueOnNewPages)
{
    ReportScene s(7);
    s.ctx->poscfg.usepos = 1;
    // The types run from 0 to 4, twelve points each. The x difference grows with i: point 50 is at
    // 50 against a control value of 50.05.
    for (int i = 0; i < 60; ++i) {
        const int id = s.context.add_point({1, 2, 3});
        wpt_t *w = vexa_get_wpt(s.ctx, id);
        w->x = i, w->y = 2 * i, w->z = 3, w->coord = 1;
        char name[16];
        std::snprintf(name, sizeof name, "P%02d", i);
        vexa_insert_ctrl(s.ctx, id, name, i % 5, i + 0.001 * i, 2 * i, 3);
    }
    const std::string pdf = s.dir.file("report.pdf");
    ASSERT_EQ(vexa_export_report(s.ctx, pdf.c_str()), 1);
    EXPECT_TRUE(run_tool("qpdf --check " + shell_quote(pdf)).ok);
    const std::string text = pdf_text(pdf);
    EXPECT_NE(text.find("5.cam5..."), std::string::npos);
    EXPECT_EQ(text.find("6.cam6"), std::string::npos);
    EXPECT_EQ(pdf_occurrences(text, "initial params"), 1u);  // calibration rows go on without a header
    for (int i = 0; i < 60; ++i) {
        char name[16];
        // Two digits keep one name from being the start of another; with plain numbers P1 would
        // also be found in P10 to P19.
        std::snprintf(name, sizeof name, "P%02d", i);
        EXPECT_EQ(pdf_occurrences(text, name), 1u) << name;
    }
    EXPECT_NE(text.find("GPS precision"), std::string::npos);
    EXPECT_NE(text.find("check"), std::string::npos);
    EXPECT_NE(text.find(" 4 "), std::string::npos);  // an unknown type prints its number
    const int pages = pdf_pages(pdf);
    EXPECT_GE(pages, 5);
    EXPECT_EQ(pdf_occurrences(text, "Brelvanto Varelto V"), size_t(pages));
    // Every page's content stays above the footer rule: pdftotext's bounding
    // boxes of the words on each page.
    const auto boxes = run_tool("pdftotext -bbox " + shell_quote(pdf) + " -");
    size_t at = 0;
    int low = 0;
    while ((at = boxes.out.find("yMax=\"", at)) != std::string::npos) {
        // The offset 6 skips yMax=" itself, and atof stops at the closing quote.
        const double ymax = std::atof(boxes.out.c_str() + at + 6);
        const size_t word = boxes.out.find('>', at) + 1;
        const bool footer = boxes.out.compare(word, 9, "Brelvanto") == 0 || boxes.out.compare(word, 7, "Varelto") == 0 ||
                            boxes.out.compare(word, 1, "V") == 0;
        // Word boxes are measured from the top of the page, so a larger yMax is lower down; 1188 -
        // 60 puts the limit at 1128.
        if (ymax > 1188 - 60 && !footer) ++low;
        at = word;
    }
    EXPECT_EQ(low, 0);
}

}  // namespace
}  // namespace varelto::dem
