/*
 * Serves a file line by line from a fixed buffer and cuts lines into tokens. next() copies bytes
 * up to an LF and calls fill() whenever the buffer is used up, so a line may span several chunks.
 * The read position lives in the object between calls, and split_tokens() and token_number() then
 * work on the returned strings alone.
 */
#include "text_lines.h"

#include <cstring>

#include "vexa/util.h"

namespace varelto::orientation {

TextLines::TextLines(const char *path) : file_(path ? fopen_utf8(path, "rb") : nullptr) {}

TextLines::~TextLines()
{
    if (file_) std::fclose(file_);
}

bool TextLines::fill()
{
    if (eof_) return false;
    len_ = std::fread(buf_, 1, sizeof buf_, file_);
    pos_ = 0;
    // Only the first chunk can hold a byte-order mark, so later chunks keep such bytes as text.
    if (first_) {
        first_ = false;
        const auto *b = reinterpret_cast<const unsigned char *>(buf_);
        if (len_ >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF)
            pos_ = 3;
        else if (len_ >= 2 && ((b[0] == 0xFF && b[1] == 0xFE) || (b[0] == 0xFE && b[1] == 0xFF)))
            pos_ = 2;
    }
    if (len_ == 0) eof_ = true;
    return len_ > 0;
}

bool TextLines::next(std::string &line)
{
    line.clear();
    too_long_ = false;
    if (!file_) return false;
    bool any = false;
    for (;;) {
        if (pos_ >= len_ && !fill()) break;
        any = true;
        const char *start = buf_ + pos_;
        const void *lf = std::memchr(start, '\n', len_ - pos_);
        const size_t n = lf ? static_cast<size_t>(static_cast<const char *>(lf) - start) : len_ - pos_;
        const size_t room = line.size() < kMaxLineBytes ? kMaxLineBytes - line.size() : 0;
        // The excess is dropped but still consumed, so the next call starts on a fresh line: of
        // 1500 bytes, 1023 are kept.
        if (n > room) too_long_ = true;
        line.append(start, n < room ? n : room);
        pos_ += n;
        if (lf) {
            ++pos_;
            break;
        }
    }
    if (!any) return false;
    ++number_;
    return true;
}

std::vector<std::string> split_tokens(const std::string &line)
{
    std::vector<std::string> out;
    size_t i = 0;
    const char *sep = "\t\n\r ,;";
    while (i < line.size()) {
        i = line.find_first_not_of(sep, i);
        if (i == std::string::npos) break;
        size_t j = line.find_first_of(sep, i);
        if (j == std::string::npos) j = line.size();
        out.push_back(line.substr(i, j - i));
        i = j;
    }
    return out;
}

bool token_number(const std::string &token, double &value) { return std::sscanf(token.c_str(), "%lf", &value) == 1; }

}  // namespace varelto::orientation
