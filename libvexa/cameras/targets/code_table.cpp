// The table of rotation-invariant ring codes and its text file.

#include "vexa/targets.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr int kMaxBits = 20;

// Rotates the pattern left by one bit within n bits.
unsigned rotate_left(unsigned value, int n) { return ((value << 1) | (value >> (n - 1))) & ((1u << n) - 1u); }

struct FileCloser {
    void operator()(FILE *f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

}  // namespace

extern "C" {

// Overwrites the table without freeing an earlier array, so a filled table has to go through
// codes_final first.
VEXA_API void codes_init(codes_t *table, int nbits)
{
    if (!table) return;
    const int n = std::clamp(nbits, 0, kMaxBits);
    table->nbits = n;
    table->count = 0;
    table->codes = nullptr;
    if (n == 0) return;
    const unsigned m = 1u << n;
    // mark[v] is the smallest rotation of v, or -1 while v has not been reached.
    std::vector<int> mark(m, -1);
    std::vector<int> codes;
    // Counting upwards makes the first unmarked value the smallest of its rotations, and leaves
    // codes sorted. With 3 bits, 1 marks 2, 4 and 1, then 3 marks 6, 5 and 3, and 7 marks itself.
    // Starting at 1 leaves out the all-zero pattern.
    for (unsigned i = 1; i < m; ++i) {
        if (mark[i] >= 0) continue;
        unsigned r = i;
        for (int k = 0; k < n; ++k) {
            r = rotate_left(r, n);
            mark[r] = int(i);
        }
        codes.push_back(int(i));
    }
    table->codes = static_cast<int *>(safe_malloc(codes.size() * sizeof(int)));
    if (!table->codes) {
        table->nbits = 0;
        return;
    }
    std::copy(codes.begin(), codes.end(), table->codes);
    table->count = int(codes.size());
}

VEXA_API void codes_final(codes_t *table)
{
    if (!table) return;
    safe_free(table->codes);
    table->codes = nullptr;
    table->count = 0;
    table->nbits = 0;
}

// The most significant bit comes first, the order codes_id reads: code 3 of 3 bits gives 0, 1, 1.
VEXA_API void codes_bits(const codes_t *table, int code, uint8_t *bits)
{
    if (!table || !bits) return;
    const int n = table->nbits;
    for (int k = 0; k < n; ++k) bits[k] = uint8_t((unsigned(code) >> (n - 1 - k)) & 1u);
}

// Uses only nbits and not the codes array, so the detectors can pass a table that has just its bit
// count set.
VEXA_API int codes_id(const codes_t *table, const uint8_t *bits)
{
    if (!table || !bits) return 0;
    const int n = std::clamp(table->nbits, 0, kMaxBits);
    if (n == 0) return 0;
    unsigned value = 0;
    for (int k = 0; k < n; ++k) value = (value << 1) | (bits[k] ? 1u : 0u);
    // Has no effect up to 15 bits, where values stay below it. With 16 bits, sixteen ones (65535)
    // give 32768.
    unsigned best = 32768;
    for (int k = 0; k < n; ++k) {
        value = rotate_left(value, n);
        best = std::min(best, value);
    }
    return int(best);
}

VEXA_API int codes_export_file(const codes_t *table, const char *path)
{
    if (!table || !path) return 0;
    File f(fopen_utf8(path, "w"));
    if (!f) return 0;
    bool ok = std::fprintf(f.get(), "%d,%d\n", table->nbits, table->count) > 0;
    for (int k = 0; ok && k < table->count; ++k) ok = std::fprintf(f.get(), "%d\n", table->codes[k]) > 0;
    // Closing by hand lets a failed final flush count as an error, which FileCloser would ignore.
    // When a write has failed, release is not reached and FileCloser closes the file.
    return ok && std::fclose(f.release()) == 0 ? 1 : 0;
}

VEXA_API int codes_init_file(codes_t *table, const char *path)
{
    if (!table || !path) return 0;
    File f(fopen_utf8(path, "r"));
    if (!f) return 0;
    int nbits = 0, count = 0;
    // The range of nbits is tested before the shift that uses it.
    if (std::fscanf(f.get(), "%d,%d", &nbits, &count) != 2 || nbits < 0 || nbits > kMaxBits || count < 0 ||
        count > (1 << nbits))
        return 0;
    // Values are read into a temporary first, so a short file leaves the caller's table unchanged.
    std::vector<int> codes(static_cast<size_t>(count));
    for (int &c : codes)
        if (std::fscanf(f.get(), "%d", &c) != 1) return 0;
    int *array = count ? static_cast<int *>(safe_malloc(size_t(count) * sizeof(int))) : nullptr;
    if (count && !array) return 0;
    std::copy(codes.begin(), codes.end(), array);
    table->nbits = nbits;
    table->count = count;
    table->codes = array;
    return 1;
}

}  // extern "C"
