// Drone subtitle tracks, position files and the interpolation of positions.
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <vector>
#include <string>

#include <gtest/gtest.h>

#include "test_support.h"
#include "vexa.h"

namespace varelto {
// The smoothing of subtitle tracks (telemetry_track.cpp); `checks` counts its
// distance checks.
std::vector<video_pos_t> constant_speed_track(const std::vector<video_pos_t> &raw, uint64_t *checks);
}  // namespace varelto

namespace {

using varelto::test::ScratchDir;

struct Track {
    video_pos_t *p = nullptr;
    int n = 0;
    ~Track() { std::free(p); }
};

std::string write(const ScratchDir &dir, const std::string &name, const std::string &text)
{
    const std::string path = dir.file(name);
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

std::string home_block(int number, const char *time, double lon, double lat, double alt)
{
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "%d\n%s --> 00:00:09,999\nHOME(113.9000,22.5000) 2020.01.01 10:00:00\n"
                  "GPS(%.6f,%.6f,16) BAROMETER:%.1f\nISO:100 Shutter:100 EV:0 Fnum:F2.8\n\n",
                  number, time, lon, lat, alt);
    return buf;
}

TEST(SubtitleTrack, ReadsBothLayouts)
{
    ScratchDir dir;
    // HOME/GPS layout: GPS(lon, lat, n) BAROMETER:alt.
    {
        const std::string path = write(dir, "home.srt",
                                       home_block(1, "00:00:01,000", 113.95, 22.53, 120.5) +
                                           home_block(2, "00:00:02,500", 113.95, 22.53, 121.0));
        Track t;
        t.n = vexa_read_srt_pos(path.c_str(), &t.p);
        ASSERT_EQ(t.n, 2);
        EXPECT_DOUBLE_EQ(t.p[0].t, 1.0);
        EXPECT_DOUBLE_EQ(t.p[0].x, 22.53);
        EXPECT_DOUBLE_EQ(t.p[0].y, 113.95);
        EXPECT_DOUBLE_EQ(t.p[0].z, 120.5);
        EXPECT_DOUBLE_EQ(t.p[1].t, 2.5);
        EXPECT_DOUBLE_EQ(t.p[1].z, 121.0);
        EXPECT_EQ(t.p[1].ang1, 0.0);
    }
    // <font> layout with the "longtitude" spelling and spaces; no altitude
    // gives 0. Written with Windows line endings.
    {
        std::string text;
        for (int k = 1; k <= 2; ++k)
            text += std::to_string(k) + "\r\n00:01:0" + std::to_string(k) +
                    ",250 --> 00:01:02,000\r\n<font size=\"28\">SrtCnt : 1, DiffTime : 33ms\r\n"
                    "2020-01-01 10:00:00,000,000\r\n[iso : 100] [latitude : 22.5] [longtitude : 113.9] </font>\r\n\r\n";
        const std::string path = write(dir, "font.srt", text);
        Track t;
        t.n = vexa_read_srt_pos(path.c_str(), &t.p);
        ASSERT_EQ(t.n, 2);
        EXPECT_DOUBLE_EQ(t.p[0].t, 61.25);
        EXPECT_DOUBLE_EQ(t.p[0].x, 22.5);
        EXPECT_DOUBLE_EQ(t.p[0].y, 113.9);
        EXPECT_EQ(t.p[0].z, 0.0);
    }
}

TEST(SubtitleTrack, MalformedOrShortTracks)
{
    ScratchDir dir;
    // One block: no track.
    {
        Track t;
        const std::string path = write(dir, "one.srt", home_block(1, "00:00:01,000", 1, 2, 3));
        EXPECT_EQ(vexa_read_srt_pos(path.c_str(), &t.p), 0);
        EXPECT_EQ(t.p, nullptr);
    }
    // A malformed third block ends the track where it stands.
    {
        Track t;
        const std::string path =
            write(dir, "bad.srt",
                  home_block(1, "00:00:01,000", 1, 2, 3) + home_block(2, "00:00:02,000", 1, 2, 3) +
                      "3\n00:00:03,000 --> 00:00:04,000\nsomething else\n\n" + home_block(4, "00:00:04,000", 1, 2, 3));
        t.n = vexa_read_srt_pos(path.c_str(), &t.p);
        EXPECT_EQ(t.n, 2);
    }
    // Equal first and last times: the raw samples, no division by zero.
    {
        Track t;
        const std::string path = write(dir, "still.srt",
                                       home_block(1, "00:00:01,000", 10, 20, 3) +
                                           home_block(2, "00:00:01,000", 11, 21, 4));
        t.n = vexa_read_srt_pos(path.c_str(), &t.p);
        ASSERT_EQ(t.n, 2);
        EXPECT_DOUBLE_EQ(t.p[1].x, 21.0);
        EXPECT_DOUBLE_EQ(t.p[1].y, 11.0);
    }
    Track t;
    EXPECT_EQ(vexa_read_srt_pos(dir.file("missing.srt").c_str(), &t.p), 0);
}

TEST(SubtitleTrack, EvensOutTheSpeedAlongThePath)
{
    ScratchDir dir;
    // Along latitude: raw positions 0, 1, 3, 6 at times 0..3 (a length of 6
    // in 3 s, speed 2): the even track lies at 0, 2, 4, 6. Altitudes stay.
    std::string text;
    const double lat[4] = {0, 1, 3, 6};
    for (int k = 0; k < 4; ++k) {
        char time[32];
        std::snprintf(time, sizeof time, "00:00:0%d,000", k);
        text += home_block(k + 1, time, 100.0, lat[k], 50.0 + k);
    }
    Track t;
    t.n = vexa_read_srt_pos(write(dir, "fly.srt", text).c_str(), &t.p);
    ASSERT_EQ(t.n, 4);
    for (int k = 0; k < 4; ++k) {
        EXPECT_NEAR(t.p[k].x, 2.0 * k, 1e-9) << k;
        EXPECT_NEAR(t.p[k].y, 100.0, 1e-9);
        EXPECT_DOUBLE_EQ(t.p[k].z, 50.0 + k);
    }
    // A hovering drone stays at its first position.
    text.clear();
    for (int k = 0; k < 3; ++k) {
        char time[32];
        std::snprintf(time, sizeof time, "00:00:0%d,000", k);
        text += home_block(k + 1, time, 100.0, 5.0, 10.0);
    }
    Track h;
    h.n = vexa_read_srt_pos(write(dir, "hover.srt", text).c_str(), &h.p);
    ASSERT_EQ(h.n, 3);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(h.p[k].x, 5.0);
        EXPECT_EQ(h.p[k].y, 100.0);
    }
}

// The smoothing rule written out plainly: for each step, the first later
// sample more than 1e-6 away from the current position sets the heading.
std::vector<video_pos_t> plain_constant_speed(const std::vector<video_pos_t> &raw)
{
    const size_t n = raw.size();
    double length = 0.0;
    for (size_t k = 1; k < n; ++k) length += std::hypot(raw[k].x - raw[k - 1].x, raw[k].y - raw[k - 1].y);
    const double v = length / (raw[n - 1].t - raw[0].t);
    std::vector<video_pos_t> out(raw);
    double px = raw[0].x, py = raw[0].y;
    for (size_t k = 1; k < n; ++k) {
        for (size_t j = k; j < n; ++j) {
            const double dx = raw[j].x - px, dy = raw[j].y - py, e = std::hypot(dx, dy);
            if (e > 1e-6) {
                px += v * (raw[k].t - raw[k - 1].t) / e * dx;
                py += v * (raw[k].t - raw[k - 1].t) / e * dy;
                break;
            }
        }
        out[k] = video_pos_t{raw[k].t, px, py, raw[k].z, 0.0, 0.0, 0.0};
    }
    return out;
}

TEST(SubtitleTrack, SmoothingIsLinearForHoveringAndFollowsTheRule)
{
    // A drone that hovers for 100,000 samples: a bounded number of distance
    // checks per sample, not one per remaining sample.
    std::vector<video_pos_t> hover(100000);
    for (size_t k = 0; k < hover.size(); ++k) hover[k] = video_pos_t{0.1 * double(k), 22.5, 113.9, 10.0, 0, 0, 0};
    uint64_t checks = 0;
    const auto still = varelto::constant_speed_track(hover, &checks);
    EXPECT_LE(checks, 2 * hover.size());
    EXPECT_EQ(still.back().x, 22.5);
    EXPECT_EQ(still.back().y, 113.9);

    // Hovering spells (repeated positions), slow creeping and flights: the
    // same track as the rule written out plainly, and linear in effort.
    std::mt19937 rng(7);
    std::vector<video_pos_t> raw;
    double x = 22.5, y = 113.9;
    for (int k = 0; k < 20000; ++k) {
        const int phase = (k / 500) % 3;
        if (phase == 1) x += 1e-7 * double(rng() % 5);         // creeping, within 1e-6
        if (phase == 2) y += 1e-5 * (double(rng() % 100) - 30); // flying
        raw.push_back(video_pos_t{0.1 * k, x, y, double(k % 7), 0, 0, 0});
    }
    checks = 0;
    const auto fast = varelto::constant_speed_track(raw, &checks);
    const auto plain = plain_constant_speed(raw);
    ASSERT_EQ(fast.size(), plain.size());
    for (size_t k = 0; k < raw.size(); ++k) {
        ASSERT_EQ(fast[k].x, plain[k].x) << k;
        ASSERT_EQ(fast[k].y, plain[k].y) << k;
        ASSERT_EQ(fast[k].z, raw[k].z) << k;
    }
    EXPECT_LE(checks, 20 * raw.size());
}

TEST(PositionFile, NonFiniteValuesAndExtremeDates)
{
    ScratchDir dir;
    const std::string path = write(dir, "odd.txt",
                                   "IMG_0 22.5 nan 120 1 2 3\n"                        // dropped
                                   "IMG_1 22.5 113.9 inf 1 2 3\n"                      // dropped
                                   "IMG_2 22.5 113.9 120 1 -inf 3 2024:05:01:10:00:00\n" // stops at the angle
                                   "IMG_3 22.5 113.9 120 1 2 3 -2147483648:1:1:0:0:0\n"
                                   "IMG_4 22.5 113.9 120 1 2 3 2147483647:99:99:99:99:99\n"
                                   "IMG_5 22.5 113.9 120 1 2 3 99999999999999999999:1:1:0:0:0\n"
                                   "IMG_6 22.5 113.9 120 1 2 3 2024:05:01:10:00:00\n"
                                   "IMG_7 22.5 113.9 120 1 2 3 2024:05:01:10:01:00\n");
    Track t;
    t.n = vexa_read_video_pos(path.c_str(), &t.p);
    ASSERT_EQ(t.n, 6);
    EXPECT_DOUBLE_EQ(t.p[0].ang1, 1.0);
    EXPECT_EQ(t.p[0].ang2, 0.0);
    EXPECT_EQ(t.p[0].ang3, 0.0);
    EXPECT_EQ(t.p[0].t, 0.0);
    for (int i = 0; i < t.n; ++i) {
        EXPECT_TRUE(std::isfinite(t.p[i].x) && std::isfinite(t.p[i].y) && std::isfinite(t.p[i].z)) << i;
        EXPECT_TRUE(std::isfinite(t.p[i].ang1) && std::isfinite(t.p[i].ang2) && std::isfinite(t.p[i].ang3)) << i;
    }
    // Dates out of range are not read; the first good one is the origin.
    EXPECT_EQ(t.p[1].t, 0.0);
    EXPECT_EQ(t.p[2].t, 0.0);
    EXPECT_EQ(t.p[3].t, 0.0);
    EXPECT_EQ(t.p[4].t, 0.0);
    EXPECT_DOUBLE_EQ(t.p[5].t, 60.0);
}

TEST(PositionFile, FieldsDatesAndDroppedLines)
{
    ScratchDir dir;
    const std::string path = write(dir, "pos.txt",
                                   "IMG_0 22.5 113.9 120 1 2 3 2024:05:01:10:00:00\n"
                                   "IMG_1, 22.5, 113.9, 120, 1, 2, abc, 2024:05:01:10:00:00\n"
                                   "IMG_2\t22.6\t113.8\t121\t4\t5\t6\t2024:05:01:10:00:30\r\n"
                                   "IMG_3 22.7 oops 122\n"
                                   "\n"
                                   "IMG_4   22.8,,113.7 123\n");
    Track t;
    t.n = vexa_read_video_pos(path.c_str(), &t.p);
    ASSERT_EQ(t.n, 4);
    EXPECT_DOUBLE_EQ(t.p[0].x, 22.5);
    EXPECT_DOUBLE_EQ(t.p[0].ang3, 3.0);
    EXPECT_EQ(t.p[0].t, 0.0);
    // The seventh field is not a number: stored as far as read, no time.
    EXPECT_DOUBLE_EQ(t.p[1].ang2, 2.0);
    EXPECT_EQ(t.p[1].ang3, 0.0);
    EXPECT_EQ(t.p[1].t, 0.0);
    EXPECT_DOUBLE_EQ(t.p[2].t, 30.0);
    EXPECT_DOUBLE_EQ(t.p[2].ang1, 4.0);
    // Runs of separators count as one; a line without attitudes keeps 0s.
    EXPECT_DOUBLE_EQ(t.p[3].y, 113.7);
    EXPECT_DOUBLE_EQ(t.p[3].z, 123.0);
    EXPECT_EQ(t.p[3].ang1, 0.0);

    Track none;
    EXPECT_EQ(vexa_read_video_pos(dir.file("missing.txt").c_str(), &none.p), 0);
}

TEST(TrackPosition, InterpolatesAndExtrapolates)
{
    const video_pos_t track[3] = {{0, 0, 0, 100, 0, 0, 0}, {2, 10, 20, 110, 0, 0, 0}, {4, 10, 40, 130, 0, 0, 0}};
    double out[3];
    struct Case {
        double t;
        int segment;
        double x, y, z;
    };
    for (const Case &c : {Case{2, 0, 10, 20, 110}, Case{1, 0, 5, 10, 105}, Case{3, 1, 10, 30, 120},
                          Case{-2, 0, -10, -20, 90}, Case{6, 1, 10, 60, 150}, Case{4, 1, 10, 40, 130}}) {
        EXPECT_EQ(vexa_get_pos(3, track, c.t, out), c.segment) << c.t;
        EXPECT_DOUBLE_EQ(out[0], c.x) << c.t;
        EXPECT_DOUBLE_EQ(out[1], c.y) << c.t;
        EXPECT_DOUBLE_EQ(out[2], c.z) << c.t;
    }
    EXPECT_EQ(vexa_get_pos(1, track, 1.0, out), -1);
    // A time that lies in no segment (not a number) leaves out untouched.
    out[0] = 99;
    EXPECT_EQ(vexa_get_pos(3, track, std::nan(""), out), -1);
    EXPECT_EQ(out[0], 99);
    // Two samples at one time give the first one's position, not NaN.
    const video_pos_t same[2] = {{1, 3, 4, 5, 0, 0, 0}, {1, 6, 7, 8, 0, 0, 0}};
    EXPECT_EQ(vexa_get_pos(2, same, 1.0, out), 0);
    EXPECT_EQ(out[0], 3.0);
}

}  // namespace
