// AES against the standard's own vectors and CBC and Base64 against
// independent tools (the openssl command and coreutils base64).

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"
#include "vexa/crypto.h"

namespace {

// Takes two digits at a time, so "69c4" gives 0x69 and 0xc4. The bound i + 1 < size drops a lone
// last digit, and std::stoi throws when a pair does not start with a hex digit.
std::vector<uint8_t> hex(const std::string &h)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

// Writes the high half of a byte first and in lower case, the form of the literals the tests
// compare with: 0x69 becomes '6' then '9'.
std::string to_hex(const uint8_t *p, size_t n)
{
    static const char *d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// Keeps the low eight bits of successive mt19937 outputs. The generator's sequence is fixed by the
// C++ standard, so a given seed yields the same bytes on each run and a failure can be repeated.
std::vector<uint8_t> random_key_bytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v) b = static_cast<uint8_t>(rng());
    return v;
}

// The stream-buffer iterators deliver raw bytes, white space included. A file that cannot be
// opened gives an empty vector, which then fails the caller's comparison.
std::vector<uint8_t> read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The stream is flushed and closed when the function returns, so a command started right after the
// call reads the complete file.
void write_file(const std::string &path, const uint8_t *p, size_t n)
{
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char *>(p), static_cast<std::streamsize>(n));
}

// FIPS-197 appendix C: plaintext 00112233..ff, key 000102.. of each size.
TEST(Aes, StandardVectorsForAllKeySizes)
{
    struct Case {
        int bits;
        const char *key;
        const char *cipher;
    };
    const Case cases[] = {
        {128, "009e604a6e419cd6a010ed980eea3d8a", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {192, "00a931afd018bc5aacdf8e103d710735bb01e4e014151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {256, "00a931afd018bc5aacdf8e103d710735bb01e4e01415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089"},
    };
    const auto plain = hex("00112233445566778899aabbccddeeff");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bits);
        uint32_t schedule[60];
        // Marks all 60 words, the size of the longest schedule, so that a write past the end of a
        // shorter one shows up below.
        std::memset(schedule, 0xEE, sizeof schedule);
        aes_key_expand(hex(c.key).data(), schedule, c.bits);
        // One round key of four words more than there are rounds: for 128 bits 4 * (4 + 7) = 44,
        // for 256 bits 4 * (8 + 7) = 60. In the last case the loop below has nothing left to
        // check.
        const int words = 4 * (c.bits / 32 + 7);  // 44, 52, 60
        for (int i = words; i < 60; ++i) EXPECT_EQ(schedule[i], 0xEEEEEEEEu) << "word " << i << " touched";
        uint8_t out[16], back[16];
        aes_encrypt_block(plain.data(), out, schedule, c.bits);
        EXPECT_EQ(to_hex(out, 16), c.cipher);
        // Decryption takes the same schedule as encryption; there is no separate expansion for the
        // inverse direction.
        aes_decrypt_block(out, back, schedule, c.bits);
        EXPECT_EQ(to_hex(back, 16), to_hex(plain.data(), 16));
    }
    // FIPS-197 appendix A.1: the last word of the 128-bit schedule.
    uint32_t schedule[60];
    aes_key_expand(hex("2b3f4c92420bce57e3989dce43c2c7c5").data(), schedule, 128);
    // Word 43 is the last of 44 and depends on the rounds before it. Its value also pins the byte
    // order: the first key byte of a word is the most significant.
    EXPECT_EQ(schedule[43], 0xb6630ca6u);

    // Other sizes write nothing.
    std::memset(schedule, 0x5A, sizeof schedule);
    // The key has 20 bytes, matching the 160 bits asked for, so the size alone is the reason for
    // the refusal.
    aes_key_expand(hex("00a931afd018bc5aacdf8e103d710735bb01e4e0").data(), schedule, 160);
    for (uint32_t w : schedule) EXPECT_EQ(w, 0x5A5A5A5Au);
}

// Pins the contract of the two CBC calls: a length that is no multiple of 16 returns 0, the IV is
// not advanced for the caller, and input and output may be the same buffer.
TEST(AesCbc, WholeBlocksOnlyAndEveryCallRestartsFromTheIv)
{
    uint32_t schedule[60];
    aes_key_expand(hex("009e604a6e419cd6a010ed980eea3d8a").data(), schedule, 128);
    const auto iv = random_key_bytes(16, 1);
    auto msg = random_key_bytes(64, 2);

    // The 0x77 filling shows whether a call wrote anything: neither the refused 17 bytes nor the
    // accepted 0 bytes may change it.
    std::vector<uint8_t> out(32, 0x77);
    EXPECT_EQ(aes_cbc_encrypt(msg.data(), 17, out.data(), schedule, 128, iv.data()), 0);
    EXPECT_EQ(out, std::vector<uint8_t>(32, 0x77));
    // Zero bytes count as a whole number of blocks, so the result is success with no output.
    EXPECT_EQ(aes_cbc_encrypt(msg.data(), 0, out.data(), schedule, 128, iv.data()), 1);
    EXPECT_EQ(out, std::vector<uint8_t>(32, 0x77));
    EXPECT_EQ(aes_cbc_decrypt(msg.data(), 31, out.data(), schedule, 128, iv.data()), 0);

    std::vector<uint8_t> whole(64), halves(64);
    ASSERT_EQ(aes_cbc_encrypt(msg.data(), 64, whole.data(), schedule, 128, iv.data()), 1);
    ASSERT_EQ(aes_cbc_encrypt(msg.data(), 32, halves.data(), schedule, 128, iv.data()), 1);
    ASSERT_EQ(aes_cbc_encrypt(msg.data() + 32, 32, halves.data() + 32, schedule, 128, iv.data()), 1);
    EXPECT_TRUE(std::equal(whole.begin(), whole.begin() + 32, halves.begin()));
    // In the single call the third block is chained to the second cipher block; in the split calls
    // it starts from the IV again. A caller who wants to continue a message must pass the last
    // cipher block as the next IV.
    EXPECT_FALSE(std::equal(whole.begin() + 32, whole.end(), halves.begin() + 32));

    // In place, both ways.
    auto inplace = msg;
    ASSERT_EQ(aes_cbc_encrypt(inplace.data(), 64, inplace.data(), schedule, 128, iv.data()), 1);
    EXPECT_EQ(inplace, whole);
    // Decrypting in place needs a copy of each cipher block before it is overwritten, since the
    // following block is XORed with it.
    ASSERT_EQ(aes_cbc_decrypt(inplace.data(), 64, inplace.data(), schedule, 128, iv.data()), 1);
    EXPECT_EQ(inplace, msg);
}

TEST(AesCbc, AgreesWithOpensslForEveryKeySize)
{
    VARELTO_REQUIRE_TOOL("openssl");
    varelto::test::ScratchDir dir;
    const int sizes[] = {128, 192, 256};
    for (int bits : sizes) {
        SCOPED_TRACE(bits);
        // Key, IV and plaintext use neighbouring seeds, for 128 bits 128, 129 and 130, so that
        // they are unrelated byte sequences.
        const auto key = random_key_bytes(static_cast<size_t>(bits / 8), static_cast<unsigned>(bits));
        const auto iv = random_key_bytes(16, static_cast<unsigned>(bits) + 1);
        // 37 whole blocks, 592 bytes: both -nopad and aes_cbc_encrypt need a multiple of 16.
        const auto plain = random_key_bytes(16 * 37, static_cast<unsigned>(bits) + 2);
        const std::string in = dir.file("plain.bin"), ref = dir.file("cipher.bin");
        write_file(in, plain.data(), plain.size());
        // With -K and -iv openssl takes the raw key and IV in hex and derives nothing from a
        // password. Without -nopad it would append a padding block, making 608 bytes that could
        // not match.
        const std::string cmd = "openssl enc -aes-" + std::to_string(bits) + "-cbc -nopad -K " +
                                to_hex(key.data(), key.size()) + " -iv " + to_hex(iv.data(), 16) + " -in '" + in +
                                "' -out '" + ref + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        uint32_t schedule[60];
        aes_key_expand(key.data(), schedule, bits);
        std::vector<uint8_t> ours(plain.size());
        ASSERT_EQ(aes_cbc_encrypt(plain.data(), plain.size(), ours.data(), schedule, bits, iv.data()), 1);
        EXPECT_EQ(ours, read_file(ref));
        std::vector<uint8_t> back(plain.size());
        ASSERT_EQ(aes_cbc_decrypt(ours.data(), ours.size(), back.data(), schedule, bits, iv.data()), 1);
        EXPECT_EQ(back, plain);
    }
}

// Calls the encoder twice: a null output only asks for the size, then the text is written into a
// buffer of exactly that size. The check keeps the predicted and the written count equal.
std::string encode(const std::vector<uint8_t> &data, int wrap)
{
    const uint64_t size = base64_encode(data.data(), nullptr, data.size(), wrap);
    std::string s(size, '\0');
    EXPECT_EQ(base64_encode(data.data(), s.data(), data.size(), wrap), size);
    return s;
}

// The size asked for with a null output is an upper bound, hence the LE check and the final
// resize. Four groups on lines of their own, 19 characters with three line feeds, predict 14 bytes
// but decode to 12.
std::vector<uint8_t> decode(const std::string &text)
{
    const uint64_t size = base64_decode(text.data(), nullptr, text.size());
    std::vector<uint8_t> out(size + 8, 0xCD);
    const uint64_t n = base64_decode(text.data(), out.data(), text.size());
    EXPECT_LE(n, size);
    out.resize(n);
    return out;
}

TEST(Base64, RfcVectorsGroupsAndWrapping)
{
    const std::pair<const char *, const char *> rfc[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},   {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"}};
    for (const auto &[plain, coded] : rfc) {
        const std::vector<uint8_t> bytes(plain, plain + std::strlen(plain));
        EXPECT_EQ(encode(bytes, 0), coded);
        EXPECT_EQ(decode(coded), bytes);
    }
    // No NUL is written after the characters.
    char out[8];
    std::memset(out, '#', sizeof out);
    const uint8_t one = 0xFF;
    EXPECT_EQ(base64_encode(&one, out, 1, 0), 4u);
    // 0xFF splits into the values 63 and 48, '/' and 'w', followed by two padding signs; the fifth
    // character must still be the filling.
    EXPECT_EQ(std::string(out, 5), "/w==#");
    // A two-character group decodes to one byte with or without its padding.
    EXPECT_EQ(decode("/w=="), std::vector<uint8_t>{0xFF});
    // Two characters left at the end give one byte: 63 << 2 is 252, and the top two bits of 48 add
    // 3, which makes 255.
    EXPECT_EQ(decode("/w"), std::vector<uint8_t>{0xFF});

    // 57 bytes fill one wrapped line; 58 begin a second one.
    const auto b57 = random_key_bytes(57, 3), b58 = random_key_bytes(58, 4);
    // 57 bytes are 19 groups, 76 characters plus a line feed: 77. One more byte adds a padded
    // group of four, 81 in all, with the padding at positions 79 and 80.
    const std::string w57 = encode(b57, 1), w58 = encode(b58, 1);
    EXPECT_EQ(w57.size(), 77u);
    EXPECT_EQ(w57.back(), '\n');
    EXPECT_EQ(w58.size(), 81u);
    EXPECT_EQ(w58[76], '\n');
    EXPECT_EQ(w58.substr(79), "==");
    EXPECT_EQ(decode(w57), b57);
    EXPECT_EQ(decode(w58), b58);

    // Characters outside the alphabet change the bytes, never their count.
    EXPECT_EQ(decode("Zm9v!!!!").size(), 6u);
}

TEST(Base64, AgreesWithCoreutilsAndRoundTrips)
{
    VARELTO_REQUIRE_TOOL("base64");
    varelto::test::ScratchDir dir;
    // Sizes cover the three remainders modulo 3 and both sides of the 57-byte line; 57 and 114 end
    // exactly on a full line.
    for (size_t n : {1u, 2u, 3u, 56u, 57u, 58u, 114u, 1000u, 4096u}) {
        SCOPED_TRACE(n);
        const auto data = random_key_bytes(n, static_cast<unsigned>(n));
        write_file(dir.file("in.bin"), data.data(), data.size());
        ASSERT_EQ(std::system(("base64 -w 76 '" + dir.file("in.bin") + "' > '" + dir.file("out.txt") + "'").c_str()), 0);
        auto ref = read_file(dir.file("out.txt"));
        // coreutils ends its output with a line feed; ours ends a line only
        // after a full 76 characters.
        std::string expected(ref.begin(), ref.end());
        const std::string ours = encode(data, 1);
        if (ours.back() != '\n') {
            ASSERT_EQ(expected.back(), '\n');
            expected.pop_back();
        }
        EXPECT_EQ(ours, expected);
        const std::string wrapped = encode(data, 1);
        EXPECT_EQ(decode(wrapped), data);
        // The predicted size must be exact for wrapped text. For 58 bytes: 81 characters, less two
        // padding signs 79, less one line feed 78, which is 19 groups and two characters, 57 + 1.
        EXPECT_EQ(base64_decode(wrapped.data(), nullptr, wrapped.size()), data.size());
        EXPECT_EQ(decode(encode(data, 0)), data);
    }
}

// The data key travels as 128 bytes under AES-128-CBC, Base64 without breaks.
TEST(Base64, EncryptedDataKeyIs172Characters)
{
    uint32_t schedule[60];
    const char *key_text = "0123456789abcdefFEDCBA9876543210";
    // The characters themselves are the key bytes, not hex digits; AES-128 uses the first 16 of
    // the 32.
    aes_key_expand(reinterpret_cast<const uint8_t *>(key_text), schedule, 128);
    const auto data_key = random_key_bytes(128, 9);
    std::vector<uint8_t> cipher(128);
    ASSERT_EQ(aes_cbc_encrypt(data_key.data(), 128, cipher.data(), schedule, 128,
                              reinterpret_cast<const uint8_t *>("iv-of-16-bytes!!")),
              1);
    const std::string text = encode(cipher, 0);
    // 128 bytes are 42 groups and two bytes over, so 43 * 4 = 172 characters with a single padding
    // sign at the end.
    EXPECT_EQ(text.size(), 172u);
    EXPECT_EQ(text.back(), '=');
    EXPECT_NE(text[170], '=');
}

}  // namespace
