// Background prefetch and write-behind: a reader thread loads requested items
// ahead into a ring of slots through the caller's read callback, and a writer
// thread stores queued results through the write callback, so that the caller
// overlaps its computation with both. Waiting is done by short polls.

#include "vexa/runtime.h"
#include "core/util/mutex_lock.h"

#include <cstdlib>
#include <cstring>

namespace varelto {

namespace {

enum { kStopping = 0, kRunning = 1, kPauseRequested = 2, kPaused = 3 };
enum { kFetched = 0, kQueued = 1, kLoaded = 2 };


int32_t get_state(fast_io_t *io)
{
    varelto::MutexLock l(io->slock);
    return io->state;
}

void set_state(fast_io_t *io, int32_t state)
{
    varelto::MutexLock l(io->slock);
    io->state = state;
}

int32_t req_state(fast_io_req_t *req)
{
    varelto::MutexLock l(req->lock);
    return req->state;
}

void set_req_state(fast_io_req_t *req, int32_t state)
{
    varelto::MutexLock l(req->lock);
    req->state = state;
}

void free_request(fast_io_req_t *req)
{
    mutex_destroy(&req->lock);
    safe_free(req);
}

void free_requests(fast_io_req_t *req)
{
    while (req) {
        fast_io_req_t *next = req->next;
        free_request(req);
        req = next;
    }
}

// A thread ends by giving back its marker in the record; its handle block
// (of a detached thread) is freed here. Nothing of the record is touched
// afterwards, so the owner may free it as soon as it sees the marker null.
void thread_done(thread_t **marker)
{
    thread_t *mine = __atomic_exchange_n(marker, static_cast<thread_t *>(nullptr), __ATOMIC_ACQ_REL);
    std::free(mine);
}

// Pauses the reader between two of its cycles (it then loads nothing and
// holds no slot) and returns once it has acknowledged. Without a reader there
// is nothing to pause.
bool pause_reader(fast_io_t *io)
{
    if (!__atomic_load_n(&io->reader, __ATOMIC_ACQUIRE)) return false;
    set_state(io, kPauseRequested);
    while (get_state(io) != kPaused) sleepms(1);
    return true;
}

// Takes the first queued request, unlinking and freeing fetched ones at the
// front of the list, and reserves the next slot for it. Under rlock.
fast_io_req_t *take_request(fast_io_t *io, fast_io_slot_t **slot)
{
    if (io->rfilled >= io->nread) return nullptr;
    while (io->requests && req_state(io->requests) == kFetched) {
        fast_io_req_t *done = io->requests;
        io->requests = done->next;
        free_request(done);
    }
    for (fast_io_req_t *r = io->requests; r; r = r->next) {
        if (req_state(r) != kQueued) continue;
        *slot = &io->rslot[(io->rhead + io->rfilled) % io->nread];
        ++io->rfilled;
        return r;
    }
    return nullptr;
}

void *reader_main(void *arg)
{
    auto *io = static_cast<fast_io_t *>(arg);
    for (;;) {
        const int32_t state = get_state(io);
        if (state == kStopping) break;
        if (state == kPauseRequested) {
            set_state(io, kPaused);
        } else if (state == kRunning) {
            fast_io_slot_t *slot = nullptr;
            fast_io_req_t *req = nullptr;
            int32_t held = 0;
            {
                varelto::MutexLock l(io->rlock);
                req = take_request(io, &slot);
                if (req) held = slot->key;
            }
            if (req) {
                // Key 0 means "nothing held", so an item of key 0 is always
                // read. Slot keys change under rlock, as fetches scan them.
                if (held != req->key || req->key == 0) {
                    io->read_cb(io, slot, req);
                    varelto::MutexLock l(io->rlock);
                    slot->key = req->key;
                }
                set_req_state(req, kLoaded);
                // Straight on to the next item while there is work; the
                // pause is for idle polling.
                continue;
            }
        }
        sleepms(1);
    }
    thread_done(&io->reader);
    return nullptr;
}

void *writer_main(void *arg)
{
    auto *io = static_cast<fast_io_t *>(arg);
    for (;;) {
        fast_io_slot_t *slot = nullptr;
        {
            varelto::MutexLock l(io->wlock);
            if (io->wcount >= 1) slot = &io->wslot[io->whead];
        }
        if (slot) {
            io->write_cb(io, slot, nullptr);
            varelto::MutexLock l(io->wlock);
            --io->wcount;
            io->whead = (io->whead + 1) % io->nwrite;
            // Drain what is queued before the next pause.
            if (io->wcount >= 1) continue;
        }
        if (get_state(io) == kStopping) break;
        sleepms(10);
    }
    thread_done(&io->writer);
    return nullptr;
}

fast_io_slot_t *new_ring(int32_t n)
{
    return static_cast<fast_io_slot_t *>(safe_calloc(static_cast<uint64_t>(n), sizeof(fast_io_slot_t)));
}

void free_ring(fast_io_slot_t *ring, int32_t n)
{
    if (!ring) return;
    for (int32_t i = 0; i < n; ++i) safe_free(ring[i].data);
    safe_free(ring);
}

bool start_thread(thread_t **marker, thread_func_t fn, fast_io_t *io)
{
    thread_attr_t attr;
    thread_attr_init(&attr);
    thread_attr_setdetached(&attr, 1);
    thread_t *handle = nullptr;
    if (thread_create(&handle, &attr, fn, io) != VEXA_THREAD_OK) return false;
    // The thread reads its marker only once it is asked to stop, which is
    // after this store.
    __atomic_store_n(marker, handle, __ATOMIC_RELEASE);
    return true;
}

} // namespace

} // namespace varelto

using namespace varelto;

extern "C" {

void fast_io_begin(fast_io_t *io, vexa_t *ctx, int32_t nread, int32_t nwrite, fast_io_cb read_cb,
                   fast_io_cb write_cb)
{
    if (!io) return;
    std::memset(static_cast<void *>(io), 0, sizeof *io);
    io->ctx = ctx;
    io->read_cb = read_cb;
    io->write_cb = write_cb;
    mutex_init(&io->rlock, nullptr);
    mutex_init(&io->wlock, nullptr);
    mutex_init(&io->slock, nullptr);
    io->state = kRunning;
    // A side without a callback, or whose ring cannot be had, has no thread.
    if (nread >= 1 && read_cb && (io->rslot = new_ring(nread))) {
        io->nread = nread;
        if (!start_thread(&io->reader, reader_main, io)) {
            free_ring(io->rslot, nread);
            io->rslot = nullptr;
            io->nread = 0;
        }
    }
    if (nwrite >= 1 && write_cb && (io->wslot = new_ring(nwrite))) {
        io->nwrite = nwrite;
        if (!start_thread(&io->writer, writer_main, io)) {
            free_ring(io->wslot, nwrite);
            io->wslot = nullptr;
            io->nwrite = 0;
        }
    }
}

int32_t fast_io_slot_reserve(fast_io_slot_t *slot, int32_t len)
{
    if (!slot || len < 0) return 0;
    if (slot->cap >= len && (slot->data || len == 0)) return 1;
    void *grown = safe_realloc(slot->data, static_cast<uint64_t>(len > 0 ? len : 1));
    if (!grown) return 0;
    slot->data = static_cast<uint8_t *>(grown);
    slot->cap = len;
    return 1;
}

int32_t fast_io_read_add(fast_io_t *io, int32_t kind, int32_t n, const int32_t *keys)
{
    if (!io) return 0;
    if (n < 0 || (n > 0 && !keys)) n = 0;

    // The new request list, in key order.
    fast_io_req_t *head = nullptr;
    fast_io_req_t **tail = &head;
    for (int32_t i = 0; i < n; ++i) {
        auto *r = static_cast<fast_io_req_t *>(safe_calloc(1, sizeof(fast_io_req_t)));
        if (!r) break; // the items that fit are requested
        r->kind = kind;
        r->key = keys[i];
        r->state = kQueued;
        mutex_init(&r->lock, nullptr);
        *tail = r;
        tail = &r->next;
    }

    // The reader is held still while the list and the ring change under it;
    // pending requests of the previous list are dropped.
    const bool paused = pause_reader(io);
    fast_io_req_t *old_requests = nullptr;
    {
        varelto::MutexLock l(io->rlock);
        old_requests = io->requests;
        io->requests = head;
        const int32_t nread = io->nread;
        fast_io_slot_t *ring = nread >= 1 ? new_ring(nread) : nullptr;
        if (ring) {
            // Items requested again move to the position at which their
            // request will be served (the first nread requests are served
            // from positions 0..nread-1); other loaded buffers are kept in
            // the positions after the list while there are any.
            const int32_t served = n < nread ? n : nread;
            int32_t spare = n;
            for (int32_t o = 0; o < nread; ++o) {
                fast_io_slot_t &old = io->rslot[(io->rhead + o) % nread];
                int32_t pos = -1;
                for (int32_t k = 0; k < served && old.key != 0; ++k) {
                    if (keys[k] == old.key) {
                        pos = k;
                        break;
                    }
                }
                if (pos >= 0 && !ring[pos].data && ring[pos].key == 0) {
                    ring[pos] = old;
                } else if (old.key > 0 && spare < nread) {
                    ring[spare++] = old;
                } else {
                    safe_free(old.data);
                }
                old = fast_io_slot_t{};
            }
            safe_free(io->rslot);
            io->rslot = ring;
        }
        // Without a new ring the old one stays; its keys no longer match
        // positions, so the reader simply reads again.
        io->rfilled = 0;
        io->rhead = 0;
    }
    free_requests(old_requests);
    if (paused) set_state(io, kRunning);
    return 1;
}

int32_t fast_io_read_get(fast_io_t *io, int32_t key, void *dst)
{
    if (!io || !__atomic_load_n(&io->reader, __ATOMIC_ACQUIRE)) return 0;
    fast_io_req_t *req = nullptr;
    {
        varelto::MutexLock l(io->rlock);
        for (fast_io_req_t *r = io->requests; r; r = r->next)
            if (r->key == key) {
                req = r;
                break;
            }
    }
    if (!req) return 0;
    // A request fetched already would never load again.
    for (int32_t s; (s = req_state(req)) != kLoaded;) {
        if (s == kFetched) return 0;
        sleepms(1);
    }

    fast_io_slot_t *slot = nullptr;
    int32_t offset = 0;
    {
        varelto::MutexLock l(io->rlock);
        for (int32_t i = 0; i < io->rfilled; ++i) {
            fast_io_slot_t &s = io->rslot[(io->rhead + i) % io->nread];
            if (s.key == key) {
                slot = &s;
                offset = i;
                break;
            }
        }
    }
    if (!slot) return 0;
    // The slot is in use, so the reader leaves it alone.
    const int32_t len = slot->len > 0 ? slot->len : 0;
    if (len > 0 && dst && slot->data) std::memcpy(dst, slot->data, static_cast<size_t>(len));
    {
        // The slots before the fetched one are released; the fetched one
        // stays in use until a later fetch.
        varelto::MutexLock l(io->rlock);
        io->rfilled -= offset;
        io->rhead = (io->rhead + offset) % io->nread;
    }
    set_req_state(req, kFetched);
    return len;
}

int32_t fast_io_read_clear(fast_io_t *io)
{
    if (!io) return 0;
    const bool paused = pause_reader(io);
    fast_io_req_t *old = nullptr;
    {
        varelto::MutexLock l(io->rlock);
        old = io->requests;
        io->requests = nullptr;
        io->rfilled = 0;
        io->rhead = 0;
    }
    free_requests(old);
    if (paused) set_state(io, kRunning);
    return 1;
}

int32_t fast_io_write(fast_io_t *io, int32_t kind, int32_t key, int32_t len, const void *data)
{
    if (!io || !__atomic_load_n(&io->writer, __ATOMIC_ACQUIRE)) return 0;
    if (len < 0 || (len > 0 && !data)) len = 0;
    for (;;) {
        {
            varelto::MutexLock l(io->wlock);
            if (io->wcount < io->nwrite) {
                fast_io_slot_t &slot = io->wslot[(io->whead + io->wcount) % io->nwrite];
                if (!fast_io_slot_reserve(&slot, len)) return 0;
                slot.key = key;
                if (len > 0) std::memcpy(slot.data, data, static_cast<size_t>(len));
                slot.len = len;
                slot.kind = kind;
                ++io->wcount;
                return 1;
            }
        }
        sleepms(1);
    }
}

void fast_io_wait_write(fast_io_t *io)
{
    if (!io) return;
    for (;;) {
        {
            varelto::MutexLock l(io->wlock);
            if (io->wcount == 0) return;
        }
        sleepms(1);
    }
}

void fast_io_end(fast_io_t *io)
{
    if (!io) return;
    fast_io_wait_write(io);
    set_state(io, kStopping);
    while (__atomic_load_n(&io->reader, __ATOMIC_ACQUIRE) || __atomic_load_n(&io->writer, __ATOMIC_ACQUIRE))
        sleepms(1);
    free_ring(io->rslot, io->nread);
    free_ring(io->wslot, io->nwrite);
    free_requests(io->requests);
    mutex_destroy(&io->rlock);
    mutex_destroy(&io->wlock);
    mutex_destroy(&io->slock);
    std::memset(static_cast<void *>(io), 0, sizeof *io);
}

} // extern "C"
