// The AES block cipher (FIPS-197) for 128-, 192- and 256-bit keys and
// cipher-block chaining over whole blocks. Everything works on the caller's
// memory: no allocation, no state between calls.
//
// The S-boxes and the GF(2^8) product table are computed at compile time
// from the field arithmetic of the standard, so no hand-typed table can be
// wrong; the rounds only look bytes up.

#include <array>
#include <cstdint>
#include <cstring>

#include "vexa/crypto.h"

namespace varelto::aes {
namespace {

// Doubles a in the field. A set top bit falls out of the byte and is folded back with 0x1B: 0x57
// gives 0xAE, and 0xAE gives 0x15C ^ 0x1B, cut to 0x47.
constexpr uint8_t xtime(uint8_t a) { return static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1B : 0x00)); }

// Adds (XORs) a copy of a, doubled once per bit position, for each set bit of b. For b = 3 and a =
// 0x57 that is 0x57 ^ 0xAE = 0xF9.
constexpr uint8_t gf_mul(uint8_t a, uint8_t b)
{
    uint8_t r = 0;
    while (b) {
        if (b & 1) r ^= a;
        a = xtime(a);
        b >>= 1;
    }
    return r;
}

constexpr uint8_t rotl8(uint8_t x, int s) { return static_cast<uint8_t>((x << s) | (x >> (8 - s))); }

struct Tables {
    std::array<uint8_t, 256> sbox{};
    std::array<uint8_t, 256> inv_sbox{};
    // Products of each byte by 2, 3, 9, 11, 13 and 14.
    std::array<std::array<uint8_t, 6>, 256> mul{};
};

constexpr Tables make_tables()
{
    Tables t{};
    for (int x = 0; x < 256; ++x) {
        // Multiplicative inverse x^254 (0 maps to 0), then the affine transform.
        uint8_t inv = 1, base = static_cast<uint8_t>(x);
        // Square-and-multiply over the bits of 254 (binary 11111110). Bit 0 is clear, so the first
        // pass only squares; for x = 0 the second pass turns inv into 0.
        for (int e = 254; e; e >>= 1) {
            if (e & 1) inv = gf_mul(inv, base);
            base = gf_mul(base, base);
        }
        const uint8_t s = static_cast<uint8_t>(inv ^ rotl8(inv, 1) ^ rotl8(inv, 2) ^ rotl8(inv, 3) ^ rotl8(inv, 4) ^ 0x63);
        t.sbox[static_cast<size_t>(x)] = s;
        // The S-box is a permutation, so every entry of the inverse table is filled exactly once.
        t.inv_sbox[s] = static_cast<uint8_t>(x);
        const uint8_t factors[6] = {2, 3, 9, 11, 13, 14};
        for (int k = 0; k < 6; ++k) t.mul[static_cast<size_t>(x)][static_cast<size_t>(k)] = gf_mul(static_cast<uint8_t>(x), factors[k]);
    }
    return t;
}

constexpr Tables kTables = make_tables();
// Stops the build if the field arithmetic is broken: 0x00 tests the affine constant alone, 0x53
// needs a real inverse. The mul table is not covered here.
static_assert(kTables.sbox[0x00] == 0x63 && kTables.sbox[0x53] == 0xED && kTables.inv_sbox[0x63] == 0x00);

// Column numbers in Tables::mul; they must keep the order of factors in make_tables().
enum { X2 = 0, X3 = 1, X9 = 2, X11 = 3, X13 = 4, X14 = 5 };

// Each top byte is the double of the one before, so 0x80 is followed by 0x1B. A 128-bit key
// reaches furthest: word 40 uses index 40 / 4 - 1 = 9.
constexpr uint32_t kRcon[15] = {0x01000000, 0x02000000, 0x04000000, 0x08000000, 0x10000000,
                                0x20000000, 0x40000000, 0x80000000, 0x1B000000, 0x36000000,
                                0x6C000000, 0xD8000000, 0xAB000000, 0x4D000000, 0x9A000000};

inline uint8_t S(uint8_t b) { return kTables.sbox[b]; }
inline uint8_t Si(uint8_t b) { return kTables.inv_sbox[b]; }
inline uint8_t M(uint8_t b, int k) { return kTables.mul[b][static_cast<size_t>(k)]; }

uint32_t sub_word(uint32_t w)
{
    return (static_cast<uint32_t>(S(static_cast<uint8_t>(w >> 24))) << 24) |
           (static_cast<uint32_t>(S(static_cast<uint8_t>(w >> 16))) << 16) |
           (static_cast<uint32_t>(S(static_cast<uint8_t>(w >> 8))) << 8) | S(static_cast<uint8_t>(w));
}

// state[r + 4c] is row r, column c; word c of a round key holds column c
// with row 0 in its top byte.
void add_round_key(uint8_t *state, const uint32_t *w)
{
    for (int c = 0; c < 4; ++c) {
        state[4 * c + 0] ^= static_cast<uint8_t>(w[c] >> 24);
        state[4 * c + 1] ^= static_cast<uint8_t>(w[c] >> 16);
        state[4 * c + 2] ^= static_cast<uint8_t>(w[c] >> 8);
        state[4 * c + 3] ^= static_cast<uint8_t>(w[c]);
    }
}

// SubBytes and ShiftRows in one step: row r moves r columns to the left.
void sub_shift(uint8_t *s)
{
    // A separate buffer is needed because the rows rotate: t[1] comes from s[5], which an in-place
    // loop would later find overwritten or overwrite too early.
    uint8_t t[16];
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) t[r + 4 * c] = S(s[r + 4 * ((c + r) & 3)]);
    std::memcpy(s, t, 16);
}

// Uses the index expression of sub_shift() on the destination side, so the byte moved from 5 to 1
// there returns from 1 to 5.
void inv_sub_shift(uint8_t *s)
{
    uint8_t t[16];
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) t[r + 4 * ((c + r) & 3)] = Si(s[r + 4 * c]);
    std::memcpy(s, t, 16);
}

void mix_columns(uint8_t *s)
{
    for (int c = 0; c < 4; ++c) {
        uint8_t *col = s + 4 * c;
        // All four bytes are saved first, since each output byte depends on the whole old column.
        const uint8_t a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3];
        col[0] = static_cast<uint8_t>(M(a0, X2) ^ M(a1, X3) ^ a2 ^ a3);
        col[1] = static_cast<uint8_t>(a0 ^ M(a1, X2) ^ M(a2, X3) ^ a3);
        col[2] = static_cast<uint8_t>(a0 ^ a1 ^ M(a2, X2) ^ M(a3, X3));
        col[3] = static_cast<uint8_t>(M(a0, X3) ^ a1 ^ a2 ^ M(a3, X2));
    }
}

// Undoes mix_columns(). For the first byte, its factors 2, 1, 1, 3 meet 14, 11, 13, 9 here: 28 ^
// 11 ^ 13 ^ 27 = 1.
void inv_mix_columns(uint8_t *s)
{
    for (int c = 0; c < 4; ++c) {
        uint8_t *col = s + 4 * c;
        const uint8_t a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3];
        col[0] = static_cast<uint8_t>(M(a0, X14) ^ M(a1, X11) ^ M(a2, X13) ^ M(a3, X9));
        col[1] = static_cast<uint8_t>(M(a0, X9) ^ M(a1, X14) ^ M(a2, X11) ^ M(a3, X13));
        col[2] = static_cast<uint8_t>(M(a0, X13) ^ M(a1, X9) ^ M(a2, X14) ^ M(a3, X11));
        col[3] = static_cast<uint8_t>(M(a0, X11) ^ M(a1, X13) ^ M(a2, X9) ^ M(a3, X14));
    }
}

int encrypt_rounds(int bits) { return bits == 128 ? 10 : bits == 192 ? 12 : 14; }
int decrypt_rounds(int bits) { return bits <= 128 ? 10 : bits <= 192 ? 12 : 14; }

}  // namespace
}  // namespace varelto::aes

using namespace varelto::aes;

extern "C" {

// The caller provides room for 44, 52 or 60 words. Any other key size returns with the schedule
// untouched and no error signal. The same schedule serves both directions.
void aes_key_expand(const uint8_t *key, uint32_t *schedule, int bits)
{
    if (bits != 128 && bits != 192 && bits != 256) return;
    const int nk = bits / 32;
    // There are nk + 6 rounds and one more round key than rounds, four words each: nk = 4 gives 44
    // words.
    const int words = 4 * (nk + 7);
    for (int i = 0; i < nk; ++i)
        schedule[i] = (static_cast<uint32_t>(key[4 * i]) << 24) | (static_cast<uint32_t>(key[4 * i + 1]) << 16) |
                      (static_cast<uint32_t>(key[4 * i + 2]) << 8) | key[4 * i + 3];
    for (int i = nk; i < words; ++i) {
        // The first word of each group of nk is rotated by a byte, substituted and given a round
        // constant. Only 256-bit keys (nk = 8) also substitute the middle word, first at i = 12.
        uint32_t t = schedule[i - 1];
        if (i % nk == 0)
            t = sub_word((t << 8) | (t >> 24)) ^ kRcon[i / nk - 1];
        else if (nk > 6 && i % nk == 4)
            t = sub_word(t);
        schedule[i] = schedule[i - nk] ^ t;
    }
}

// Works on a local copy, so out may equal in. The bits value must be the one the schedule was
// expanded with, as it selects the number of rounds.
void aes_encrypt_block(const uint8_t *in, uint8_t *out, const uint32_t *schedule, int bits)
{
    const int rounds = encrypt_rounds(bits);
    uint8_t s[16];
    std::memcpy(s, in, 16);
    add_round_key(s, schedule);
    for (int round = 1; round < rounds; ++round) {
        sub_shift(s);
        mix_columns(s);
        add_round_key(s, schedule + 4 * round);
    }
    // The last round has no mix_columns(); aes_decrypt_block() relies on this by starting without
    // its inverse.
    sub_shift(s);
    add_round_key(s, schedule + 4 * rounds);
    std::memcpy(out, s, 16);
}

void aes_decrypt_block(const uint8_t *in, uint8_t *out, const uint32_t *schedule, int bits)
{
    const int rounds = decrypt_rounds(bits);
    uint8_t s[16];
    std::memcpy(s, in, 16);
    add_round_key(s, schedule + 4 * rounds);
    for (int round = rounds - 1; round > 0; --round) {
        inv_sub_shift(s);
        // The key is added before inv_mix_columns(), the exact reverse of encryption. Swapping the
        // two would require transformed round keys.
        add_round_key(s, schedule + 4 * round);
        inv_mix_columns(s);
    }
    inv_sub_shift(s);
    add_round_key(s, schedule);
    std::memcpy(out, s, 16);
}

// Adds no padding: a length that is not a multiple of 16 returns 0 before anything is written, and
// length 0 returns 1.
int aes_cbc_encrypt(const uint8_t *in, uint64_t length, uint8_t *out, const uint32_t *schedule, int bits,
                    const uint8_t *iv)
{
    if (length % 16 != 0) return 0;
    uint8_t chain[16];
    std::memcpy(chain, iv, 16);
    for (uint64_t off = 0; off < length; off += 16) {
        uint8_t block[16];
        for (int k = 0; k < 16; ++k) block[k] = static_cast<uint8_t>(in[off + k] ^ chain[k]);
        // The ciphertext lands in chain, ready to be mixed into the next block.
        aes_encrypt_block(block, chain, schedule, bits);
        std::memcpy(out + off, chain, 16);
    }
    return 1;
}

int aes_cbc_decrypt(const uint8_t *in, uint64_t length, uint8_t *out, const uint32_t *schedule, int bits,
                    const uint8_t *iv)
{
    if (length % 16 != 0) return 0;
    uint8_t chain[16];
    std::memcpy(chain, iv, 16);
    for (uint64_t off = 0; off < length; off += 16) {
        // The input block is read whole before its output block is written,
        // so that out may equal in.
        uint8_t cipher[16], plain[16];
        std::memcpy(cipher, in + off, 16);
        aes_decrypt_block(cipher, plain, schedule, bits);
        for (int k = 0; k < 16; ++k) out[off + k] = static_cast<uint8_t>(plain[k] ^ chain[k]);
        // Taken from the saved copy, because in-place decryption has already replaced the input
        // block with plaintext.
        std::memcpy(chain, cipher, 16);
    }
    return 1;
}

}  // extern "C"
