/*
 * Checks the PGM reader and writers through real files in a scratch directory, and the stream
 * reader on memory buffers. Small helpers write raw bytes, read files back whole and split off the
 * header, so a test can pin the exact bytes on disk as well as the round trip. The tests go from
 * fixed layouts and scaling tables over hand-made headers to random header damage. The last one
 * exchanges files with OpenCV and, where they are available, with command-line tools, so that
 * reader and writer cannot merely agree with each other.
 */
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "img.h"
#include "pgm/pgm.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A file that cannot be opened gives an empty string, the same as an empty file, so callers notice
// it only by comparing the contents.
std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Replaces any earlier contents, which lets a test reuse one path for many cases.
void spit(const std::string &path, const std::string &bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << bytes;
}

// The pixels of a written file (header checked).
Bytes written_pixels(const std::string &path, int w, int h)
{
    const std::string text = slurp(path);
    const std::string header = "P5\n" + std::to_string(w) + "\n" + std::to_string(h) + "\n255\n";
    EXPECT_EQ(text.substr(0, header.size()), header);
    // The min keeps the start iterator inside a text shorter than the header. Such a file gives no
    // pixels, and the caller's comparison fails instead of reading past the end.
    return Bytes(text.begin() + std::min(header.size(), text.size()), text.end());
}

struct Read {
    int ok, width, height;
    Bytes pixels;
};

// Reads a file and also checks the refusal contract: on failure all three outputs must still hold
// the values set here, a pointer to a local and two sizes no image can have.
Read read(const std::string &path)
{
    uint8_t sentinel = 0;
    uint8_t *data = &sentinel;
    int w = -7, h = -7;
    // Braced initialisers are evaluated left to right, so w and h are copied after read_pgm has
    // set them. Parentheses or another field order would lose that.
    Read r{read_pgm(&data, &w, &h, path.c_str()), w, h, {}};
    if (r.ok) {
        r.pixels.assign(data, data + size_t(w) * h);
        // On success the buffer belongs to the caller; r.pixels already holds a copy.
        std::free(data);
    } else {
        EXPECT_EQ(data, &sentinel);  // untouched
        EXPECT_EQ(w, -7);
        EXPECT_EQ(h, -7);
    }
    return r;
}

// Returns what the command prints to standard output, or an empty string when it cannot be
// started. The exit status is dropped, so callers judge by the output or by the file made.
std::string run(const std::string &command)
{
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

}  // namespace

TEST(Pgm, WritesHeaderAndBytes)
{
    varelto::test::ScratchDir dir;
    const std::string path = dir.file("small.pgm");
    const uint8_t px[6] = {0, 1, 2, 253, 254, 255};
    ASSERT_EQ(write_pgm(px, 3, 2, path.c_str()), 1);
    EXPECT_EQ(slurp(path), std::string("P5\n3\n2\n255\n") + std::string(reinterpret_cast<const char *>(px), 6));
    Read r = read(path);
    ASSERT_EQ(r.ok, 1);
    EXPECT_EQ(r.width, 3);
    EXPECT_EQ(r.height, 2);
    EXPECT_EQ(r.pixels, Bytes(px, px + 6));
    // The directory does not exist, so the open fails. The zero width below is refused before any
    // file is opened.
    EXPECT_EQ(write_pgm(px, 3, 2, dir.file("missing/x.pgm").c_str()), 0);
    EXPECT_EQ(write_pgm(px, 0, 2, path.c_str()), 0);
}

TEST(Pgm, ScalingRules)
{
    varelto::test::ScratchDir dir;
    const std::string path = dir.file("s.pgm");
    struct FloatCase {
        std::vector<float> samples;
        Bytes expected;
    };
    // Rule A: minimum to 0, maximum to 255 (or 254 where the product rounds
    // just below), equal samples all 0.
    const FloatCase a_cases[] = {
        {{-1.0f, 0.0f, 1.0f, 3.0f}, {0, 63, 127, 255}},
        {{5.5f, 5.5f, 5.5f, 5.5f}, {0, 0, 0, 0}},
        {{0.0f, NAN, 10.0f, INFINITY}, {0, 0, 255, 255}},
    };
    // First case: the range -1 to 3 gives a scale of 63.75, so the offsets 0, 1, 2 and 4 become 0,
    // 63.75, 127.5 and 255, then are floored. In the third, only 0 and 10 set the range; infinity
    // is clamped to 255 and not-a-number fails the v >= 0 test.
    for (const FloatCase &c : a_cases) {
        ASSERT_EQ(write_pgm_float(c.samples.data(), 2, 2, path.c_str()), 1);
        EXPECT_EQ(written_pixels(path, 2, 2), c.expected);
    }
    // The ramp spans exactly 255, so its scale is 1 and each result is simply the sample plus 100.
    const int16_t shorts[4] = {-300, -300, -300, -300}, ramp[4] = {-100, 0, 100, 155};
    ASSERT_EQ(write_pgm_short(shorts, 4, 1, path.c_str()), 1);
    EXPECT_EQ(written_pixels(path, 4, 1), Bytes(4, 0));
    ASSERT_EQ(write_pgm_short(ramp, 4, 1, path.c_str()), 1);
    EXPECT_EQ(written_pixels(path, 4, 1), (Bytes{0, 100, 200, 255}));

    // Rule B: the range starts at [1e10, 0].
    struct MatCase {
        int channels;
        std::vector<float> samples;
        Bytes expected;
    };
    // In the first case the maximum stays at its start value 0, so the scale is 255 / 2 and -0.5
    // gives 191.25, floored to 191. The three-channel pixels have lumas of about 76.2, 149.7, 29.1
    // and 100; the largest lands just under 255 in single precision and is floored to 254. Two
    // channels count as grey 0 throughout.
    const MatCase b_cases[] = {
        {1, {-2.0f, -1.5f, -1.0f, -0.5f}, {0, 63, 127, 191}},  // maximum stays 0: no 255
        {1, {0.0f, 0.0f, 0.0f, 0.0f}, {0, 0, 0, 0}},
        {1, {1.0f, 2.0f, 3.0f, 5.0f}, {0, 63, 127, 255}},
        {3, {255, 0, 0, 0, 255, 0, 0, 0, 255, 100, 100, 100}, {99, 254, 0, 149}},
        {2, {1, 2, 3, 4, 5, 6, 7, 8}, {0, 0, 0, 0}},
    };
    for (const MatCase &c : b_cases) {
        // The matrix borrows the case's samples; write_fpgm takes it as const, hence the cast.
        Matf m{2, 2, c.channels, const_cast<float *>(c.samples.data())};
        ASSERT_EQ(write_fpgm(&m, path.c_str()), 1);
        EXPECT_EQ(written_pixels(path, 2, 2), c.expected) << c.channels << " channels";
    }
}

TEST(Pgm, ReadsHeadersAsNetpbm)
{
    varelto::test::ScratchDir dir;
    const std::string path = dir.file("h.pgm");
    const std::string vga(640 * 480, '\x5a');
    spit(path, "P5\n# made by hand\n640 480\n255\n" + vga);
    Read r = read(path);
    ASSERT_EQ(r.ok, 1);
    EXPECT_EQ(r.width, 640);
    EXPECT_EQ(r.height, 480);
    EXPECT_EQ(r.pixels, Bytes(vga.begin(), vga.end()));

    struct Case {
        const char *what;
        std::string bytes;
        int ok;
    };
    // Accepted cases all hold a 2 x 2 image with samples 1 to 4. A maximum of 1 or 200 neither
    // rescales nor rejects them, since the reader only checks that it lies in 1 to 255. Without a
    // size line, 255 is taken as the width and the byte 1 after it is no digit, so the height
    // fails.
    const Case cases[] = {
        {"one line", "P5 2 2 255\n" + std::string("\1\2\3\4"), 1},
        {"size on two lines", "P5\n2\n2\n255\n" + std::string("\1\2\3\4"), 1},
        {"comments anywhere", "P5#a\n2 #b\n2\n#c\n200\n" + std::string("\1\2\3\4"), 1},
        {"tabs and returns", "P5\r\n2\t2\r\n1\n" + std::string("\1\2\3\4"), 1},
        {"plain text grey", "P2\n2 2\n255\n1 2 3 4\n", 0},
        {"colour", "P6\n2 2\n255\n" + std::string(12, '\1'), 0},
        {"width 0", "P5\n0 2\n255\n", 0},
        {"too many pixels", "P5\n70000 70000\n255\n" + std::string(64, '\0'), 0},
        {"two-byte samples", "P5\n2 2\n65535\n" + std::string(8, '\1'), 0},
        {"maximum 0", "P5\n2 2\n0\n" + std::string(4, '\1'), 0},
        {"short data", "P5\n2 2\n255\n" + std::string(3, '\1'), 0},
        {"no size line", "P5\n255\n" + std::string(4, '\1'), 0},
        {"no white space after the magic", "P52 2 255\n" + std::string("\1\2\3\4"), 1},
        {"digits ended by a letter", "P5\n2x 2\n255\n" + std::string("\1\2\3\4"), 0},
        {"huge number", "P5\n99999999999999999999 2\n255\n", 0},
        {"empty", "", 0},
    };
    for (const Case &c : cases) {
        spit(path, c.bytes);
        Read got = read(path);
        EXPECT_EQ(got.ok, c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(got.pixels, (Bytes{1, 2, 3, 4})) << c.what;
        }
    }
    EXPECT_EQ(read(dir.file("absent.pgm")).ok, 0);
}

// Damages a good header at random and requires the reader either to refuse it or to return a
// plausible image. The fixed seed makes a failing round repeatable.
TEST(Pgm, MutatedHeadersNeverCrash)
{
    const std::string good = "P5\n# c\n7 5\n255\n" + std::string(35, '\x80');
    std::mt19937 rng(99);
    const char alphabet[] = "P5 \n\t#0123456789-+x\r";
    int accepted = 0;
    for (int i = 0; i < 100000; ++i) {
        std::string s = good;
        const int edits = 1 + int(rng() % 4);
        for (int k = 0; k < edits; ++k) {
            // The header is 15 bytes long, so the edits hit it or the first sample. Four erasures
            // still leave 46 of the 50 bytes, which keeps every index valid.
            const size_t at = rng() % 16;
            switch (rng() % 4) {
            // One less than sizeof leaves out the terminating zero of the literal.
            case 0: s[at] = alphabet[rng() % (sizeof alphabet - 1)]; break;
            case 1: s[at] = char(rng()); break;
            case 2: s.erase(at, 1); break;
            default: s.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]); break;
            }
        }
        if (rng() % 8 == 0) s.resize(rng() % s.size());
        // The cut above can leave nothing, and some C libraries refuse a zero-sized memory stream.
        if (s.empty()) s = "P";
        FILE *f = fmemopen(s.data(), s.size(), "rb");
        ASSERT_NE(f, nullptr);
        uint8_t *data = nullptr;
        int w = 0, h = 0;
        const int ok = varelto::img::read_pgm_stream(f, &data, &w, &h);
        std::fclose(f);
        if (ok) {
            ASSERT_GT(w, 0);
            ASSERT_GT(h, 0);
            // The samples must all come from the stream, so an accepted image can never have more
            // pixels than the input has bytes.
            ASSERT_LE(size_t(w) * h, s.size());
            std::free(data);
            ++accepted;
        }
    }
    // Guards against a run in which every input is refused and the checks above never execute.
    EXPECT_GT(accepted, 0);
}

TEST(Pgm, OtherReadersAgree)
{
    varelto::test::ScratchDir dir;
    const int w = 37, h = 23;
    Bytes px(size_t(w) * h);
    std::mt19937 rng(5);
    for (uint8_t &v : px) v = uint8_t(rng());
    const std::string ours = dir.file("ours.pgm");
    ASSERT_EQ(write_pgm(px.data(), w, h, ours.c_str()), 1);

    cv::Mat by_opencv = cv::imread(ours, cv::IMREAD_UNCHANGED);
    ASSERT_EQ(by_opencv.type(), CV_8UC1);
    // The decoded matrix is continuous, so the range from datastart to dataend is exactly its
    // pixels, without row padding.
    EXPECT_EQ(Bytes(by_opencv.datastart, by_opencv.dataend), px);
    // OpenCV's file read by us.
    const std::string theirs = dir.file("opencv.pgm");
    ASSERT_TRUE(cv::imwrite(theirs, cv::Mat(h, w, CV_8U, px.data())));
    Read r = read(theirs);
    ASSERT_EQ(r.ok, 1);
    EXPECT_EQ(r.pixels, px);

    if (varelto::test::tool_for_check("convert")) {
        const std::string raw = dir.file("magick.gray");
        run("convert '" + ours + "' -depth 8 gray:'" + raw + "'");
        const std::string back = slurp(raw);
        EXPECT_EQ(Bytes(back.begin(), back.end()), px);
        const std::string made = dir.file("magick.pgm");
        // Raw grey data carry no header, so the size and depth have to be given on the command
        // line.
        run("convert -size " + std::to_string(w) + "x" + std::to_string(h) + " -depth 8 gray:'" + raw + "' '" + made +
            "'");
        Read m = read(made);
        ASSERT_EQ(m.ok, 1);
        EXPECT_EQ(m.pixels, px);
    }
    if (varelto::test::tool_for_check("pamfile")) {
        EXPECT_NE(run("pamfile '" + ours + "'").find("37 by 23"), std::string::npos);
        // netpbm's plain form lists the same samples; its binary form reads back.
        std::istringstream plain(run("pnmtoplainpnm '" + ours + "'"));
        std::string magic;
        int pw, ph, maxval;
        // Takes the four header fields first, so that the loop below meets only samples.
        plain >> magic >> pw >> ph >> maxval;
        EXPECT_EQ(magic, "P2");
        Bytes listed;
        int v;
        while (plain >> v) listed.push_back(uint8_t(v));
        EXPECT_EQ(listed, px);
        const std::string made = dir.file("netpbm.pgm");
        run("pgmramp -lr 64 4 > '" + made + "'");
        Read n = read(made);
        ASSERT_EQ(n.ok, 1);
        EXPECT_EQ(n.width, 64);
        EXPECT_EQ(n.height, 4);
        // Samples are stored row by row, so 0 and 63 are the two ends of the first row of a
        // left-to-right ramp.
        EXPECT_EQ(n.pixels[0], 0);
        EXPECT_EQ(n.pixels[63], 255);
    }
}
