// Base64 with the standard alphabet (RFC 4648), optionally wrapped after
// every 76 characters with a line feed. The decoder never fails: it skips
// line breaks where a group begins and gives meaningless bytes (of the right
// count) for characters outside the alphabet.

#include <cstdint>

#include "vexa/crypto.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint64_t kLine = 76;

// Six-bit value of a character; one outside the alphabet keeps its code.
inline uint32_t sextet(unsigned char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return c;
}

}  // namespace

extern "C" {

uint64_t base64_encode(const uint8_t *data, char *out, uint64_t length, int wrap)
{
    const uint64_t groups = length / 3;
    const uint64_t rest = length % 3;
    if (!out) return 4 * groups + (rest ? 4 : 0) + (wrap ? length / 57 : 0);

    uint64_t written = 0;
    uint64_t chars = 0;  // Base64 characters so far, line breaks not counted
    for (uint64_t g = 0; g < groups; ++g) {
        const uint8_t b0 = data[3 * g], b1 = data[3 * g + 1], b2 = data[3 * g + 2];
        out[written++] = kAlphabet[b0 >> 2];
        out[written++] = kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
        out[written++] = kAlphabet[((b1 & 15) << 2) | (b2 >> 6)];
        out[written++] = kAlphabet[b2 & 63];
        chars += 4;
        if (wrap && chars % kLine == 0) out[written++] = '\n';
    }
    if (rest) {
        const uint8_t b0 = data[3 * groups];
        const uint8_t b1 = rest == 2 ? data[3 * groups + 1] : 0;
        out[written++] = kAlphabet[b0 >> 2];
        out[written++] = kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
        out[written++] = rest == 2 ? kAlphabet[(b1 & 15) << 2] : '=';
        out[written++] = '=';
    }
    return written;
}

uint64_t base64_decode(const char *text, uint8_t *out, uint64_t length)
{
    uint64_t n = length;
    for (int k = 0; k < 2 && n > 0 && text[n - 1] == '='; ++k) --n;

    if (!out) {
        uint64_t l = n;
        if (l >= kLine + 1 && text[kLine] == '\n') l -= l / (kLine + 1);
        const uint64_t r = l % 4;
        return 3 * (l / 4) + (r == 2 ? 1 : r == 3 ? 2 : 0);
    }

    uint64_t written = 0;
    uint32_t s[4] = {0, 0, 0, 0};
    int have = 0;
    for (uint64_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (have == 0 && c == '\n') continue;
        s[have++] = sextet(c);
        if (have == 4) {
            out[written++] = static_cast<uint8_t>((s[0] << 2) | ((s[1] >> 4) & 3));
            out[written++] = static_cast<uint8_t>((s[1] << 4) | (s[2] >> 2));
            out[written++] = static_cast<uint8_t>((s[2] << 6) | s[3]);
            have = 0;
        }
    }
    if (have >= 2) out[written++] = static_cast<uint8_t>((s[0] << 2) | ((s[1] >> 4) & 3));
    if (have == 3) out[written++] = static_cast<uint8_t>((s[1] << 4) | (s[2] >> 2));
    return written;
}

}  // extern "C"
