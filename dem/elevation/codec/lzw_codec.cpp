// LZW with adjusted-binary codes (least significant bit first), a dictionary
// of up to 4096 codes that both sides empty when it is full, and a clear
// code the writer sends when the output outgrows the input.

#include "lzw_codec.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace varelto::dem {
namespace {

// Codes 0 to 255 stand for single bytes and strings start at 257, so slot 0 of the tables indexed
// by code - 256 stays unused.
constexpr int kClear = 256;
constexpr int kFirstFree = 257;

// The width d of a code over the range 0 .. next (one more bit for the
// upper values), and the threshold h of the adjusted binary form.
inline int code_bits(int next)
{
    return next < 512 ? 8 : next < 1024 ? 9 : next < 2048 ? 10 : 11;
}

class BitWriter {
public:
    explicit BitWriter(lzw_put_byte_fn put) : put_(put) {}
    void bits(uint32_t value, int count)
    {
        // Fewer than 8 bits wait between calls, so the new value always fits above them.
        acc_ |= static_cast<uint64_t>(value) << fill_;
        fill_ += count;
        while (fill_ >= 8) {
            put_(static_cast<int>(acc_ & 255u));
            ++written_;
            acc_ >>= 8;
            fill_ -= 8;
        }
    }
    // The next + 1 possible values share two lengths: those below h take d bits, the rest d + 1.
    // With next = 257, h is 254, so 253 takes 8 bits while 256 becomes 510 >> 1 = 255 in 8 bits
    // and then a 0. The leading part of a long code is never below h, which is how the reader
    // tells the two apart.
    void code(int value, int next)
    {
        const int d = code_bits(next);
        const int h = (1 << (d + 1)) - next - 1;
        if (value < h) {
            bits(static_cast<uint32_t>(value), d);
        } else {
            bits(static_cast<uint32_t>((value + h) >> 1), d);
            bits(static_cast<uint32_t>((value + h) & 1), 1);
        }
    }
    void flush()
    {
        // Zero bits fill the last byte; without them its pending bits, part of the end code, would
        // never be written.
        if (fill_ > 0) bits(0, 8 - fill_);
    }
    int64_t written() const { return written_; }

private:
    lzw_put_byte_fn put_;
    uint64_t acc_ = 0;
    int fill_ = 0;
    int64_t written_ = 0;
};

class BitReader {
public:
    explicit BitReader(lzw_get_byte_fn get) : get_(get) {}
    // False when the input ends first.
    bool bits(int count, uint32_t &out)
    {
        // A byte is fetched only when the bits at hand run short, so nothing beyond the last
        // needed byte is consumed.
        while (fill_ < count) {
            const int b = get_();
            if (b < 0) return false;
            acc_ |= static_cast<uint64_t>(b & 255) << fill_;
            fill_ += 8;
        }
        out = static_cast<uint32_t>(acc_ & ((1u << count) - 1));
        acc_ >>= count;
        fill_ -= count;
        return true;
    }
    // Undoes BitWriter::code when both sides hold the same next: with next = 257, reading 255 and
    // then 0 gives 510 + 0 - 254 = 256. The largest value that can come out is next itself, so
    // callers need no upper range check.
    bool code(int next, int &value)
    {
        const int d = code_bits(next);
        const int h = (1 << (d + 1)) - next - 1;
        uint32_t g = 0;
        if (!bits(d, g)) return false;
        if (static_cast<int>(g) >= h) {
            uint32_t b = 0;
            if (!bits(1, b)) return false;
            value = 2 * static_cast<int>(g) + static_cast<int>(b) - h;
        } else {
            value = static_cast<int>(g);
        }
        return true;
    }

private:
    lzw_get_byte_fn get_;
    uint64_t acc_ = 0;
    int fill_ = 0;
};

// The two vectors run in parallel and change only under the lock. States are held by pointer so
// that their addresses survive growth of the vector.
struct Pool {
    std::mutex lock;
    std::vector<std::unique_ptr<lzw_state_t>> states;
    std::vector<bool> in_use;
};

Pool &pool_of(LzwPool which)
{
    static Pool encoders;
    static Pool decoders;
    return which == LzwPool::encoder ? encoders : decoders;
}

}  // namespace

lzw_state_t *lzw_take(LzwPool which)
{
    Pool &pool = pool_of(which);
    std::lock_guard<std::mutex> guard(pool.lock);
    for (size_t i = 0; i < pool.states.size(); ++i) {
        if (!pool.in_use[i]) {
            pool.in_use[i] = true;
            return pool.states[i].get();
        }
    }
    auto state = std::unique_ptr<lzw_state_t>(new (std::nothrow) lzw_state_t);
    if (!state) return nullptr;
    if (which == LzwPool::encoder) {
        state->encoder = new (std::nothrow) lzw_state_t::Encoder;
    } else {
        state->decoder = new (std::nothrow) lzw_state_t::Decoder;
    }
    // A state whose tables could not be allocated is never pooled; the unique_ptr frees it here.
    if (!state->encoder && !state->decoder) return nullptr;
    try {
        pool.states.push_back(std::move(state));
        pool.in_use.push_back(true);
    } catch (const std::bad_alloc &) {
        // If only the second push failed, the new state is removed again to keep both vectors the
        // same length.
        if (pool.states.size() > pool.in_use.size()) pool.states.pop_back();
        return nullptr;
    }
    return pool.states.back().get();
}

// The state stays allocated for the next taker, tables as they were. A pointer that is not in this
// pool changes nothing.
void lzw_release(LzwPool which, lzw_state_t *state)
{
    Pool &pool = pool_of(which);
    std::lock_guard<std::mutex> guard(pool.lock);
    for (size_t i = 0; i < pool.states.size(); ++i) {
        if (pool.states[i].get() == state) pool.in_use[i] = false;
    }
}

size_t lzw_pool_size(LzwPool which)
{
    Pool &pool = pool_of(which);
    std::lock_guard<std::mutex> guard(pool.lock);
    return pool.states.size();
}

int64_t lzw_worst_case(int64_t len)
{
    // byte 0, then at most 2 len + 2 codes of at most 12 bits, then padding.
    const int64_t bound = 1 + ((2 * len + 2) * 12 + 7) / 8 + 1;
    // The bound works out to 3 * len + 5, so 0 input bytes give 5, although the empty stream takes
    // only 3.
    return len < 0 || bound > INT32_MAX ? -1 : bound;
}

}  // namespace varelto::dem

using varelto::dem::BitReader;
using varelto::dem::BitWriter;
using varelto::dem::kClear;
using varelto::dem::kFirstFree;

extern "C" {

// Greedy matching: the prefix grows while the dictionary knows prefix plus the next byte, then its
// code is written and that longer string becomes entry next. Returns 1 for unusable arguments
// before anything is written, otherwise 0.
int lzw_compress(lzw_state_t *state, lzw_put_byte_fn put_byte, lzw_get_byte_fn get_byte, int maxbits)
{
    if (maxbits < 9 || maxbits > 12 || !state || !state->encoder || !put_byte || !get_byte) return 1;
    lzw_state_t::Encoder &t = *state->encoder;
    const int max_codes = 1 << maxbits;
    BitWriter out(put_byte);
    out.bits(static_cast<uint32_t>(maxbits - 9), 8);

    int next = kFirstFree;
    int64_t read_since_reset = 0;
    int64_t written_at_reset = out.written();
    auto reset = [&] {
        next = kFirstFree;
        // Only first_ref needs clearing: the other tables are reached through it, and their slots
        // are written when an entry is defined.
        std::memset(t.first_ref, 0, sizeof t.first_ref);
        read_since_reset = 0;
        written_at_reset = out.written();
    };
    reset();

    int prefix = get_byte();
    if (prefix >= 0) {
        prefix &= 255;
        read_since_reset = 1;
        for (int c = get_byte(); c >= 0; c = get_byte()) {
            c &= 255;
            ++read_since_reset;
            // The children of a code form a linked list, begun in first_ref and continued in
            // next_ref. 0 can mark its end because string codes start at 257. last keeps the tail,
            // where a new child is attached.
            int child = t.first_ref[prefix];
            int last = 0;
            while (child != 0 && t.terminator[child - 256] != c) {
                last = child;
                child = t.next_ref[child - 256];
            }
            if (child != 0) {
                prefix = child;
                continue;
            }
            out.code(prefix, next);
            t.terminator[next - 256] = static_cast<uint8_t>(c);
            t.next_ref[next - 256] = 0;
            t.first_ref[next] = 0;
            if (last == 0) {
                t.first_ref[prefix] = static_cast<uint16_t>(next);
            } else {
                t.next_ref[last - 256] = static_cast<uint16_t>(next);
            }
            prefix = c;
            ++next;
            // No clear code is sent here, as the decoder resets at the same count by itself. The
            // byte in prefix is not yet coded, so it counts as the first one read after the reset.
            if (next == max_codes) {
                reset();
                read_since_reset = 1;
            } else {
                const int64_t written = out.written() - written_at_reset;
                // After 160 bytes read the limit is 160 + 10 + 8 = 178, so the dictionary is
                // dropped once 179 bytes are out. The clear code is written with the raised next,
                // which the decoder also holds by then.
                if (written > read_since_reset + read_since_reset / 16 + 8) {
                    out.code(kClear, next);
                    reset();
                    read_since_reset = 1;
                }
            }
        }
        out.code(prefix, next);
        // The decoder raises next after every string code, so the end code must use the raised
        // value too, wrapped to 257 when the dictionary is full.
        ++next;
        if (next == max_codes) next = kFirstFree;
    }
    out.code(next, next);
    out.flush();
    return 0;
}

// Rebuilds the encoder's dictionary one code behind it. Returns 0 only at the end code and 1 for a
// bad header, an invalid code or input that ends early; bytes already put out by then stay out.
int lzw_decompress(lzw_state_t *state, lzw_put_byte_fn put_byte, lzw_get_byte_fn get_byte)
{
    if (!state || !state->decoder || !put_byte || !get_byte) return 1;
    lzw_state_t::Decoder &t = *state->decoder;
    const int first = get_byte();
    if (first < 0 || first > 3) return 1;
    const int max_codes = 512 << first;
    BitReader in(get_byte);

    int next = kFirstFree;
    int prev = -1;
    int prev_first = 0;
    for (;;) {
        int code = 0;
        if (!in.code(next, code)) return 1;
        if (code == next) return 0;
        if (code == kClear) {
            next = kFirstFree;
            prev = -1;
            continue;
        }
        // The first code after a start or reset has no predecessor and must be a plain byte. next
        // still rises, because the encoder defined entry 257 when it wrote this code.
        if (prev < 0) {
            if (code > 255) return 1;
            put_byte(code);
            prev = code;
            prev_first = code;
            ++next;
            continue;
        }
        // The string of `code` into the reversal buffer, last byte first. Code
        // next - 1 is the entry this code completes: the previous string and
        // its own first byte.
        if (code == next - 1) {
            // For the input aaa the codes are 97 and 257. At the second, next is 258, so entry 257
            // is built from prev 97 and first byte 97 and yields aa.
            t.prefix[code - 256] = static_cast<uint16_t>(prev);
            t.terminator[code - 256] = static_cast<uint8_t>(prev_first);
        }
        int n = 0;
        int walk = code;
        // The prefix of an entry is always a smaller code, so the walk ends at a plain byte.
        while (walk >= kFirstFree) {
            if (n >= static_cast<int>(sizeof t.reverse)) return 1;
            t.reverse[n++] = t.terminator[walk - 256];
            walk = t.prefix[walk - 256];
        }
        if (walk == kClear || n >= static_cast<int>(sizeof t.reverse)) return 1;
        t.reverse[n++] = static_cast<uint8_t>(walk);
        const int head = walk;
        for (int i = n - 1; i >= 0; --i) put_byte(t.reverse[i]);
        // The first byte of this string is known only after the walk, and it completes entry next
        // - 1. When the code was that entry, it was filled above.
        if (code != next - 1) {
            t.prefix[next - 1 - 256] = static_cast<uint16_t>(prev);
            t.terminator[next - 1 - 256] = static_cast<uint8_t>(head);
        }
        prev = code;
        prev_first = head;
        ++next;
        // Must match the encoder's reset at the same count, or every later code would be read with
        // the wrong width.
        if (next == max_codes) {
            next = kFirstFree;
            prev = -1;
        }
    }
}

// Destroys all pooled states, including those still marked in use, so call it only when no coder
// is running and no taken state will be used again.
void lzw_buffer_free(void)
{
    for (auto which : {varelto::dem::LzwPool::encoder, varelto::dem::LzwPool::decoder}) {
        varelto::dem::Pool &pool = varelto::dem::pool_of(which);
        std::lock_guard<std::mutex> guard(pool.lock);
        pool.states.clear();
        pool.states.shrink_to_fit();
        pool.in_use.clear();
        pool.in_use.shrink_to_fit();
    }
}

}  // extern "C"
