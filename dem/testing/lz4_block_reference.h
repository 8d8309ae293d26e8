// A reader of LZ4's published block format, written from the format
// description alone, so that the tests check our blobs without the library
// that wrote them: sequences of a token (literal length, match length - 4),
// literals, a little-endian 16-bit offset and extra length bytes of 255; the
// last sequence holds literals only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace varelto::dem::test {

inline std::optional<std::vector<uint8_t>> lz4_block_reference(const uint8_t *src, size_t n)
{
    std::vector<uint8_t> out;
    size_t i = 0;
    auto extra_length = [&](size_t &length) {
        uint8_t b = 255;
        while (b == 255) {
            if (i >= n) return false;
            b = src[i++];
            length += b;
        }
        return true;
    };
    while (i < n) {
        const uint8_t token = src[i++];
        size_t literals = token >> 4;
        if (literals == 15 && !extra_length(literals)) return std::nullopt;
        if (literals > n - i) return std::nullopt;
        out.insert(out.end(), src + i, src + i + literals);
        i += literals;
        if (i == n) return out;  // the last sequence
        if (n - i < 2) return std::nullopt;
        const size_t offset = src[i] | (size_t{src[i + 1]} << 8);
        i += 2;
        size_t length = token & 15;
        if (length == 15 && !extra_length(length)) return std::nullopt;
        length += 4;
        if (offset == 0 || offset > out.size()) return std::nullopt;
        const size_t from = out.size() - offset;
        for (size_t k = 0; k < length; ++k) out.push_back(out[from + k]);
    }
    return std::nullopt;  // a block never ends with a match
}

}  // namespace varelto::dem::test
