// The buffered writer and the field cursor of the exchange files.

#include "exchange_text.h"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <utility>

namespace varelto {

namespace {

// Gathers output in memory and writes it in blocks of at least 64 KiB, and takes words and numbers
// off the front of a line. Appends report nothing: a failed write is remembered in failed_ until
// close() returns it. The reading side owns no text, only a view that shrinks from the front, so
// the line must outlive it.
constexpr size_t kFlushBytes = 1 << 16;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

void skip_space(std::string_view &s)
{
    size_t k = 0;
    while (k < s.size() && is_space(s[k])) ++k;
    s.remove_prefix(k);
}

// from_chars takes no leading '+', printf-style readers do.
std::string_view without_plus(std::string_view s)
{
    // "+-5" keeps its plus, so from_chars rejects it instead of reading -5.
    if (s.size() > 1 && s[0] == '+' && s[1] != '-') s.remove_prefix(1);
    return s;
}

}  // namespace

ExchangeWriter::ExchangeWriter(std::string path) : path_(std::move(path)), file_(std::fopen(path_.c_str(), "wb")) {}

ExchangeWriter::~ExchangeWriter()
{
    if (!file_) return;
    std::fclose(file_);
    std::remove(path_.c_str());
}

void ExchangeWriter::integer(int64_t value)
{
    // The longest int64_t takes 20 characters with its sign, so r.ec needs no check.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    buffer_.append(buf, r.ptr);
    flush_if_full();
}

void ExchangeWriter::fixed(double value, int digits)
{
    char buf[400];
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, digits);
    if (r.ec == std::errc()) {
        buffer_.append(buf, r.ptr);
    } else {  // beyond any coordinate; printf's form keeps the file readable
        char alt[32];
        std::snprintf(alt, sizeof alt, "%.*e", digits, value);
        buffer_ += alt;
    }
    flush_if_full();
}

void ExchangeWriter::flush_if_full()
{
    if (buffer_.size() >= kFlushBytes) flush();
}

bool ExchangeWriter::flush()
{
    if (!file_ || failed_) return false;
    if (!buffer_.empty() && std::fwrite(buffer_.data(), 1, buffer_.size(), file_) != buffer_.size()) failed_ = true;
    buffer_.clear();
    return !failed_;
}

bool ExchangeWriter::close()
{
    if (!file_) return false;
    // A failed flush skips fflush, but fclose below still runs and releases the handle.
    const bool written = flush() && std::fflush(file_) == 0;
    const bool closed = std::fclose(file_) == 0;
    // Null tells the destructor not to close again or remove the finished file.
    file_ = nullptr;
    if (written && closed) return true;
    std::remove(path_.c_str());
    return false;
}

std::string_view TextFields::word()
{
    skip_space(rest);
    size_t k = 0;
    while (k < rest.size() && !is_space(rest[k])) ++k;
    const std::string_view w = rest.substr(0, k);
    rest.remove_prefix(k);
    return w;
}

bool TextFields::number(double &out)
{
    // Parsing works on a copy, so a failure leaves rest where it was.
    std::string_view s = rest;
    skip_space(s);
    s = without_plus(s);
    const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    if (r.ec != std::errc()) return false;
    rest = s.substr(static_cast<size_t>(r.ptr - s.data()));
    return true;
}

bool TextFields::integer(int64_t &out)
{
    std::string_view s = rest;
    skip_space(s);
    s = without_plus(s);
    const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    // from_chars leaves out untouched here but sets ptr past all the digits, so the cursor still
    // moves beyond the number.
    if (r.ec == std::errc::result_out_of_range) {
        // As strtol does: the value saturates.
        out = s[0] == '-' ? INT64_MIN : INT64_MAX;
    } else if (r.ec != std::errc()) {
        return false;
    }
    // No space is required after the digits: "1.5" gives 1 and leaves ".5" for the next read.
    rest = s.substr(static_cast<size_t>(r.ptr - s.data()));
    return true;
}

}  // namespace varelto
