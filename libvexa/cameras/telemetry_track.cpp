// Telemetry of drone videos: subtitle tracks (two layouts of drone .srt
// files), plain position files, and the position of a frame by time.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "vexa.h"

namespace {

struct FileCloser {
    void operator()(FILE *f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

constexpr int kLine = 1024;  // lines are read up to 1,023 characters

// One line as a text file reads it: a "\r\n" ending counts as "\n" (files
// written on Windows).
bool read_line(FILE *f, char *buf)
{
    if (!std::fgets(buf, kLine, f)) return false;
    const size_t n = std::strlen(buf);
    if (n >= 2 && buf[n - 2] == '\r' && buf[n - 1] == '\n') {
        buf[n - 2] = '\n';
        buf[n - 1] = '\0';
    }
    return true;
}

bool starts_with(const char *s, const char *prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

// Number of the last block: its first line, then everything up to and
// including the next empty line.
int last_block_number(FILE *f)
{
    char line[kLine];
    int last = 0;
    while (read_line(f, line)) {
        int number = 0;
        if (std::sscanf(line, "%d", &number) == 1) last = number;
        while (read_line(f, line))
            if (std::strcmp(line, "\n") == 0) break;
    }
    return last;
}

// The data line of the second layout, spaces removed:
// [latitude:..][longitude:..] (or "longtitude") and optionally [altitude:..].
bool parse_font_block(std::string data, video_pos_t &s)
{
    std::string packed;
    for (char c : data)
        if (c != ' ') packed += c;
    size_t at = packed.find("latitude");
    if (at == std::string::npos || std::sscanf(packed.c_str() + at, "latitude:%lf", &s.x) != 1) return false;
    at = packed.find("longitude");
    if (at != std::string::npos) {
        if (std::sscanf(packed.c_str() + at, "longitude:%lf", &s.y) != 1) return false;
    } else {
        at = packed.find("longtitude");
        if (at == std::string::npos || std::sscanf(packed.c_str() + at, "longtitude:%lf", &s.y) != 1) return false;
    }
    at = packed.find("altitude");
    s.z = 0.0;
    if (at != std::string::npos && std::sscanf(packed.c_str() + at, "altitude:%lf", &s.z) != 1) return false;
    return true;
}

// Reads blocks until one does not have the expected shape.
std::vector<video_pos_t> read_srt_blocks(FILE *f, int capacity)
{
    std::vector<video_pos_t> out;
    char line[kLine];
    while (int(out.size()) < capacity) {
        video_pos_t s{};
        int h = 0, m = 0, sec = 0, ms = 0;
        if (!read_line(f, line)) break;                                                          // number
        if (!read_line(f, line) || std::sscanf(line, "%d:%d:%d,%d", &h, &m, &sec, &ms) != 4) break; // time
        if (!read_line(f, line)) break;
        if (starts_with(line, "HOME")) {
            int count = 0;
            double lon = 0.0, lat = 0.0, alt = 0.0;
            if (!read_line(f, line) ||
                std::sscanf(line, "GPS(%lf,%lf,%d) BAROMETER:%lf", &lon, &lat, &count, &alt) != 4)
                break;
            s.x = lat, s.y = lon, s.z = alt;
            read_line(f, line);  // the block's last line
            read_line(f, line);  // the blank separator
        } else if (starts_with(line, "<font")) {
            if (!read_line(f, line) || !read_line(f, line) || !parse_font_block(line, s)) break;
            read_line(f, line);  // the blank separator
        } else {
            break;
        }
        s.t = h * 3600.0 + m * 60.0 + sec + ms / 1000.0;
        out.push_back(s);
    }
    return out;
}

video_pos_t *to_heap(const std::vector<video_pos_t> &samples)
{
    auto *track = static_cast<video_pos_t *>(std::malloc(sizeof(video_pos_t) * samples.size()));
    if (track) std::memcpy(track, samples.data(), sizeof(video_pos_t) * samples.size());
    return track;
}

// Splits at tabs, spaces, commas, CR and LF; runs of separators count as one.
std::vector<std::string> fields_of(const char *line)
{
    std::vector<std::string> fields;
    std::string cur;
    for (const char *p = line; *p; ++p) {
        if (std::strchr("\t ,\r\n", *p)) {
            if (!cur.empty()) fields.push_back(cur);
            cur.clear();
        } else {
            cur += *p;
        }
    }
    if (!cur.empty()) fields.push_back(cur);
    return fields;
}

// The date and time field "year:month:day:hour:minute:second" as seconds
// (local time, daylight saving off); false when it is not such a field or a
// part is out of range (no arithmetic on it may overflow).
bool parse_date_time(const std::string &text, double &seconds)
{
    long long v[6];
    const char *p = text.c_str();
    for (int i = 0; i < 6; ++i) {
        if (i > 0 && *p++ != ':') return false;
        const bool negative = *p == '-';
        if (*p == '-' || *p == '+') ++p;
        if (*p < '0' || *p > '9') return false;
        long long x = 0;
        for (; *p >= '0' && *p <= '9'; ++p)
            if ((x = x * 10 + (*p - '0')) > 1000000) return false;
        v[i] = negative ? -x : x;
    }
    static const long long lo[6] = {1, 1, 1, 0, 0, 0}, hi[6] = {9999, 12, 31, 23, 59, 60};
    for (int i = 0; i < 6; ++i)
        if (v[i] < lo[i] || v[i] > hi[i]) return false;
    std::tm tm{};
    tm.tm_year = int(v[0] - 1900);
    tm.tm_mon = int(v[1] - 1);
    tm.tm_mday = int(v[2]);
    tm.tm_hour = int(v[3]);
    tm.tm_min = int(v[4]);
    tm.tm_sec = int(v[5]);
    tm.tm_isdst = 0;
    seconds = double(std::mktime(&tm));  // years up to 9999 fit a 64-bit time
    return true;
}

// A field read with "%lf" that is a finite number; `out` is set only then.
bool finite_number(const std::string &field, double &out)
{
    double x = 0.0;
    if (std::sscanf(field.c_str(), "%lf", &x) != 1 || !std::isfinite(x)) return false;
    out = x;
    return true;
}

}  // namespace

namespace varelto {

// Moves along the recorded path at the average speed of the whole track, so
// that jittery subtitle positions become an even flight. Each step heads for
// the first later sample that lies more than 1e-6 from the current position.
// Linear for a drone that hovers: runs of equal positions are passed in one
// step, and once no later sample lies apart the position stays for good.
// `checks` (may be NULL) counts the distance checks.
std::vector<video_pos_t> constant_speed_track(const std::vector<video_pos_t> &raw, uint64_t *checks)
{
    const size_t n = raw.size();
    if (n == 0) return raw;
    double length = 0.0;
    for (size_t k = 1; k < n; ++k) length += std::hypot(raw[k].x - raw[k - 1].x, raw[k].y - raw[k - 1].y);
    const double span = raw[n - 1].t - raw[0].t;
    // No time between first and last sample: there is no speed to even out.
    if (!(span != 0.0) || !std::isfinite(length / span)) return raw;
    const double v = length / span;
    // run_end[j]: the first sample after j at another position than sample j.
    std::vector<size_t> run_end(n);
    run_end[n - 1] = n;
    for (size_t j = n - 1; j-- > 0;)
        run_end[j] = (raw[j + 1].x == raw[j].x && raw[j + 1].y == raw[j].y) ? run_end[j + 1] : j + 1;
    std::vector<video_pos_t> out(n);
    out[0] = raw[0];
    double px = raw[0].x, py = raw[0].y;
    bool settled = false;  // no later sample lies apart from P: P stays
    for (size_t k = 1; k < n; ++k) {
        for (size_t j = k; !settled; j = run_end[j]) {
            if (j >= n) {
                settled = true;
                break;
            }
            if (checks) ++*checks;
            const double dx = raw[j].x - px, dy = raw[j].y - py, e = std::hypot(dx, dy);
            if (e > 1e-6) {
                const double f = v * (raw[k].t - raw[k - 1].t) / e;
                px += f * dx;
                py += f * dy;
                break;
            }
        }
        out[k] = video_pos_t{raw[k].t, px, py, raw[k].z, 0.0, 0.0, 0.0};
    }
    return out;
}

}  // namespace varelto

extern "C" {

VEXA_API int vexa_read_srt_pos(const char *path, video_pos_t **track)
{
    if (!track) return 0;
    *track = nullptr;
    File f(path ? fopen_utf8(path, "rb") : nullptr);
    if (!f) return 0;
    const int capacity = last_block_number(f.get());
    if (capacity < 2) return 0;
    std::rewind(f.get());
    const std::vector<video_pos_t> raw = read_srt_blocks(f.get(), capacity);
    if (raw.size() < 2) return 0;
    const std::vector<video_pos_t> even = varelto::constant_speed_track(raw, nullptr);
    *track = to_heap(even);
    return *track ? int(even.size()) : 0;
}

VEXA_API int vexa_read_video_pos(const char *path, video_pos_t **track)
{
    if (!track) return 0;
    *track = nullptr;
    File f(path ? fopen_utf8(path, "rb") : nullptr);
    if (!f) return 0;
    char line[kLine];
    std::vector<video_pos_t> samples;
    bool have_origin = false;
    double origin = 0.0;
    while (std::fgets(line, kLine, f.get())) {
        const std::vector<std::string> fields = fields_of(line);
        video_pos_t s{};
        double *values[6] = {&s.x, &s.y, &s.z, &s.ang1, &s.ang2, &s.ang3};
        size_t k = 1;  // field 1: the name
        bool complete = true;
        // A value that is not a finite number counts as no number.
        for (int v = 0; v < 6; ++v, ++k) {
            if (k >= fields.size() || !finite_number(fields[k], *values[v])) {
                complete = false;
                break;
            }
        }
        if (!complete && k < 4) continue;  // no x, y, z: the line is dropped
        double seconds = 0.0;
        if (complete && k < fields.size() && parse_date_time(fields[k], seconds)) {
            if (!have_origin) origin = seconds, have_origin = true;
            s.t = seconds - origin;
        }
        samples.push_back(s);
    }
    if (samples.empty()) return 0;
    *track = to_heap(samples);
    return *track ? int(samples.size()) : 0;
}

VEXA_API int vexa_get_pos(int n, const video_pos_t *track, double t, double *out)
{
    if (n < 2 || !track || !out) return -1;
    int i = -1;
    if (t < track[0].t)
        i = 0;
    else if (t > track[n - 1].t)
        i = n - 2;
    else
        for (int k = 0; k + 1 < n; ++k)
            if (track[k].t <= t && t <= track[k + 1].t) {
                i = k;
                break;
            }
    if (i < 0) return -1;
    const video_pos_t &a = track[i], &b = track[i + 1];
    const double span = b.t - a.t;
    // Two samples at the same time: the first one's position.
    const double u = span != 0.0 ? (t - a.t) / span : 0.0;
    out[0] = (1 - u) * a.x + u * b.x;
    out[1] = (1 - u) * a.y + u * b.y;
    out[2] = (1 - u) * a.z + u * b.z;
    return i;
}

}  // extern "C"
