// Plain-text exchange of features and pair matches: the pieces shared by the
// feature files and the matching-graph file, and their internal operations.
// Numbers are written and read without the C locale's help, so a program
// that switched to a locale with decimal commas still writes and reads dots.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "mat_record.h"
#include "vexa/features.h"

namespace varelto {

// Text writer on a file opened for writing, buffered; close() reports whether
// everything reached the file, and a writer that was not closed removes the
// file again (a half-written exchange file is worse than none).
class ExchangeWriter {
public:
    explicit ExchangeWriter(std::string path);
    ~ExchangeWriter();
    ExchangeWriter(const ExchangeWriter &) = delete;
    ExchangeWriter &operator=(const ExchangeWriter &) = delete;

    bool ok() const { return file_ != nullptr; }
    void text(std::string_view s) { buffer_ += s; flush_if_full(); }
    void integer(int64_t value);
    // printf's "%.<digits>f".
    void fixed(double value, int digits);
    // False (with the file removed) when a write failed.
    bool close();

private:
    void flush_if_full();
    bool flush();

    std::string path_;
    std::FILE *file_ = nullptr;
    std::string buffer_;
    bool failed_ = false;
};

// A cursor over one line of text.
struct TextFields {
    std::string_view rest;
    // The next whitespace-separated word ("" at the end of the line).
    std::string_view word();
    // The next field as a number; false (the cursor unchanged) when the
    // next field does not begin with one.
    bool number(double &out);
    bool integer(int64_t &out);
};

// The feature file of a photo: the folder joined with the image file name
// (after its last '/' or '\\') and ".txt"; empty when the photo's path has
// no separator.
std::string feature_text_path(std::string_view folder, std::string_view photo_path);

// Writes the feature file of the photo at `index` (features read from the
// store inside the feature-store critical section); false when skipped.
bool feature_text_write_photo(vexa_t *ctx, int32_t index, std::string_view folder);

// Reads a feature file whole: ids 1, 2, ... in file order, colours from
// `image` when it has pixels. Every one of the header's count of lines must
// hold two finite coordinates, scale, orientation and 128 descriptor values
// 0..255, and nothing but empty lines may follow; otherwise false, `out`
// empty, with the reason (and its line) in `error`.
bool feature_text_read(const std::string &path, const Mat *image, std::vector<fpt_t> &out, std::string &error);

// The colour of the pixel nearest (u, v), clamped into the image.
void feature_text_colour(const Mat &image, fpt_t &f);

// Reads a matching-graph file into the context (see vexa_import_matching_graph).
void matching_graph_read(vexa_t *ctx, const char *path, bool verified);

// Checks a pair's matches against a robust fundamental matrix (stored in the
// pair): with more than 31 inliers only those are kept (in order) and the
// pair's homography is estimated from them. The new count.
int32_t matching_graph_verify_pair(vexa_t *ctx, pair_t &pair, std::vector<mpt_t> &matches);

}  // namespace varelto
