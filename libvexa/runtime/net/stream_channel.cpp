// The stream layer's front: one channel record, nine kinds behind it.
// Reads and writes take the channel's lock, let the kind move bytes, and keep
// the counters and bit rates.

#include "stream_channel.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/util/clock.h"
#include "core/util/mutex_lock.h"
#include "vexa/net.h"

namespace varelto::stream {

namespace {

// Guards both strings below. Readers get copies made under the lock, so a setter on another thread
// cannot change text in use.
std::mutex g_settings_lock;
std::string g_download_dir;
std::string g_proxy;

// Copies at most 255 characters and a terminator, so an output buffer needs 256 bytes. A
// 600-character host is cut to 255. A null `out` means the caller does not want that part.
void copy_cut(char *out, const char *text, size_t n)
{
    if (!out) return;
    size_t len = std::min(n, size_t{255});
    std::memcpy(out, text, len);
    out[len] = '\0';
}

// The record is an untyped pointer, and `kind` alone decides the cast. It must therefore run while
// `kind` still describes the record: before chan_open stores the new kind and before chan_close
// zeroes it. Clearing the pointer makes a second call do nothing.
void release_record(chan_t *c)
{
    if (!c->record) return;
    switch (c->kind) {
    case kSerial: serial_close(static_cast<SerialRecord *>(c->record)); break;
    case kFile: file_close(static_cast<FileRecord *>(c->record)); break;
    case kTcpServer: tcp_server_close(static_cast<TcpServer *>(c->record)); break;
    case kTcpClient: tcp_client_close(static_cast<TcpClient *>(c->record)); break;
    case kUdpServer:
    case kUdpClient: udp_close(static_cast<UdpRecord *>(c->record)); break;
    case kDownload: download_close(static_cast<DownloadRecord *>(c->record)); break;
    case kNtripServer:
    case kNtripClient: ntrip_close(static_cast<NtripRecord *>(c->record)); break;
    default: break;
    }
    c->record = nullptr;
}

// Counters wrap around instead of overflowing.
int add_wrapping(int counter, int n)
{
    // The sum is taken unsigned because signed overflow is undefined; INT_MAX plus 1 comes out as
    // INT_MIN.
    return static_cast<int>(static_cast<uint32_t>(counter) + static_cast<uint32_t>(n));
}

} // namespace

void set_msg(chan_t *c, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(c->msg, sizeof c->msg, format, ap);
    va_end(ap);
}

std::string download_dir()
{
    std::lock_guard<std::mutex> g(g_settings_lock);
    return g_download_dir;
}

std::string proxy_address()
{
    std::lock_guard<std::mutex> g(g_settings_lock);
    return g_proxy;
}

// Called with a count of 0 too, so polling an idle channel brings its rate down to 0 at the next
// sample, while last_activity stays put. The unsigned tick difference stays right when the 32-bit
// tick wraps.
void account(chan_t *c, bool is_read, int count, uint32_t now)
{
    if (count > 0) c->last_activity = now;
    uint32_t elapsed = now - c->sample_tick;
    if (is_read) {
        c->bytes_in = add_wrapping(c->bytes_in, count);
        if (elapsed >= kRateIntervalMs) {
            uint32_t moved = static_cast<uint32_t>(c->bytes_in) - static_cast<uint32_t>(c->bytes_in_at_sample);
            // Bytes times 8 bits times 1,000 ms per second, over the elapsed time: 2,000 bytes in
            // 1,000 ms give 16,000 bit/s. The product needs 64 bits, as it passes 32 bits from
            // 536,871 bytes on.
            c->rate_in = static_cast<int>(static_cast<uint64_t>(moved) * 8000u / elapsed);
            c->bytes_in_at_sample = c->bytes_in;
            c->sample_tick = now;
        }
    } else {
        c->bytes_out = add_wrapping(c->bytes_out, count);
        if (elapsed > kRateIntervalMs) {
            uint32_t moved = static_cast<uint32_t>(c->bytes_out) - static_cast<uint32_t>(c->bytes_out_at_sample);
            c->rate_out = static_cast<int>(static_cast<uint64_t>(moved) * 8000u / elapsed);
            c->bytes_out_at_sample = c->bytes_out;
            c->sample_tick = now;
        }
    }
}

bool parse_host_port(chan_t *c, const char *path, std::string &host, int &port)
{
    char h[256], p[256];
    split_address_path(path, h, p, nullptr, nullptr, nullptr, nullptr);
    host = h;
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(p, &end, 10);
    // A missing port fails the first test, "abc" fails `end == p`, and 70000 fails the range test.
    // Port 0 is accepted.
    if (p[0] == '\0' || end == p || errno != 0 || v < 0 || v > 65535) {
        set_msg(c, "port error: %s", p);
        return false;
    }
    port = static_cast<int>(v);
    return true;
}

bool resolve_ipv4(const char *host, int port, bool allow_any, int socktype, sockaddr_in &out)
{
    std::memset(&out, 0, sizeof out);
    out.sin_family = AF_INET;
    out.sin_port = htons(static_cast<uint16_t>(port));
    // An empty host, as in ":7000", is fine for a caller that may bind to any local address, but
    // gives a connecting caller nothing to reach.
    if (host[0] == '\0') {
        if (!allow_any) return false;
        out.sin_addr.s_addr = htonl(INADDR_ANY);
        return true;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = socktype;
    addrinfo *res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return false;
    // The AF_INET hint makes the cast to sockaddr_in valid. The first result is used, and its
    // address is copied out before the list is freed. The port was set above, since no service
    // name is passed.
    out.sin_addr = reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return true;
}

} // namespace varelto::stream

using namespace varelto::stream;

extern "C" {

void chan_set_download_dir(const char *dir)
{
    std::lock_guard<std::mutex> g(g_settings_lock);
    g_download_dir = dir ? dir : "";
}

void chan_set_proxy(const char *address)
{
    std::lock_guard<std::mutex> g(g_settings_lock);
    g_proxy = address ? address : "";
}

// Must come before the first chan_open, which inspects `record`, and before reads and writes,
// which take the lock. Calling it on an open channel would drop the record without closing it.
void chan_init(chan_t *c)
{
    if (!c) return;
    c->kind = c->mode = c->state = 0;
    c->bytes_in = c->rate_in = c->bytes_out = c->rate_out = 0;
    c->sample_tick = c->last_activity = 0;
    c->bytes_in_at_sample = c->bytes_out_at_sample = 0;
    mutex_init(&c->lock, nullptr);
    c->record = nullptr;
    c->path[0] = '\0';
    c->msg[0] = '\0';
}

// Returns 1 with state 1 on success. A failed open returns 0 with state -1, while an unknown kind
// returns 0 with state 0.
int chan_open(chan_t *c, int kind, int mode, const char *path)
{
    if (!c) return 0;
    // A record left from an earlier open is released, never leaked.
    release_record(c);
    if (kind < kSerial || kind > kNtripClient) {
        c->state = 0;
        return 0;
    }
    c->kind = kind;
    c->mode = mode;
    c->msg[0] = '\0';
    c->bytes_in = c->rate_in = c->bytes_out = c->rate_out = 0;
    c->bytes_in_at_sample = c->bytes_out_at_sample = 0;
    // Starting at the current tick keeps the first rate from being averaged over the time since
    // tick 0.
    c->sample_tick = varelto::tick_ms();
    c->last_activity = 0;
    // The path needs room for its terminator, so a length equal to the buffer size is refused too.
    // A null path gets the same message.
    if (!path || std::strlen(path) >= sizeof c->path) {
        c->path[0] = '\0';
        set_msg(c, "path error: too long");
        c->state = -1;
        return 0;
    }
    std::strcpy(c->path, path);

    void *rec = nullptr;
    switch (kind) {
    case kSerial: rec = serial_open(c, path); break;
    case kFile: rec = file_open(c, path); break;
    case kTcpServer: rec = tcp_server_open(c, path); break;
    case kTcpClient: rec = tcp_client_open(c, path); break;
    case kUdpServer: rec = udp_open(c, path, true); break;
    case kUdpClient: rec = udp_open(c, path, false); break;
    case kDownload: rec = download_open(c, path); break;
    case kNtripServer: rec = ntrip_open(c, path, false); break;
    case kNtripClient: rec = ntrip_open(c, path, true); break;
    default: break;
    }
    // A null record is how a kind reports failure. Any explanation is the kind's own, as `msg` was
    // cleared above; a file opened with mode 0 leaves it empty.
    c->record = rec;
    c->state = rec ? 1 : -1;
    return rec ? 1 : 0;
}

// Returns 0 alike for no data, a channel that is not open, a missing read mode and an error, so
// callers look at `state` and `msg` to tell them apart. The lock is held while the kind works, so
// a slow read delays a write on the same channel.
int chan_read(chan_t *c, void *buf, int size)
{
    if (!c || !buf || size <= 0) return 0;
    varelto::MutexLock lock(c->lock);
    int n = 0;
    if (c->state == 1 && c->record && (c->mode & CHAN_READ)) {
        switch (c->kind) {
        case kSerial: n = serial_read(c, static_cast<SerialRecord *>(c->record), buf, size); break;
        case kFile: n = file_read(c, static_cast<FileRecord *>(c->record), buf, size); break;
        case kTcpServer: n = tcp_server_read(c, static_cast<TcpServer *>(c->record), buf, size); break;
        case kTcpClient: n = tcp_client_read(c, static_cast<TcpClient *>(c->record), buf, size); break;
        case kUdpServer:
        case kUdpClient: n = udp_read(c, static_cast<UdpRecord *>(c->record), buf, size); break;
        case kDownload: n = download_read(c, static_cast<DownloadRecord *>(c->record), buf, size); break;
        case kNtripServer:
        case kNtripClient: n = ntrip_read(c, static_cast<NtripRecord *>(c->record), buf, size); break;
        default: break;
        }
        // A kind's negative error value must not reach the caller or pull the byte counter
        // backwards.
        if (n < 0) n = 0;
        account(c, true, n, varelto::tick_ms());
    }
    return n;
}

// The result may be less than `length`: a serial ring offered 40,000 bytes at once takes 32,767.
// The caller has to deal with the rest.
int chan_write(chan_t *c, const void *data, int length)
{
    if (!c || !data || length <= 0) return 0;
    varelto::MutexLock lock(c->lock);
    int n = 0;
    if (c->state == 1 && c->record && (c->mode & CHAN_WRITE)) {
        switch (c->kind) {
        case kSerial: n = serial_write(c, static_cast<SerialRecord *>(c->record), data, length); break;
        case kFile: n = file_write(c, static_cast<FileRecord *>(c->record), data, length); break;
        case kTcpServer: n = tcp_server_write(c, static_cast<TcpServer *>(c->record), data, length); break;
        case kTcpClient: n = tcp_client_write(c, static_cast<TcpClient *>(c->record), data, length); break;
        case kUdpServer:
        case kUdpClient: n = udp_write(c, static_cast<UdpRecord *>(c->record), data, length); break;
        case kNtripServer:
        case kNtripClient: n = ntrip_write(c, static_cast<NtripRecord *>(c->record), data, length); break;
        default: break; // a scheduled download takes nothing
        }
        if (n < 0) n = 0;
        account(c, false, n, varelto::tick_ms());
    }
    return n;
}

// The byte totals survive until the next open, while the rates, path and message are cleared. The
// lock stays initialised so the channel can be opened again; its owner destroys it at the end.
void chan_close(chan_t *c)
{
    if (!c) return;
    release_record(c);
    c->kind = c->mode = c->state = 0;
    c->rate_in = c->rate_out = 0;
    c->path[0] = '\0';
    c->msg[0] = '\0';
}

void chan_set_tcp_timeouts(chan_t *c, int inactivity_ms, int reconnect_ms)
{
    // The kind is checked before the cast, because for another kind the record has a different
    // layout.
    if (!c || c->kind != kTcpClient || !c->record) return;
    auto *t = static_cast<TcpClient *>(c->record);
    t->inactivity_timeout = inactivity_ms;
    t->reconnect_interval = reconnect_ms;
}

// Reads user:password@host:port/mount:extra, where any part may be missing. The outputs are
// emptied first, so a missing part comes back as "" and not as old buffer contents.
void split_address_path(const char *path, char *host, char *port, char *user, char *password, char *mount,
                        char *extra)
{
    for (char *o : {host, port, user, password, mount, extra})
        if (o) o[0] = '\0';
    if (!path) return;
    char buf[1025];
    // Works on a copy because the separators are overwritten with terminators. Text beyond 1,024
    // characters is cut.
    std::snprintf(buf, sizeof buf, "%s", path);

    // The mount goes first, so that a ':' or '@' behind the slash is not taken for part of the
    // address.
    if (char *slash = std::strchr(buf, '/')) {
        *slash = '\0';
        char *m = slash + 1;
        if (char *colon = std::strchr(m, ':')) {
            *colon = '\0';
            copy_cut(extra, colon + 1, std::strlen(colon + 1));
        }
        copy_cut(mount, m, std::strlen(m));
    }
    char *address = buf;
    if (char *at = std::strchr(buf, '@')) {
        *at = '\0';
        address = at + 1;
        // Splitting at the first colon lets a password hold more of them: "u:p:q@" gives user "u"
        // and password "p:q". The host's colon is out of reach, since the '@' was just replaced by
        // a terminator.
        if (char *colon = std::strchr(buf, ':')) {
            *colon = '\0';
            copy_cut(password, colon + 1, std::strlen(colon + 1));
        }
        copy_cut(user, buf, std::strlen(buf));
    }
    if (char *colon = std::strchr(address, ':')) {
        *colon = '\0';
        copy_cut(port, colon + 1, std::strlen(colon + 1));
    }
    copy_cut(host, address, std::strlen(address));
}

} // extern "C"
