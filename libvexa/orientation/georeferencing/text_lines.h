// Line reading of the position and control files: 8-bit text in chunks,
// a leading byte-order mark skipped, lines ending at LF, at most 1023 bytes
// each.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace varelto::orientation {

constexpr size_t kMaxLineBytes = 1023;

class TextLines {
public:
    // Opens `path` (UTF-8); ok() tells whether it opened.
    explicit TextLines(const char *path);
    ~TextLines();
    TextLines(const TextLines &) = delete;
    TextLines &operator=(const TextLines &) = delete;

    bool ok() const { return file_ != nullptr; }
    // The next line without its LF (a last line without LF counts); false at
    // the end. A line longer than kMaxLineBytes sets too_long() and is
    // returned cut.
    bool next(std::string &line);
    bool too_long() const { return too_long_; }
    // 1-based number of the line last returned.
    int number() const { return number_; }

private:
    bool fill();

    FILE *file_ = nullptr;
    char buf_[1024];
    size_t len_ = 0, pos_ = 0;
    bool first_ = true, eof_ = false, too_long_ = false;
    int number_ = 0;
};

// Splits at tab, LF, CR, space, comma and semicolon; runs of separators
// count as one.
std::vector<std::string> split_tokens(const std::string &line);

// The token as a number ("%lf"); false when it does not scan.
bool token_number(const std::string &token, double &value);

}  // namespace varelto::orientation
