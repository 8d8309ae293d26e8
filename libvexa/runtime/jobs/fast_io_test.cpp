// Background prefetch and write-behind, with callbacks of random latency.

#include "vexa/runtime.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// The bytes of item `key`: a length and a pattern that both depend on it.
std::vector<uint8_t> item(int32_t key)
{
    // Lengths stay within 1 to 3000, so the 4096-byte buffers of the tests hold any item. Key 13
    // gives 102947 % 3000 = 947, hence 948 bytes.
    std::vector<uint8_t> bytes(static_cast<size_t>(1 + (key * 7919) % 3000));
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(key * 31 + i * 7);
    return bytes;
}

// The test's state behind the callbacks; the record's ctx points at it.
struct Store {
    std::mutex lock;
    std::map<int32_t, int> reads; // read callback calls per key
    std::atomic<int> total_reads{0};
    std::vector<std::pair<int32_t, std::vector<uint8_t>>> written; // (key, bytes), kind in the high byte
    std::atomic<int> total_writes{0};
    // While false, write_item waits before it records anything, which keeps its slot occupied.
    std::atomic<bool> write_gate{true};
    int max_latency_ms = 3;
    std::mt19937 rng{12345};

    void sleep_a_while()
    {
        int ms;
        {
            // The reader and writer threads share the generator, so the draw is locked. The sleep
            // comes after the unlock, or one side's latency would hold up the other.
            std::lock_guard<std::mutex> g(lock);
            ms = std::uniform_int_distribution<int>(0, max_latency_ms)(rng);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
};

Store *store_of(fast_io_t *io) { return reinterpret_cast<Store *>(io->ctx); }

int32_t read_item(fast_io_t *io, fast_io_slot_t *slot, fast_io_req_t *req)
{
    Store *s = store_of(io);
    s->sleep_a_while();
    const std::vector<uint8_t> bytes = item(req->key);
    if (!fast_io_slot_reserve(slot, static_cast<int32_t>(bytes.size()))) return 0;
    std::memcpy(slot->data, bytes.data(), bytes.size());
    slot->len = static_cast<int32_t>(bytes.size());
    {
        std::lock_guard<std::mutex> g(s->lock);
        ++s->reads[req->key];
    }
    // Raised after the per-key count, so a test that sees the total also finds the key counted.
    ++s->total_reads;
    return 1;
}

int32_t write_item(fast_io_t *io, fast_io_slot_t *slot, fast_io_req_t *)
{
    Store *s = store_of(io);
    while (!s->write_gate.load()) std::this_thread::sleep_for(1ms);
    s->sleep_a_while();
    {
        std::lock_guard<std::mutex> g(s->lock);
        // Kind 2 with key 5 is stored as 33554437. The bytes are copied because the slot is reused
        // once the callback returns.
        s->written.emplace_back(slot->kind << 24 | slot->key,
                                std::vector<uint8_t>(slot->data, slot->data + slot->len));
    }
    ++s->total_writes;
    return 1;
}

class FastIo : public testing::Test {
protected:
    // Both callbacks are passed every time, so a count of 0 alone leaves a side without its
    // thread.
    void begin(int nread, int nwrite)
    {
        fast_io_begin(&io_, reinterpret_cast<vexa_t *>(&store_), nread, nwrite, read_item, write_item);
    }
    void TearDown() override
    {
        // fast_io_end waits for queued writes, which a closed gate would hold back forever.
        store_.write_gate = true;
        // The state is 0 before begin and again after fast_io_end, so a test that ended the record
        // itself is not ended twice.
        if (io_.state) fast_io_end(&io_);
    }
    int reads_of(int32_t key)
    {
        std::lock_guard<std::mutex> g(store_.lock);
        return store_.reads.count(key) ? store_.reads[key] : 0;
    }
    // Fetches key and checks its bytes.
    void fetch(int32_t key)
    {
        std::vector<uint8_t> got(4096, 0xEE);
        const std::vector<uint8_t> want = item(key);
        // A failed assertion leaves only this helper; the calling test goes on with its next key.
        ASSERT_EQ(fast_io_read_get(&io_, key, got.data()), static_cast<int32_t>(want.size())) << "key " << key;
        ASSERT_TRUE(std::equal(want.begin(), want.end(), got.begin())) << "bytes of key " << key;
    }
    // Gives up after 10 seconds, so a condition that never comes true fails the test instead of
    // hanging it.
    static bool wait_until(const std::function<bool()> &pred)
    {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!pred())
            if (std::chrono::steady_clock::now() > deadline) return false;
            else std::this_thread::sleep_for(1ms);
        return true;
    }

    Store store_;
    fast_io_t io_{};
};

TEST_F(FastIo, DeliversRequestedItemsInOrderWithoutRunningFarAhead)
{
    begin(4, 0);
    std::vector<int32_t> keys;
    for (int32_t k = 1; k <= 10; ++k) keys.push_back(k * 13);
    ASSERT_EQ(fast_io_read_add(&io_, 0, static_cast<int32_t>(keys.size()), keys.data()), 1);

    // The ring fills before the first fetch, and no further.
    ASSERT_TRUE(wait_until([&] { return store_.total_reads.load() == 4; }));
    // Time enough for a fifth read to show up, as one takes at most about 3 ms of latency plus a
    // poll.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(store_.total_reads.load(), 4);

    for (size_t i = 0; i < keys.size(); ++i) {
        fetch(keys[i]);
        // At most three items loaded ahead of the one just fetched.
        EXPECT_LE(store_.total_reads.load(), static_cast<int>(i) + 1 + 3);
    }
    for (int32_t k : keys) EXPECT_EQ(reads_of(k), 1) << k;
    // A fetched key and a key never requested give 0 at once.
    std::vector<uint8_t> sink(4096);
    EXPECT_EQ(fast_io_read_get(&io_, keys.back(), sink.data()), 0);
    EXPECT_EQ(fast_io_read_get(&io_, 999, sink.data()), 0);
}

TEST_F(FastIo, ItemsRequestedAgainAreNotReadAgain)
{
    begin(4, 0);
    const int32_t first[] = {5, 6, 7};
    fast_io_read_add(&io_, 0, 3, first);
    for (int32_t k : first) fetch(k);
    EXPECT_EQ(fast_io_read_clear(&io_), 1);

    const int32_t second[] = {7, 8};
    fast_io_read_add(&io_, 0, 2, second);
    // The clear kept the buffers of 5, 6 and 7. Key 7 is request 0 and moves to position 0, while
    // 5 and 6 go to the spare positions 2 and 3. The reader then finds 7 already in its slot and
    // skips the callback.
    EXPECT_EQ(io_.rslot[0].key, 7);
    fetch(7);
    fetch(8);
    EXPECT_EQ(reads_of(7), 1);
    EXPECT_EQ(reads_of(8), 1);
    EXPECT_EQ(store_.total_reads.load(), 4);
}

TEST_F(FastIo, ANewListReplacesPendingRequests)
{
    begin(3, 0);
    const int32_t first[] = {1, 2, 3, 4, 5, 6};
    fast_io_read_add(&io_, 0, 6, first);
    fetch(1);
    // Without a clear: the rest of the first list is dropped, loaded items
    // that are asked for again are kept.
    const int32_t second[] = {3, 9, 10, 11};
    fast_io_read_add(&io_, 0, 4, second);
    for (int32_t k : second) fetch(k);
    // If 3 was loaded before the reader paused, its buffer moved to position 0 of the new ring; if
    // not, it is read now for the first time. The count is 1 either way.
    EXPECT_EQ(reads_of(3), 1);
    std::vector<uint8_t> sink(4096);
    // Key 5 was only in the replaced list, so no request is found and the call returns without
    // waiting.
    EXPECT_EQ(fast_io_read_get(&io_, 5, sink.data()), 0);
}

TEST_F(FastIo, WritesAreFlushedInOrderBeforeTheEnd)
{
    begin(2, 8);
    std::vector<int32_t> keys;
    for (int32_t k = 1; k <= 40; ++k) {
        const std::vector<uint8_t> bytes = item(k);
        ASSERT_EQ(fast_io_write(&io_, k % 3, k, static_cast<int32_t>(bytes.size()), bytes.data()), 1);
        keys.push_back(k);
    }
    // Waits for the queue to drain and both threads to finish, so the written list can be read
    // below without the lock.
    fast_io_end(&io_);
    ASSERT_EQ(store_.written.size(), keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
        EXPECT_EQ(store_.written[i].first, (keys[i] % 3) << 24 | keys[i]);
        EXPECT_EQ(store_.written[i].second, item(keys[i]));
    }
    // The record is zeroed.
    const fast_io_t zero{};
    EXPECT_EQ(std::memcmp(&io_, &zero, sizeof zero), 0);
}

TEST_F(FastIo, AWriteToAFullRingWaitsForTheOldestWrite)
{
    begin(0, 8);
    store_.write_gate = false;
    const std::vector<uint8_t> bytes = item(1);
    // The writer takes the first item but stays at the gate, and a slot counts as used until its
    // callback returns. Eight writes therefore fill the ring exactly.
    for (int32_t k = 1; k <= 8; ++k) fast_io_write(&io_, 0, k, static_cast<int32_t>(bytes.size()), bytes.data());
    std::atomic<bool> returned{false};
    std::atomic<int> writes_seen{-1};
    std::thread ninth([&] {
        fast_io_write(&io_, 0, 9, static_cast<int32_t>(bytes.size()), bytes.data());
        writes_seen = store_.total_writes.load();
        returned = true;
    });
    std::this_thread::sleep_for(40ms);
    EXPECT_FALSE(returned.load());
    store_.write_gate = true;
    ninth.join();
    // The ninth write gets its slot only after the first callback has returned, and that callback
    // has raised the total by then.
    EXPECT_GE(writes_seen.load(), 1);
    fast_io_wait_write(&io_);
    EXPECT_EQ(store_.total_writes.load(), 9);
}

TEST_F(FastIo, ASideWithoutSlotsHasNoThread)
{
    begin(0, 0);
    EXPECT_EQ(io_.reader, nullptr);
    EXPECT_EQ(io_.writer, nullptr);
    const int32_t keys[] = {1, 2};
    // The requests are stored even without a reader to serve them; fast_io_end frees them.
    fast_io_read_add(&io_, 0, 2, keys);
    std::vector<uint8_t> sink(16);
    EXPECT_EQ(fast_io_read_get(&io_, 1, sink.data()), 0);
    EXPECT_EQ(fast_io_write(&io_, 0, 1, 4, "abcd"), 0);
    fast_io_end(&io_);
    EXPECT_EQ(io_.state, 0);
}

// Both sides at once, over several lists, as a matching pass uses them.
TEST_F(FastIo, ReadingAndWritingTogether)
{
    // Set before begin, while no callback thread exists that could be reading it.
    store_.max_latency_ms = 1;
    begin(4, 4);
    for (int round = 0; round < 5; ++round) {
        std::vector<int32_t> keys;
        // Round 0 asks for 1 to 10, round 1 for 6 to 15, so half of each later list repeats the
        // one before.
        for (int32_t k = 1; k <= 10; ++k) keys.push_back(round * 5 + k); // overlaps the previous list
        fast_io_read_add(&io_, 0, static_cast<int32_t>(keys.size()), keys.data());
        for (int32_t k : keys) {
            fetch(k);
            const std::vector<uint8_t> bytes = item(k);
            fast_io_write(&io_, 1, k, static_cast<int32_t>(bytes.size()), bytes.data());
        }
        // Drops the requests but leaves the loaded buffers in the ring, where the next list can
        // pick up repeated keys.
        fast_io_read_clear(&io_);
    }
    fast_io_end(&io_);
    // Five rounds of ten writes; a key repeated in the next round is written again and counts
    // twice.
    EXPECT_EQ(store_.written.size(), 50u);
}

} // namespace
