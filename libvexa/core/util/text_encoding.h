// Internal side of the text conversions of the flat interface.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace varelto {

// Converts `size` bytes from one iconv character set to another; nothing when
// the text does not convert exactly (no substitutions).
std::optional<std::string> convert_charset(const char *to, const char *from, const char *text, size_t size);

}  // namespace varelto
