/*
 * Checks the LZW and LZ4 buffer wrappers and the tile decoder built on them with round trips,
 * streams of known layout and malformed or cut input. Two helpers handle the buffers of the LZW
 * wrappers and hand back plain vectors, so an error and an empty result look alike to the tests. A
 * small bit writer builds an LZW stream without the encoder, and a separate reference decodes an
 * LZ4 block, so a mistake that encoder and decoder share would still show. The state pools are
 * process-wide, so their sizes include what other tests left there.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dem.h"
#include "elevation/codec/lzw_codec.h"
#include "elevation/codec/tile_blob.h"
#include "testing/lz4_block_reference.h"

namespace varelto::dem {
namespace {

// A null buffer with capacity 0 makes the wrapper allocate one, which is freed here after the
// copy. A result of 0 or less gives an empty vector.
std::vector<uint8_t> lzw_pack(const std::vector<uint8_t> &in)
{
    void *buf = nullptr;
    int cap = 0;
    const int n = vexa_lzw_compress(in.data(), static_cast<int>(in.size()), &buf, &cap);
    std::vector<uint8_t> out(static_cast<uint8_t *>(buf), static_cast<uint8_t *>(buf) + (n > 0 ? n : 0));
    safe_free(buf);
    return out;
}

std::vector<uint8_t> lzw_unpack(const std::vector<uint8_t> &stream, size_t cap)
{
    // The spare byte keeps data() non-null when cap is 0, since the wrapper turns down a null
    // destination.
    std::vector<uint8_t> out(cap + 1, 0xEE);
    const int n = vexa_lzw_decompress(stream.data(), static_cast<int>(stream.size()), out.data(),
                                      static_cast<int>(cap));
    out.resize(n > 0 ? n : 0);
    return out;
}

std::vector<uint8_t> random_bytes(size_t n, unsigned seed)
{
    // mt19937 yields the same sequence for a given seed on every platform, so a failing input can
    // be reproduced.
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v) b = static_cast<uint8_t>(rng());
    return v;
}

TEST(LzwCodec, EmptyStreamAndBadHeader)
{
    // Header 3 selects 12-bit codes. The end code equals next, which starts at 257; with d = 8 and
    // h = 254 it is written as (257 + 254) >> 1 = 255 in 8 bits and then a 1 bit, giving FF 01.
    const std::vector<uint8_t> empty_stream{0x03, 0xFF, 0x01};
    EXPECT_TRUE(lzw_unpack(empty_stream, 16).empty());
    // The encoder writes exactly these three bytes for an empty input.
    EXPECT_EQ(lzw_pack({}), empty_stream);

    const std::vector<uint8_t> bad{0x04, 0xFF, 0x01};
    EXPECT_EQ(lzw_unpack(bad, 16).size(), 0u);
    // A lambda converted to a plain function pointer cannot capture, so the byte reader reaches
    // its data and position through statics.
    static const std::vector<uint8_t> *source;
    static size_t pos;
    source = &bad;
    pos = 0;
    lzw_state_t *state = lzw_take(LzwPool::decoder);
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(lzw_decompress(
                  state, [](int) {}, [] { return pos < source->size() ? int{(*source)[pos++]} : -1; }),
              1);
    lzw_release(LzwPool::decoder, state);
    lzw_state_t no_tables;
    EXPECT_EQ(lzw_compress(&no_tables, [](int) {}, [] { return -1; }, 12), 1);
    // Release only marks the state free, so the pointer still refers to a live object owned by the
    // pool. A width of 13 is over the limit of 12.
    EXPECT_EQ(lzw_compress(state, [](int) {}, [] { return -1; }, 13), 1);
}

TEST(LzwCodec, RoundTrips)
{
    std::vector<uint8_t> pattern(100000);
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>((i * 7 + i / 13) % 251);
    // The identical bytes are coded as strings of length 1, 2, 3 and so on: 90 of them cover 4095
    // bytes, and from the second on each names the entry still being completed.
    const std::vector<std::pair<const char *, std::vector<uint8_t>>> cases = {
        {"4096 identical", std::vector<uint8_t>(4096, 0x5A)},
        {"100000 patterned (dictionary full and reset)", pattern},
        {"1 MB random", random_bytes(1 << 20, 7)},
        {"one byte", {42}},
    };
    for (const auto &[name, input] : cases) {
        SCOPED_TRACE(name);
        const std::vector<uint8_t> stream = lzw_pack(input);
        ASSERT_FALSE(stream.empty());
        EXPECT_EQ(lzw_unpack(stream, input.size()), input);
    }
    // Random bytes grow: the whole stream is still returned.
    EXPECT_GT(lzw_pack(random_bytes(1 << 20, 7)).size(), size_t{1} << 20);
}

// A bit stream written by hand from the format: adjusted-binary codes over
// 0 .. next, least significant bit first.
class StreamWriter {
public:
    explicit StreamWriter(int header) { bytes_.push_back(static_cast<uint8_t>(header)); }
    // The caller must pass the next the decoder will hold when it reads this code. With next =
    // 513, d is 9 and h is 510, so 512 is written as 1022 >> 1 = 511 in 9 bits and then 1022 & 1 =
    // 0.
    void code(int v, int next)
    {
        const int d = next < 512 ? 8 : next < 1024 ? 9 : next < 2048 ? 10 : 11;
        const int h = (1 << (d + 1)) - next - 1;
        if (v < h) {
            put(v, d);
        } else {
            put((v + h) >> 1, d);
            put((v + h) & 1, 1);
        }
    }
    std::vector<uint8_t> finish()
    {
        if (fill_) bytes_.push_back(static_cast<uint8_t>(acc_));
        return bytes_;
    }

private:
    // Places one bit at a time and shares no code with the encoder's BitWriter.
    void put(int v, int n)
    {
        for (int i = 0; i < n; ++i) {
            acc_ |= ((v >> i) & 1) << fill_;
            if (++fill_ == 8) {
                bytes_.push_back(static_cast<uint8_t>(acc_));
                acc_ = 0;
                fill_ = 0;
            }
        }
    }
    std::vector<uint8_t> bytes_;
    int acc_ = 0;
    int fill_ = 0;
};

TEST(LzwCodec, HandWrittenStreamAcrossCodeWidths)
{
    // 800 codes take next past 512 and 1024 (9-, 10- and 11-bit codes);
    // every third code is next - 1, the string still being defined.
    StreamWriter w(3);
    std::string expected;
    std::map<int, std::string> dict;
    std::string prev;
    int next = 257;
    for (int k = 0; k < 800; ++k) {
        int code;
        std::string s;
        if (k > 0 && k % 3 == 1) {
            code = next - 1;
            s = prev + prev[0];
        } else if (k > 0 && k % 3 == 2 && next > 260) {
            // The remainder is 2 here, so the code is always 259. That entry is filled at k = 3,
            // and the test on next keeps k = 2 from using it too early.
            code = 257 + k % 3;  // an entry defined long ago
            s = dict[code];
        } else {
            code = (k * 37 + 11) % 256;
            s = std::string(1, static_cast<char>(code));
        }
        w.code(code, next);
        // Mirrors the decoder: each code completes entry next - 1 with its own first byte. The
        // first code has no predecessor and completes nothing.
        if (k > 0) dict[next - 1] = prev + s[0];
        expected += s;
        prev = s;
        ++next;
    }
    ASSERT_GT(next, 1024);
    w.code(next, next);  // end
    const std::vector<uint8_t> stream = w.finish();
    // The extra room lets surplus output show up as a mismatch instead of being dropped at the
    // capacity.
    const std::vector<uint8_t> out = lzw_unpack(stream, expected.size() + 64);
    EXPECT_EQ(std::string(out.begin(), out.end()), expected);
    // A cut stream stops early with what was decoded.
    const std::vector<uint8_t> cut(stream.begin(), stream.begin() + stream.size() / 2);
    const std::vector<uint8_t> part = lzw_unpack(cut, expected.size());
    EXPECT_LT(part.size(), expected.size());
    EXPECT_EQ(std::string(part.begin(), part.end()), expected.substr(0, part.size()));
}

TEST(LzwCodec, ThreadsDecodeAtOnce)
{
    constexpr int kThreads = 8;
    std::vector<std::vector<uint8_t>> inputs, streams;
    for (int t = 0; t < kThreads; ++t) {
        std::vector<uint8_t> in(200000);
        for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>((i / (t + 1)) % (17 + t));
        streams.push_back(lzw_pack(in));
        inputs.push_back(std::move(in));
    }
    // Each thread writes only its own int; the packed bits of a vector<bool> would share memory
    // between threads.
    std::vector<int> exact(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round) {
                exact[t] += lzw_unpack(streams[t], inputs[t].size()) == inputs[t];
            }
        });
    }
    for (auto &th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(exact[t], 3) << "thread " << t;
    // A pool grows only when no state is free, so eight threads holding one state each cannot push
    // it past eight.
    EXPECT_GE(lzw_pool_size(LzwPool::decoder), 1u);
    EXPECT_LE(lzw_pool_size(LzwPool::decoder), size_t{kThreads});
    // Two states held at once are two states.
    lzw_state_t *a = lzw_take(LzwPool::decoder);
    lzw_state_t *b = lzw_take(LzwPool::decoder);
    EXPECT_NE(a, b);
    lzw_release(LzwPool::decoder, a);
    lzw_release(LzwPool::decoder, b);
}

TEST(Lz4Codec, WrapperBufferAndReferenceDecoder)
{
    void *buf = nullptr;
    int cap = 0;
    const std::vector<uint8_t> big = random_bytes(100000, 3);
    // A length of 0 is refused before the buffer is touched, so no allocation happens.
    EXPECT_EQ(vexa_lz4_compress(big.data(), 0, &buf, &cap), 0);
    EXPECT_EQ(buf, nullptr);
    const int n = vexa_lz4_compress(big.data(), static_cast<int>(big.size()), &buf, &cap);
    ASSERT_GT(n, 0);
    void *const grown = buf;
    const int grown_cap = cap;
    std::vector<uint8_t> small(5000);
    for (size_t i = 0; i < small.size(); ++i) small[i] = static_cast<uint8_t>(i % 10);
    // The bound for 5000 bytes is below the capacity left by the 100000-byte call, so neither
    // pointer nor capacity may change.
    const int m = vexa_lz4_compress(small.data(), static_cast<int>(small.size()), &buf, &cap);
    EXPECT_EQ(buf, grown);  // reused
    EXPECT_EQ(cap, grown_cap);
    auto decoded = test::lz4_block_reference(static_cast<const uint8_t *>(buf), static_cast<size_t>(m));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, small);
    std::vector<uint8_t> back(small.size());
    EXPECT_EQ(vexa_lz4_decompress(buf, m, back.data(), static_cast<int>(back.size())), m > 0 ? 5000 : 0);
    EXPECT_EQ(back, small);
    EXPECT_EQ(vexa_lz4_decompress(buf, 0, back.data(), 10), 0);
    safe_free(buf);
}

TEST(TileBlob, ExactSizeOnly)
{
    std::vector<float> heights(12 * 5);
    // Every seventh cell is strongly negative. Version 78 is past the versions whose low values
    // are raised to DEM_NO_DATA, so all cells must come back unchanged.
    for (size_t i = 0; i < heights.size(); ++i) heights[i] = static_cast<float>(i) - 40000.0f * (i % 7 == 0);
    void *buf = nullptr;
    int cap = 0;
    const int n = vexa_lz4_compress(heights.data(), static_cast<int>(heights.size() * 4), &buf, &cap);
    std::span<const unsigned char> blob(static_cast<const unsigned char *>(buf), static_cast<size_t>(n));
    std::vector<float> out(heights.size(), 1.5f);
    EXPECT_TRUE(decode_heights_into(78, blob, 12, 5, out.data()));
    EXPECT_EQ(out, heights);
    // The same blob for a tile of another size, or cut short: untouched.
    std::vector<float> other(12 * 6, 1.5f);
    // The block unpacks to 12 * 5 * 4 = 240 bytes, while a 12 by 6 tile needs 288.
    EXPECT_FALSE(decode_heights_into(78, blob, 12, 6, other.data()));
    EXPECT_EQ(other, std::vector<float>(12 * 6, 1.5f));
    std::fill(out.begin(), out.end(), 1.5f);
    EXPECT_FALSE(decode_heights_into(78, blob.first(blob.size() - 3), 12, 5, out.data()));
    EXPECT_EQ(out, std::vector<float>(out.size(), 1.5f));
    safe_free(buf);
    EXPECT_EQ(tile_bytes(4096, 4096, 4), int64_t{4096} * 4096 * 4);
    // 65536 * 65536 * 4 is 2^34 bytes, more than an int can hold.
    EXPECT_EQ(tile_bytes(65536, 65536, 4), -1);
    EXPECT_EQ(tile_bytes(0, 5, 4), -1);
}

}  // namespace
}  // namespace varelto::dem
