// Internal side of the text conversions of the flat interface.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace varelto {

// Converts `size` bytes from one iconv character set to another; nothing when
// the text does not convert exactly (no substitutions).
std::optional<std::string> convert_charset(const char *to, const char *from, const char *text, size_t size);

// Copies `text` into a field of `size` bytes (size >= 1), NUL-terminated; a
// text that does not fit is cut before the last whole UTF-8 character that
// does. Returns the bytes copied.
size_t copy_utf8_cut(char *field, size_t size, std::string_view text);

}  // namespace varelto
