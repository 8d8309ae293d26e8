// Binary PGM (P5) files of 8-bit grey images: one reader and four writers
// that scale float, 16-bit and Matf samples to bytes.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>

#include "img.h"
#include "img_internal.h"
#include "pgm/pgm.h"
#include "pgm/utf8_file.h"

using namespace varelto::img;

namespace {

struct FileCloser {
    void operator()(FILE *f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

using Bytes = CBuffer<uint8_t>;

// The next header number: white space and "#" comments (to the end of the
// line) before it, decimal digits, ended by one white-space character or a
// comment. -1 when there is none or it exceeds 2^31 - 1.
int64_t header_number(FILE *f)
{
    int ch = std::fgetc(f);
    for (;;) {
        if (ch == '#') {
            while (ch != EOF && ch != '\n' && ch != '\r') ch = std::fgetc(f);
        } else if (ch != EOF && std::isspace(ch)) {
            ch = std::fgetc(f);
        } else {
            break;
        }
    }
    if (ch == EOF || !std::isdigit(ch)) return -1;
    int64_t v = 0;
    while (ch != EOF && std::isdigit(ch)) {
        v = v * 10 + (ch - '0');
        if (v > INT32_MAX) return -1;
        ch = std::fgetc(f);
    }
    if (ch == '#') {
        while (ch != EOF && ch != '\n' && ch != '\r') ch = std::fgetc(f);
    } else if (ch == EOF || !std::isspace(ch)) {
        return -1;
    }
    return v;
}

bool write_file(const char *path, const uint8_t *bytes, int width, int height)
{
    File f(fopen_utf8(path, "wb"));
    if (!f) return false;
    const size_t n = static_cast<size_t>(width) * height;
    bool ok = std::fprintf(f.get(), "P5\n%d\n%d\n%d\n", width, height, 255) > 0;
    ok = ok && std::fwrite(bytes, 1, n, f.get()) == n;
    ok = ok && std::fflush(f.get()) == 0;
    return std::fclose(f.release()) == 0 && ok;
}

bool writable(const void *samples, int width, int height, const char *path)
{
    return samples && path && width > 0 && height > 0 &&
           static_cast<int64_t>(width) * height <= std::numeric_limits<int32_t>::max();
}

// Rule A: minimum to 0, maximum to 255, floor of the scaled offset. Equal
// samples give 0. Samples that are not finite take no part in the range
// (not-a-number gives 0, an infinity the nearer end).
template <class T>
Bytes scale_to_bytes(const T *samples, size_t n)
{
    Bytes out = c_alloc<uint8_t>(n);
    if (!out) return out;
    double lo = INFINITY, hi = -INFINITY;
    for (size_t i = 0; i < n; ++i) {
        const double v = samples[i];
        if (!std::isfinite(v)) continue;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    const double scale = hi > lo ? 255 / (hi - lo) : 0;
    for (size_t i = 0; i < n; ++i) {
        const double v = std::floor((double(samples[i]) - lo) * scale);
        out[i] = v >= 0 ? static_cast<uint8_t>(std::min(v, 255.0)) : 0;
    }
    return out;
}

}  // namespace

int varelto::img::read_pgm_stream(FILE *f, uint8_t **data, int *width, int *height)
{
    if (std::fgetc(f) != 'P' || std::fgetc(f) != '5') return 0;
    const int64_t w = header_number(f);
    const int64_t h = header_number(f);
    const int64_t maxval = header_number(f);
    if (w < 1 || h < 1 || w * h > std::numeric_limits<int32_t>::max() || maxval < 1 || maxval > 255) return 0;
    const size_t n = static_cast<size_t>(w * h);
    Bytes pixels = c_alloc<uint8_t>(n);
    if (!pixels || std::fread(pixels.get(), 1, n, f) != n) return 0;
    *data = pixels.release();
    *width = static_cast<int>(w);
    *height = static_cast<int>(h);
    return 1;
}

extern "C" int read_pgm(uint8_t **data, int *width, int *height, const char *path)
{
    if (!data || !width || !height || !path) return 0;
    File f(fopen_utf8(path, "rb"));
    return f ? read_pgm_stream(f.get(), data, width, height) : 0;
}

extern "C" int write_pgm(const uint8_t *samples, int width, int height, const char *path)
{
    if (!writable(samples, width, height, path)) return 0;
    return write_file(path, samples, width, height) ? 1 : 0;
}

extern "C" int write_pgm_float(const float *samples, int width, int height, const char *path)
{
    if (!writable(samples, width, height, path)) return 0;
    Bytes bytes = scale_to_bytes(samples, static_cast<size_t>(width) * height);
    return bytes && write_file(path, bytes.get(), width, height) ? 1 : 0;
}

extern "C" int write_pgm_short(const int16_t *samples, int width, int height, const char *path)
{
    if (!writable(samples, width, height, path)) return 0;
    Bytes bytes = scale_to_bytes(samples, static_cast<size_t>(width) * height);
    return bytes && write_file(path, bytes.get(), width, height) ? 1 : 0;
}

// Rule B, in single precision: grey = luma of three channels or the one
// sample; the range starts at [1e10, 0] so all-negative data scale from
// their minimum to 0.
extern "C" int write_fpgm(const Matf *m, const char *path)
{
    if (!m || !typed_consistent(m) || !writable(m->data, m->width, m->height, path) || m->channels < 1) return 0;
    const size_t n = static_cast<size_t>(m->width) * m->height;
    Bytes out = c_alloc<uint8_t>(n);
    if (!out) return 0;
    auto grey = [&](size_t i) -> float {
        const float *s = m->data + i * m->channels;
        if (m->channels == 3) {
            float g = 0.587f * s[1] + 0.299f * s[0];
            return g + 0.114f * s[2];
        }
        return m->channels == 1 ? s[0] : 0.0f;
    };
    float hi = 0, lo = 1e10f;
    for (size_t i = 0; i < n; ++i) {
        const float g = grey(i);
        if (!std::isfinite(g)) continue;
        hi = std::max(hi, g);
        lo = std::min(lo, g);
    }
    const float scale = hi > lo ? 255.0f / (hi - lo) : 0.0f;
    for (size_t i = 0; i < n; ++i) {
        const float v = (grey(i) - lo) * scale;
        out[i] = v >= 0 ? static_cast<uint8_t>(std::min(v, 255.0f)) : 0;
    }
    return write_file(path, out.get(), m->width, m->height) ? 1 : 0;
}
