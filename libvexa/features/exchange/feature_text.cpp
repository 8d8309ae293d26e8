// Feature files: one text file per photo with its features' positions and
// descriptors, written from and read into the feature store.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>

#include "core/util/path_util.h"
#include "exchange_text.h"
#include "runtime/jobs/progress_phase.h"
#include "vexa/cameras.h"
#include "vexa/store.h"

namespace varelto {

namespace {

constexpr int kDescriptorBytes = 128;
// The shortest feature line, "x y\n": a header count above the file size
// over this can only promise lines that are not there.
constexpr int64_t kShortestLine = 4;

struct FileCloser {
    void operator()(std::FILE *f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

struct LineBuffer {
    ~LineBuffer() { std::free(data); }
    char *data = nullptr;
    size_t size = 0;
};

// The next line without its end ("\n" or "\r\n"); false at the end of the file.
bool next_line(std::FILE *f, LineBuffer &buf, std::string_view &line)
{
    const ssize_t got = ::getline(&buf.data, &buf.size, f);
    if (got < 0) return false;
    line = std::string_view(buf.data, static_cast<size_t>(got));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    return true;
}

// One feature line: two finite coordinates, scale and orientation, then the
// 128 descriptor values 0..255 and nothing else. False with the reason.
bool parse_feature(std::string_view line, fpt_t &f, std::string &why)
{
    TextFields fields{line};
    double scale = 0, orientation = 0;
    if (!fields.number(f.u) || !fields.number(f.v)) {
        why = "does not begin with two coordinates";
        return false;
    }
    if (!std::isfinite(f.u) || !std::isfinite(f.v)) {
        why = "has a coordinate that is not finite";
        return false;
    }
    if (!fields.number(scale) || !fields.number(orientation)) {
        why = "has no scale and orientation";
        return false;
    }
    for (int k = 0; k < kDescriptorBytes; ++k) {
        int64_t value = 0;
        if (!fields.integer(value)) {
            why = "holds " + std::to_string(k) + " of the 128 descriptor values";
            return false;
        }
        if (value < 0 || value > 255) {
            why = "has descriptor value " + std::to_string(value) + " outside 0..255";
            return false;
        }
        f.desc[k] = static_cast<uint8_t>(value);
    }
    if (!fields.word().empty()) {
        why = "holds more than 128 descriptor values";
        return false;
    }
    return true;
}

// True when the photo's store now holds `features`.
bool store_photo(vexa_t *ctx, pht_t &p, std::vector<fpt_t> &features)
{
    const int n = static_cast<int>(features.size());
    fpt_t *array = nullptr;
    if (n > 0) {
        array = static_cast<fpt_t *>(safe_malloc(sizeof(fpt_t) * static_cast<uint64_t>(n)));
        if (!array) {
            std::fprintf(stderr, "vexa_import_features: no memory for the %d features of photo %d\n", n, p.id);
            return false;
        }
        std::memcpy(array, features.data(), sizeof(fpt_t) * static_cast<size_t>(n));
    }
    fpt_t *const old = p.fpt;
    const int old_cap = p.fcap, old_nf = p.nf;
    int written = 0;
#pragma omp critical(vexa_feature_store)
    {
        p.fpt = array;
        p.fcap = n;
        p.nf = n;
        written = vexa_export_fpt(ctx, p.id);
    }
    if (!written) {
        // The store keeps what it had; so does the photo.
        p.fpt = old;
        p.fcap = old_cap;
        p.nf = old_nf;
        safe_free(array);
        std::fprintf(stderr, "vexa_import_features: features of photo %d not stored\n", p.id);
        return false;
    }
    if (old) {
        safe_free(old);  // the photo had its features loaded: keep the new ones loaded instead
    } else {
        p.fpt = nullptr;
        p.fcap = 0;
        safe_free(array);
    }
    return true;
}

}  // namespace

std::string feature_text_path(std::string_view folder, std::string_view photo_path)
{
    const std::string_view name = file_name_any_separator(photo_path);
    if (name.size() == photo_path.size() || name.empty()) return {};
    return path_join(folder, name) + ".txt";
}

void feature_text_colour(const Mat &image, fpt_t &f)
{
    if (!image.data || image.width < 1 || image.height < 1 || image.channels < 1) return;
    if (image.depth != 1 && image.depth != 2) return;
    const auto clamped = [](double c, int size) {
        return static_cast<int64_t>(std::clamp(std::floor(c + 0.5), 0.0, size - 1.0));
    };
    const int64_t x = clamped(f.u, image.width), y = clamped(f.v, image.height);
    const uint8_t *px = image.data + ((y * image.width + x) * image.channels) * image.depth;
    const auto sample = [&](int k) -> uint8_t {
        if (image.depth == 1) return px[k];
        uint16_t s;
        std::memcpy(&s, px + 2 * k, 2);
        return static_cast<uint8_t>(s >> 8);  // the high byte
    };
    if (image.channels == 1) {
        f.red = f.green = f.blue = sample(0);
    } else if (image.channels == 2) {
        f.red = f.blue = sample(0);
        f.green = sample(1);
    } else {
        f.red = sample(0);
        f.green = sample(1);
        f.blue = sample(2);
    }
}

bool feature_text_write_photo(vexa_t *ctx, int32_t index, std::string_view folder)
{
    const pht_t &p = ctx->pht[index];
    const std::string path = feature_text_path(folder, p.path);
    if (path.empty()) return false;

    fpt_t *features = nullptr;
    int capacity = 0, n = 0;
#pragma omp critical(vexa_feature_store)
    n = std::max(vexa_import_fpt_ext(ctx, p.id, &capacity, &features), 0);
    // The store gives nothing back on a failed read: a photo that has
    // features gets no file rather than an empty one (an existing file stays).
    if (n == 0 && p.nf > 0) {
        safe_free(features);
        std::fprintf(stderr, "vexa_export_features: the %d features of photo %d cannot be read\n", p.nf, p.id);
        return false;
    }
    ExchangeWriter out(path);
    if (!out.ok()) {
        safe_free(features);
        return false;
    }

    out.integer(n);
    out.text(" 128\n");
    for (int i = 0; i < n; ++i) {
        const fpt_t &f = features[i];
        out.fixed(f.u, 1);
        out.text(" ");
        out.fixed(f.v, 1);
        out.text(" 1.0 0.0 ");
        for (int k = 0; k < kDescriptorBytes; ++k) {
            out.integer(f.desc[k]);
            out.text(" ");
        }
        out.text("\n");
    }
    safe_free(features);
    if (!out.close()) {
        std::fprintf(stderr, "vexa_export_features: %s could not be written\n", path.c_str());
        return false;
    }
    return true;
}

bool feature_text_read(const std::string &path, const Mat *image, std::vector<fpt_t> &out, std::string &error)
{
    out.clear();
    File f(std::fopen(path.c_str(), "rb"));
    if (!f) {
        error = "cannot be opened";
        return false;
    }
    LineBuffer buf;
    std::string_view line;
    int64_t count = 0, length = kDescriptorBytes;
    if (!next_line(f.get(), buf, line)) {
        error = "is empty";
        return false;
    }
    TextFields header{line};
    if (!header.integer(count) || count < 0 || count > INT32_MAX) {
        error = "line 1 has no valid feature count";
        return false;
    }
    if (!header.integer(length)) length = kDescriptorBytes;
    if (length != kDescriptorBytes || !header.word().empty()) {
        error = "line 1 announces descriptors other than 128 values";
        return false;
    }

    // The count only bounds what is reserved by what the file can hold: a
    // huge count in a short file is found short below.
    const long header_end = std::ftell(f.get());
    std::fseek(f.get(), 0, SEEK_END);
    const long size = std::ftell(f.get());
    std::fseek(f.get(), header_end, SEEK_SET);
    const int64_t room = std::max<int64_t>(size - header_end, 0) / kShortestLine + 1;
    out.reserve(static_cast<size_t>(std::min(count, room)));

    const bool colours = image && image->data && image->width >= 1 && image->height >= 1;
    int64_t number = 1;
    std::string why;
    while (static_cast<int64_t>(out.size()) < count) {
        if (!next_line(f.get(), buf, line)) {
            error = "announces " + std::to_string(count) + " features and ends after " + std::to_string(out.size()) +
                    " (line " + std::to_string(number) + ")";
            out.clear();
            return false;
        }
        ++number;
        fpt_t feature{};
        if (line.find('\0') != std::string_view::npos) why = "holds binary data";
        if (!why.empty() || !parse_feature(line, feature, why)) {
            error = "line " + std::to_string(number) + " " + why;
            out.clear();
            return false;
        }
        feature.id = static_cast<int32_t>(out.size()) + 1;
        if (colours) feature_text_colour(*image, feature);
        out.push_back(feature);
    }
    // Anything but empty lines after the announced features means the header
    // does not describe the file.
    while (next_line(f.get(), buf, line)) {
        ++number;
        if (!TextFields{line}.word().empty()) {
            error = "line " + std::to_string(number) + " lies past the " + std::to_string(count) +
                    " features the header announces";
            out.clear();
            return false;
        }
    }
    return true;
}

}  // namespace varelto

extern "C" {

void vexa_export_features(vexa_t *ctx, const char *folder)
{
    if (!ctx || !folder) return;
    if (!vexa_begin_import_fpt(ctx)) {
        std::fprintf(stderr, "vexa_export_features: the feature store cannot be opened\n");
        return;
    }
    {
        varelto::ProgressPhase phase(ctx, ctx->npht, "Exporting features...");
        const std::string_view dir(folder);
#pragma omp parallel for schedule(static)
        for (int32_t i = 0; i < ctx->npht; ++i) {
            try {
                if (varelto::feature_text_write_photo(ctx, i, dir)) phase.step();
            } catch (const std::exception &e) {
                std::fprintf(stderr, "vexa_export_features: photo %d: %s\n", ctx->pht[i].id, e.what());
            }
        }
    }
    vexa_end_import_fpt(ctx);
}

void vexa_import_features(vexa_t *ctx, const char *folder)
{
    if (!ctx || !folder) return;
    // The store is opened at the first file accepted: an import that
    // refuses every file creates and changes nothing.
    bool open = false;
    int stored = 0;
    {
        varelto::ProgressPhase phase(ctx, ctx->npht, "Importing features...");
        for (int32_t i = 0; i < ctx->npht; ++i) {
            pht_t &p = ctx->pht[i];
            try {
                const std::string path = varelto::feature_text_path(folder, p.path);
                if (path.empty()) continue;
                std::FILE *probe = std::fopen(path.c_str(), "rb");
                if (!probe) continue;  // no file: the photo keeps its features
                std::fclose(probe);
                Mat image{};
                if (!vexa_load_image(&image, p.path)) vexa_free_image(&image);
                std::vector<fpt_t> features;
                std::string error;
                const bool read = varelto::feature_text_read(path, &image, features, error);
                vexa_free_image(&image);
                if (!read) {
                    std::fprintf(stderr, "vexa_import_features: %s %s; photo %d (%s) keeps its features\n",
                                 path.c_str(), error.c_str(), p.id,
                                 std::string(varelto::file_name_any_separator(p.path)).c_str());
                    continue;
                }
                if (!open && !(open = vexa_begin_export_fpt(ctx) != 0)) {
                    std::fprintf(stderr, "vexa_import_features: the feature store cannot be opened\n");
                    break;
                }
                if (varelto::store_photo(ctx, p, features)) ++stored;
                phase.step();
            } catch (const std::bad_alloc &) {
                std::fprintf(stderr, "vexa_import_features: no memory for the features of photo %d\n", p.id);
            }
        }
    }
    if (open) vexa_end_export_fpt(ctx);
    // Files that were all refused leave the project as it was.
    if (stored > 0 && !vexa_export_photo(ctx))
        std::fprintf(stderr, "vexa_import_features: the photo table could not be rewritten\n");
}

}  // extern "C"
