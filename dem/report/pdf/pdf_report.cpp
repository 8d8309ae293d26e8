// The precision report as a PDF document drawn with libHaru: pages of 840 x
// 1188 points, one font (Helvetica, texts as stored bytes), table cells as
// filled rectangles with text boxes, a fixed vertical layout with page
// breaks at set heights, and under each page's footer rule the product's
// name and version. The only source that includes libHaru's header.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include <hpdf.h>

#include "dem.h"
#include "report/figures/report_figures.h"
#include "staged_file.h"
#include "vexa/net.h"
#include "vexa/util.h"

namespace varelto::dem {

// libHaru's error handler: the error is printed and drawing goes on.
void pdf_error_handler(HPDF_STATUS error_no, HPDF_STATUS detail_no, void *)
{
    // The status type is wider than unsigned int on common 64-bit systems, so both values are cast
    // to match the format. Since the handler returns, a failed call is noticed by its return
    // value, which ok() and save() test.
    std::printf("ERROR: error_no=%04X, detail_no=%u\n", unsigned(error_no), unsigned(detail_no));
}

// Text in the rectangle from (left, top) to (left + width, top - height) of
// the current page; align 0 left, 1 right, 2 centre.
void pdf_text_box(HPDF_Doc doc, HPDF_Font font, float size, const float colour[3], float left, float top, float width,
                  float height, int align, const char *text)
{
    HPDF_Page page = HPDF_GetCurrentPage(doc);
    HPDF_Page_SetRGBFill(page, colour[0], colour[1], colour[2]);
    HPDF_Page_SetTextLeading(page, 1.2f * size);
    HPDF_Page_BeginText(page);
    HPDF_Page_SetFontAndSize(page, font, size);
    HPDF_Page_TextRect(page, left, top, left + width, top - height, text, HPDF_TextAlignment(align), nullptr);
    HPDF_Page_EndText(page);
}

namespace {

const float kBlack[3] = {0, 0, 0};
// The same colour as the HTML page's heading: 0.8 and 0.6 of 255 are cc and 99 in hex.
const float kTitle[3] = {1.0f, 0.8f, 0.6f};
// Height of the rule above the footer; table rows have to end above it.
constexpr float kFooterRule = 60;
// A calibration row holds nine lines of 14.4 points (the last one, p2, would
// not fit a row of 120).
constexpr float kCalibrationRow = 135;

// fmt must contain exactly one conversion, for a double. Output beyond 63 characters is cut off.
std::string format(const char *fmt, double v)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, v);
    return buf;
}
std::string format_int(int v) { return std::to_string(v); }

// Draws one document and is used once, in this order: construct, test ok(), build(), save(). The
// layout methods pass the current height along as a plain number that falls as the page fills,
// while the page itself is the document's current one.
class PdfReport {
public:
    // If the document cannot be created, both handles stay null and ok() reports it. The first
    // page is added here because header() draws at once.
    PdfReport(const ReportFigures &r) : r_(r)
    {
        doc_ = HPDF_New(pdf_error_handler, nullptr);
        if (!doc_) return;
        HPDF_SetCompressionMode(doc_, HPDF_COMP_ALL);
        // Helvetica is one of the standard PDF fonts, so no font file has to be loaded.
        font_ = HPDF_GetFont(doc_, "Helvetica", nullptr);
        add_page();
    }
    ~PdfReport()
    {
        // Freeing the document also releases its pages, font and images, so font_ needs no release
        // of its own.
        if (doc_) HPDF_Free(doc_);
    }
    // A copy would free the same document a second time.
    PdfReport(const PdfReport &) = delete;
    PdfReport &operator=(const PdfReport &) = delete;

    bool ok() const { return doc_ && font_; }

    // The order is the page layout: summary() returns the height from which the preview hangs, and
    // calibration() the height at which the adjustment goes on. A footer is drawn when its page is
    // finished, so the page adjustment() ends on gets its footer here, and controls() starts a
    // page of its own.
    void build(const std::string &preview)
    {
        header();
        const float b = summary();
        preview_section(b, preview);
        page_break();
        matching();
        float y = calibration();
        adjustment(y);
        footer();
        controls();
    }

    // Renders into the memory stream and writes the bytes to path; false
    // when any step fails.
    bool save(const std::string &path)
    {
        if (HPDF_SaveToStream(doc_) != HPDF_OK) return false;
        HPDF_UINT32 size = HPDF_GetStreamSize(doc_);
        if (size == 0) return false;
        std::vector<HPDF_BYTE> bytes(size);
        // Goes in as the room available and comes back as the number of bytes read.
        HPDF_UINT32 got = size;
        const HPDF_STATUS read = HPDF_ReadFromStream(doc_, bytes.data(), &got);
        // Reaching the end of the stream is an accepted outcome as long as all the bytes arrived.
        if ((read != HPDF_OK && read != HPDF_STREAM_EOF) || got != size) return false;
        // The output is opened only when the complete document is in memory, so a rendering
        // failure does not touch the path.
        StagedFile out(path.c_str());
        FILE *f = out.open();
        if (!f) return false;
        if (std::fwrite(bytes.data(), 1, size, f) != size) return false;
        return out.commit();
    }

private:
    // Asked for afresh at each use, because add_page() changes the answer.
    HPDF_Page page() const { return HPDF_GetCurrentPage(doc_); }

    // The new page becomes the current one. Colours and line width start from their defaults on a
    // new page, which is why the drawing helpers set their own each time.
    void add_page()
    {
        HPDF_Page p = HPDF_AddPage(doc_);
        HPDF_Page_SetWidth(p, 840);
        HPDF_Page_SetHeight(p, 1188);
    }

    void text(float size, const float colour[3], float left, float top, float width, float height, int align,
              const std::string &s)
    {
        pdf_text_box(doc_, font_, size, colour, left, top, width, height, align, s.c_str());
    }

    void line(float grey, float x1, float y1, float x2, float y2)
    {
        HPDF_Page p = page();
        // Width and colour have to be set before MoveTo: once a path is begun, libHaru refuses
        // such settings until it is stroked.
        HPDF_Page_SetLineWidth(p, 1);
        HPDF_Page_SetGrayStroke(p, grey);
        HPDF_Page_MoveTo(p, x1, y1);
        HPDF_Page_LineTo(p, x2, y2);
        HPDF_Page_Stroke(p);
    }

    // Takes the bottom edge, while text() wants the top, hence bottom + height. The rectangle is
    // painted first, or its grey would cover the text. The fill is set on every call because the
    // text before it left the fill colour black.
    void cell(float x, float bottom, float width, float height, const std::string &s)
    {
        HPDF_Page p = page();
        HPDF_Page_SetLineWidth(p, 1);
        HPDF_Page_SetGrayStroke(p, 0.6f);
        HPDF_Page_SetGrayFill(p, 0.9f);
        HPDF_Page_Rectangle(p, x, bottom, width, height);
        HPDF_Page_FillStroke(p);
        text(12, kBlack, x, bottom + height, width, height, 0, s);
    }

    // Must run before the next add_page(), since it draws on the current page. The text box lies
    // below the rule, from 56 down to 36.
    void footer()
    {
        line(0.9f, 40, kFooterRule, 800, kFooterRule);
        text(12, kBlack, 40, kFooterRule - 4, 760, 20, 2, report_footer_text());
    }

    // Finishes the current page and returns the starting height of the new one, 40 points below
    // its upper edge. Callers must take this as their new position, or they would go on drawing at
    // the old height.
    float page_break()
    {
        footer();
        add_page();
        return 1148;
    }

    void header()
    {
        text(32, kTitle, 40, 1148, 400, 80, 0, "Precision Report");
        text(16, kBlack, 600, 1148, 200, 20, 1, "Brelvanto");
        text(16, kBlack, 600, 1128, 200, 20, 1, "Varelto");
        text(16, kBlack, 600, 1108, 200, 20, 1, VEXA_VERSION_STRING);
        line(0.6f, 40, 1080, 800, 1080);
    }

    // The bottom of the "GCP" row.
    float summary()
    {
        text(24, kBlack, 40, 1068, 300, 40, 0, "1.Summary");
        float y = 1008;
        cell(120, y, 300, 20, "Project");
        cell(420, y, 300, 20, r_.project);
        // Five cameras at most are listed, which keeps the first page within bounds: the last row
        // then ends at 1008 - 100 - 100 = 808, and the preview caption 700 below that is still
        // above the footer rule.
        const int c = int(std::min<size_t>(r_.cameras.size(), 5));
        // One label cell spans all camera rows: with three cameras it is 60 high and its bottom is
        // at 948. With none it is left out.
        if (c > 0) cell(120, y - 20 * c, 300, 20 * c, "Camera");
        for (int j = 0; j < c; ++j) {
            const cam_t *cam = r_.cameras[size_t(j)];
            std::string s = std::to_string(j + 1) + "." + std::string(cam->name, strnlen(cam->name, sizeof cam->name));
            // The fifth name gets dots when more cameras follow; with exactly five it does not.
            if (j == 4 && r_.cameras.size() > 5) s += "...";
            cell(420, y - 20 * (j + 1), 300, 20, s);
        }
        y -= 20 * c;
        const std::string area =
            r_.area > 100000 ? format("%.2f sqr.km", r_.area * 1e-6) : format("%.0f sqr.m", r_.area);
        const std::pair<const char *, std::string> rows[] = {
            {"Photo", format_int(r_.photos)},          {"GSD", format("%.1f", r_.gsd * 100)},
            {"Area", area},                            {"POS", r_.usepos ? "YES" : "NO"},
            {"GCP", format_int(r_.control_definitions)},
        };
        for (const auto &[label, value] : rows) {
            y -= 20;
            cell(120, y, 300, 20, label);
            cell(420, y, 300, 20, value);
        }
        return y;
    }

    // b is the bottom of the summary table, and everything here is placed relative to it. If the
    // picture is missing, unreadable or not decodable, the heading and caption are still drawn and
    // the report goes on.
    void preview_section(float b, const std::string &file)
    {
        text(24, kBlack, 40, b - 20, 300, 40, 0, "2.Preview");
        std::vector<HPDF_BYTE> bytes;
        if (FILE *f = file.empty() ? nullptr : fopen_utf8(file.c_str(), "rb")) {
            if (std::fseek(f, 0, SEEK_END) == 0) {
                const long size = std::ftell(f);
                // The test on size rejects an empty file as well as the -1 that ftell returns on
                // failure.
                if (size > 0 && std::fseek(f, 0, SEEK_SET) == 0) {
                    bytes.resize(size_t(size));
                    // A short read drops everything, so half a picture is never handed to the
                    // decoder.
                    if (std::fread(bytes.data(), 1, bytes.size(), f) != bytes.size()) bytes.clear();
                }
            }
            std::fclose(f);
        }
        if (!bytes.empty()) {
            HPDF_Image image = HPDF_LoadJpegImageFromMem(doc_, bytes.data(), HPDF_UINT(bytes.size()));
            if (image) {
                const float w = float(HPDF_Image_GetWidth(image)), h = float(HPDF_Image_GetHeight(image));
                // The image is placed by its lower left corner and drawn at one point per pixel.
                // At 600 pixels high it runs from b - 80 to b - 680, 20 points above the caption.
                HPDF_Page_DrawImage(page(), image, 120, b - 80 - h, w, h);
            }
        }
        text(12, kBlack, 320, b - 700, 200, 20, 2, "Flight routine preview");
    }

    // All heights are fixed. The last overlap row ends at 938 - 7 * 20 = 798, and calibration()
    // puts its heading at 788 on the same page, so a row added here means moving that section as
    // well.
    void matching()
    {
        text(24, kBlack, 40, 1148, 300, 40, 0, "3.Matching details");
        text(20, kBlack, 270, 1108, 300, 20, 2, "2d feature point");
        cell(120, 1058, 100, 20, "");
        cell(220, 1058, 250, 20, "Feature point num");
        cell(470, 1058, 250, 20, "Mathed point num");
        const std::tuple<const char *, int, int> rows[] = {{"Min", r_.feature_min, r_.matched_min},
                                                           {"Max", r_.feature_max, r_.matched_max},
                                                           {"Avg", r_.feature_avg, r_.matched_avg}};
        float y = 1058;
        for (const auto &[label, a, b] : rows) {
            y -= 20;
            cell(120, y, 100, 20, label);
            cell(220, y, 250, 20, format_int(a));
            cell(470, y, 250, 20, format_int(b));
        }
        text(20, kBlack, 270, 988, 300, 20, 2, "3d matched point");
        cell(120, 938, 300, 20, "matching degree");
        cell(420, 938, 300, 20, "3d point num");
        y = 938;
        // Degree 8 reads overlap[6], the bin for eight and more photos.
        for (int d = 2; d <= 8; ++d) {
            y -= 20;
            cell(120, y, 300, 20, d < 8 ? std::to_string(d) + " degree" : std::string("8 degree more"));
            cell(420, y, 300, 20, format_int(r_.overlap[size_t(d - 2)]));
        }
    }

    // px converts pixels to millimetres: a focal length of 5000 pixels at 0.004 prints as
    // 20.000mm. The distortion coefficients are not scaled. The nine lines take 9 * 14.4 = 129.6
    // points, which kCalibrationRow has to cover.
    static std::string parameters(const cam_param_t &c, double px)
    {
        char buf[512];
        std::snprintf(buf, sizeof buf, "fx:%.3fmm\nfy:%.3fmm\ncx:%.3fmm\ncy:%.3fmm\nk1:%.6e\nk2:%.6e\nk3:%.6e\np1:%.6e\np2:%.6e\n",
                      c.fx * px, c.fy * px, c.cx * px, c.cy * px, c.k1, c.k2, c.k3, c.p1, c.p2);
        return buf;
    }

    // The current position below the last camera row.
    float calibration()
    {
        text(24, kBlack, 40, 788, 300, 40, 0, "4.Camera calibration");
        cell(120, 728, 200, 20, "camera");
        cell(320, 728, 200, 20, "initial params");
        cell(520, 728, 200, 20, "calibrated params");
        float y = 728;
        for (const cam_t *cam : r_.cameras) {
            // A row needs y of at least 195, as 195 - 135 = 60 just reaches the footer rule.
            // Starting at 728, four cameras bring y to 188, so the fifth opens a new page. The
            // column headings are not repeated there.
            if (y < 180 || y - kCalibrationRow < kFooterRule) y = page_break();
            // The nominal pixel size scales both columns, so they can be compared directly.
            const double px = cam->nominal.px;
            cell(120, y - kCalibrationRow, 200, kCalibrationRow, std::string(cam->name, strnlen(cam->name, sizeof cam->name)));
            cell(320, y - kCalibrationRow, 200, kCalibrationRow, parameters(cam->nominal, px));
            cell(520, y - kCalibrationRow, 200, kCalibrationRow, parameters(cam->calib, px));
            y -= kCalibrationRow;
        }
        return y;
    }

    void adjustment(float y)
    {
        // The section takes 210 points, 90 to the top of the table and 120 for six rows; starting
        // at 300 it ends at 90, above the rule.
        if (y < 300) y = page_break();
        text(24, kBlack, 40, y - 20, 300, 40, 0, "5.Bundle adjustment");
        text(20, kBlack, 270, y - 60, 300, 20, 2, "SBA result");
        const std::pair<const char *, std::string> rows[] = {
            {"2d point", format_int(r_.sbares.nx)}, {"3d point", format_int(r_.sbares.nw)},
            {"photo", format_int(r_.oriented)},     {"rms", format("%.3f", r_.sbares.rms)},
            {"GPS", r_.usepos ? "Yes" : "No"},      {"GCP", format_int(r_.control_definitions)},
        };
        float top = y - 90;
        for (const auto &[label, value] : rows) {
            cell(120, top - 20, 300, 20, label);
            cell(420, top - 20, 300, 20, value);
            top -= 20;
        }
        if (!r_.usepos) return;
        // The table needs 210 points below its start: it moves to a new page
        // when it would reach the footer rule.
        float s = top - 10;
        // With one camera y is 593, s is 373 and the table stays on the page. With two, s is 238
        // and the table would end at 28, so it moves.
        if (s - 210 < kFooterRule) s = page_break();
        text(20, kBlack, 270, s, 300, 20, 2, "GPS precision");
        const char *const head[4] = {"", "Max err", "Min err", "RMS"};
        float row = s - 30;
        for (int k = 0; k < 4; ++k) cell(120 + 150 * k, row - 20, 150, 20, head[k]);
        // In storage order, so pos[i] is read without the reordering the HTML page does.
        static const char *const names[8] = {"X", "Y", "Z", "3D", "Phi", "Omega", "Kapa", "Rot"};
        for (int i = 0; i < 8; ++i) {
            row -= 20;
            const PosFigure &g = r_.pos[size_t(i)];
            cell(120, row - 20, 150, 20, names[i]);
            const double v[3] = {g.max, g.min, g.rms};
            for (int k = 0; k < 3; ++k) cell(270 + 150 * k, row - 20, 150, 20, r_.pos_photos > 0 ? format("%.3f", v[k]) : "-");
        }
    }

    static std::string type_text(int type)
    {
        switch (type) {
        case 0: return "plane";
        case 1: return "vertical";
        case 2: return "3d";
        case 3: return "check";
        // A type without a name is shown as its number.
        default: return std::to_string(type);
        }
    }

    // Six columns of 100 points, from 120 to 720. v must have four entries, one for each column
    // after the type.
    void control_row(float bottom, const std::string &a, const std::string &b, const std::string v[4])
    {
        cell(120, bottom, 100, 20, a);
        cell(220, bottom, 100, 20, b);
        for (int k = 0; k < 4; ++k) cell(320 + 100 * k, bottom, 100, 20, v[k]);
    }

    void controls()
    {
        if (r_.controls.empty()) return;
        // Not page_break(), because build() has already drawn the footer of the page before.
        add_page();
        text(20, kBlack, 270, 1148, 300, 20, 2, "GCP precision");
        const std::string head[4] = {"X", "Y", "Z", "Sig."};
        control_row(1098, "point", "type", head);
        float top = 1098;
        for (const ControlFigure &c : r_.controls) {
            // At 90 the row still ends at 70, above the rule. The first page holds 51 rows, the
            // last ending at 1098 - 51 * 20 = 78.
            if (top < 90) top = page_break();
            std::string v[4] = {"-----", "-----", "-----", "-----"};
            // Controls that were not evaluated keep the dashes. In a project of type 0 the Z
            // column shows 0.000, as image residuals have no height.
            if (c.evaluated)
                v[0] = format("%.3f", c.x), v[1] = format("%.3f", c.y),
                v[2] = format("%.3f", r_.project_type == 0 ? 0.0 : c.z), v[3] = format("%.3f", c.rms);
            control_row(top - 20, c.name, type_text(c.type), v);
            top -= 20;
        }
        // Moves top itself, captured by reference, so the second total lands under the first.
        // After a full first page top is 78, and 78 - 20 is below the rule, so the total goes to a
        // new page.
        auto summary = [&](const char *label, const std::array<double, 4> &t) {
            if (top - 20 < kFooterRule) top = page_break();
            const std::string v[4] = {format("%.3f", t[0]), format("%.3f", t[1]), format("%.3f", t[2]),
                                      format("%.3f", t[3])};
            control_row(top - 20, "RMS", label, v);
            top -= 20;
        };
        // A total is printed only when something was counted for it, so no row of zeros appears
        // for an unused kind.
        if (r_.control_counts > 0) summary("GCP", r_.control_total);
        if (r_.check_count > 0) summary("check", r_.check_total);
        footer();
    }

    // A reference, not a copy: the figures must outlive this object.
    const ReportFigures &r_;
    HPDF_Doc doc_ = nullptr;
    HPDF_Font font_ = nullptr;
};

}  // namespace
}  // namespace varelto::dem

// Returns 1 once the PDF is in place, otherwise 0. A null or empty path is refused before any
// figure is computed.
int vexa_export_report(vexa_t *ctx, const char *path)
{
    using namespace varelto::dem;
    ReportFigures figures;
    if (!ctx || !path || !*path || !compute_report_figures(ctx, true, figures)) return 0;
    const std::string out(path);
    PdfReport pdf(figures);
    // On this return the destructor still frees a document that was created without its font.
    if (!pdf.ok()) return 0;
    pdf.build(report_preview_path(ctx));
    return pdf.save(out) ? 1 : 0;
}
