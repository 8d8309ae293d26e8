// A small HTTP/1.1 client over a TCP client channel: one request per call,
// status 200 only, bodies framed by Content-Length, chunked coding or the
// end of the connection. Only a whole body counts as success: a body cut
// short, a broken chunk framing or a body over the size limit fails the call.
// Every wait is bounded and waits on the socket instead of spinning. Nothing
// of a request or a reply is echoed: forms and bodies may carry credentials
// or binary data.

#include "http_client.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "core/util/clock.h"
#include "stream_channel.h"
#include "vexa/net.h"

namespace varelto {

namespace {

std::mutex g_limits_lock;
HttpLimits g_limits;

constexpr int kRequestMax = 1024;
constexpr int kHeaderMax = 8192;
constexpr int kPollSliceMs = 100;

enum class Framing { Length, Chunked, UntilClose };

// Where the body goes.
struct Sink {
    enum Kind { Memory, File } kind = Memory;
    char *buf = nullptr;  // Memory
    int64_t cap = 0;      // bytes allocated in buf
    int64_t limit = 0;    // largest body accepted
    FILE *fp = nullptr;   // File
    int *received = nullptr;

    // Makes room for `need` body bytes (plus the closing NUL).
    bool reserve(int64_t need)
    {
        if (kind != Memory) return true;
        if (need > limit) return false;
        if (need + 1 <= cap) return true;
        int64_t grown = std::max<int64_t>(need + 1, std::min<int64_t>(cap * 2, limit + 1));
        char *p = static_cast<char *>(std::realloc(buf, static_cast<size_t>(grown)));
        if (!p) return false;
        std::memset(p + cap, 0, static_cast<size_t>(grown - cap));
        buf = p;
        cap = grown;
        return true;
    }

    bool put(int64_t offset, const char *data, int n)
    {
        if (n <= 0) return true;
        if (kind == Memory) {
            if (!reserve(offset + n)) return false;
            std::memcpy(buf + offset, data, static_cast<size_t>(n));
            return true;
        }
        if (std::fwrite(data, 1, static_cast<size_t>(n), fp) != static_cast<size_t>(n)) return false;
        std::fflush(fp);
        return true;
    }
};

bool clean_text(const char *s)
{
    if (!s || !*s) return false;
    for (; *s; ++s)
        if (static_cast<unsigned char>(*s) <= 0x20 || *s == 0x7f) return false;
    return true;
}

// The value of a header field (case-insensitive name at a line start), or
// nullptr.
const char *header_value(const char *header, const char *name)
{
    size_t n = std::strlen(name);
    for (const char *line = header; line && *line;) {
        if (strncasecmp(line, name, n) == 0) {
            const char *v = line + n;
            while (*v == ' ' || *v == '\t') ++v;
            return v;
        }
        line = std::strstr(line, "\r\n");
        if (line) line += 2;
    }
    return nullptr;
}

// The value of the next field of that name after `after` (a value that
// header_value or this gave), or nullptr.
const char *next_header_value(const char *after, const char *name)
{
    const char *line = std::strstr(after, "\r\n");
    return line ? header_value(line + 2, name) : nullptr;
}

// Decimal digits up to the line end; -1 when malformed or above max.
int64_t parse_length(const char *v, int64_t max)
{
    int64_t x = 0;
    bool any = false;
    for (; *v >= '0' && *v <= '9'; ++v) {
        x = x * 10 + (*v - '0');
        if (x > max) return -1;
        any = true;
    }
    while (*v == ' ' || *v == '\t') ++v;
    if (!any || (*v != '\r' && *v != '\0')) return -1;
    return x;
}

class Exchange {
public:
    // `memory_call`: the memory GET and the POST, which have an overall
    // deadline; the file GET has the moving-window rule instead.
    Exchange(const char *host, const char *path, int send_ms, bool memory_call)
        : limits_(http_limits()), host_(host ? host : ""), path_(path ? path : ""), send_ms_(send_ms),
          memory_call_(memory_call)
    {
        chan_init(&chan_);
    }
    ~Exchange()
    {
        chan_close(&chan_);
        mutex_destroy(&chan_.lock);
    }

    bool valid() const { return clean_text(host_.c_str()) && clean_text(path_.c_str()); }

    bool open()
    {
        // "name" means port 80; "name:port" names its own port.
        std::string address = host_.find(':') == std::string::npos ? host_ + ":80" : host_;
        start_ = tick_ms();
        if (!chan_open(&chan_, CHAN_TCP_CLIENT, CHAN_READ | CHAN_WRITE, address.c_str())) return false;
        tcp_ = static_cast<stream::TcpClient *>(chan_.record);
        // Once the request is out, a lost connection ends the exchange: the
        // channel must not reconnect behind our back.
        chan_set_tcp_timeouts(&chan_, limits_.stall_ms, -1);
        tcp_->conn.reconnect_wait = 0;
        return true;
    }

    // Sends the whole request within the send limit.
    bool send(const std::string &request)
    {
        uint32_t t0 = tick_ms();
        size_t sent = 0;
        while (sent < request.size()) {
            int n = chan_write(&chan_, request.data() + sent, static_cast<int>(request.size() - sent));
            sent += static_cast<size_t>(n);
            if (sent == request.size()) break;
            uint32_t spent = tick_ms() - t0;
            if (spent > static_cast<uint32_t>(send_ms_) || tcp_->conn.state < 0) return false;
            if (sent > 0 && tcp_->conn.state != 2) return false; // lost half-way
            tcp_client_wait_slice(true, static_cast<int>(send_ms_ - spent));
        }
        sent_at_ = window_start_ = tick_ms();
        window_bytes_ = total_bytes_ = 0;
        return true;
    }

    // Reads the status line and header; false unless the status is 200 and
    // the header is complete in time.
    bool read_header()
    {
        for (;;) {
            int n = read_more();
            if (n > 0) {
                if (const char *eol = std::strstr(held_, "\r\n")) {
                    int code = 0;
                    char minor = 0;
                    if (std::sscanf(held_, "HTTP/1.%c %d", &minor, &code) != 2 || code != 200 ||
                        eol - held_ < 12)
                        return false;
                }
                if (char *end = std::strstr(held_, "\r\n\r\n")) {
                    header_ = std::string(held_, static_cast<size_t>(end + 4 - held_));
                    drop(static_cast<int>(end + 4 - held_));
                    return true;
                }
                if (held_len_ >= kHeaderMax) return false;
                continue;
            }
            // A peer that hung up sends no more; its socket stays readable,
            // so waiting on it would only spin until the limit.
            if (!connected() || tcp_->conn.peer_closed) return false;
            uint32_t spent = tick_ms() - sent_at_;
            if (spent > static_cast<uint32_t>(limits_.header_ms) || out_of_time()) return false;
            tcp_client_wait_slice(false, static_cast<int>(limits_.header_ms - spent));
        }
    }

    // Chooses the framing from the header; false for a malformed, repeated
    // or oversized length, for a transfer coding other than chunked, and for
    // a reply that names both (the body's end would be ambiguous).
    bool framing(int64_t max_length)
    {
        const char *te = header_value(header_.c_str(), "Transfer-Encoding:");
        if (const char *v = header_value(header_.c_str(), "Content-Length:")) {
            if (te) return false;
            length_ = parse_length(v, max_length);
            if (length_ < 0) return false;
            // Every further Content-Length must say the same.
            for (const char *more = next_header_value(v, "Content-Length:"); more;
                 more = next_header_value(more, "Content-Length:"))
                if (parse_length(more, max_length) != length_) return false;
            framing_ = Framing::Length;
        } else if (te) {
            if (strncasecmp(te, "chunked", 7) != 0) return false;
            for (const char *p = te + 7; *p != '\r'; ++p)
                if (*p != ' ' && *p != '\t') return false;
            framing_ = Framing::Chunked;
        } else {
            framing_ = Framing::UntilClose; // the server ends the body by closing
        }
        return true;
    }

    Framing framing_kind() const { return framing_; }
    int64_t length() const { return length_; }

    // Reads the body into the sink. Gives the body length when the body
    // arrived whole: all of its Content-Length, every chunk up to the last
    // (size 0) one, or everything up to the server's close. Gives -1 when it
    // ended early, broke its framing, outgrew max_body, ran out of time or
    // could not be stored.
    int64_t read_body(Sink &sink, int64_t max_body)
    {
        int64_t count = 0;
        int64_t chunk = -1; // size of the chunk in progress
        int64_t chunk_taken = 0;
        uint32_t last_data = tick_ms();
        if (framing_ == Framing::Length && length_ == 0) return 0;
        for (;;) {
            if (read_more() > 0) last_data = tick_ms();
            bool progressed = false;
            if (framing_ == Framing::Length) {
                int take = static_cast<int>(std::min<int64_t>(held_len_, length_ - count));
                if (take > 0) {
                    if (!sink.put(count, held_, take)) return -1;
                    count += take;
                    if (sink.kind == Sink::File) *sink.received += take;
                }
                held_len_ = 0; // bytes beyond the declared length are ignored
                if (count == length_) return count;
            } else if (framing_ == Framing::UntilClose) {
                if (held_len_ > 0) {
                    if (count + held_len_ > max_body) return -1;
                    if (!sink.put(count, held_, held_len_)) return -1;
                    count += held_len_;
                    if (sink.kind == Sink::File) *sink.received += held_len_;
                    held_len_ = 0;
                }
                // The close arrives after the last byte: the body is whole.
                if (tcp_->conn.peer_closed) return count;
            } else {
                for (;;) {
                    if (chunk < 0) {
                        char *eol = static_cast<char *>(memmem(held_, static_cast<size_t>(held_len_), "\r\n", 2));
                        if (!eol) {
                            if (held_len_ >= kHeaderMax) return -1; // no size line in sight
                            break;
                        }
                        const int64_t size = chunk_size(held_, eol, max_body - count);
                        if (size < 0) return -1;
                        drop(static_cast<int>(eol + 2 - held_));
                        if (size == 0) return count; // the last chunk (trailers are not read)
                        chunk = size;
                        chunk_taken = 0;
                        progressed = true;
                    }
                    int take = static_cast<int>(std::min<int64_t>(held_len_, chunk - chunk_taken));
                    if (take > 0) {
                        if (!sink.put(count + chunk_taken, held_, take)) return -1;
                        chunk_taken += take;
                        drop(take);
                        progressed = true;
                    }
                    if (chunk_taken < chunk || held_len_ < 2) break;
                    if (held_[0] != '\r' || held_[1] != '\n') return -1; // the chunk is longer than it said
                    drop(2);
                    count += chunk;
                    if (sink.kind == Sink::File) *sink.received += static_cast<int>(chunk);
                    chunk = -1;
                }
            }
            // Time counts whether or not data flows: a server that trickles
            // bytes must not hold a call past its deadline.
            if (out_of_time()) return -1;
            if (progressed) continue;
            if (!connected() || tcp_->conn.peer_closed) return -1; // ended before the body did
            uint32_t idle = tick_ms() - last_data;
            if (idle > static_cast<uint32_t>(limits_.stall_ms)) return -1;
            tcp_client_wait_slice(false, static_cast<int>(limits_.stall_ms - idle));
        }
    }

private:
    bool connected() const { return tcp_->conn.state == 2; }

    // Appends what the channel has to the held bytes; the number read.
    int read_more()
    {
        if (held_len_ >= kHeaderMax) return 0;
        int n = chan_read(&chan_, held_ + held_len_, kHeaderMax - held_len_);
        if (n <= 0) return 0;
        held_len_ += n;
        held_[held_len_] = '\0';
        window_bytes_ += n;
        total_bytes_ += n;
        return n;
    }

    // The memory GET and the POST: past the overall deadline. The file GET:
    // a window of file_window_ms closed with fewer than file_window_bytes.
    bool out_of_time()
    {
        const uint32_t now = tick_ms();
        if (memory_call_) return now - start_ > static_cast<uint32_t>(limits_.overall_ms);
        if (now - start_ > static_cast<uint32_t>(limits_.file_overall_ms)) return true;
        const uint32_t since_request = now - sent_at_;
        if (since_request > static_cast<uint32_t>(limits_.file_window_ms) &&
            static_cast<double>(total_bytes_) * 1000.0 < static_cast<double>(limits_.file_min_rate) * since_request)
            return true;
        if (now - window_start_ < static_cast<uint32_t>(limits_.file_window_ms)) return false;
        if (window_bytes_ < limits_.file_window_bytes) return true;
        window_start_ = now;
        window_bytes_ = 0;
        return false;
    }

    // The size on a chunk's size line [line, eol): hexadecimal digits,
    // optionally followed by extensions after ';'. -1 when there are no
    // digits, anything else follows them, or the size exceeds `room`.
    static int64_t chunk_size(const char *line, const char *eol, int64_t room)
    {
        int64_t size = 0;
        const char *p = line;
        for (; p < eol && std::isxdigit(static_cast<unsigned char>(*p)); ++p) {
            const int digit =
                std::isdigit(static_cast<unsigned char>(*p)) ? *p - '0' : (*p | 0x20) - 'a' + 10;
            size = size * 16 + digit;
            if (size > room) return -1;
        }
        if (p == line) return -1;
        while (p < eol && (*p == ' ' || *p == '\t')) ++p;
        if (p < eol && *p != ';') return -1;
        return size;
    }

    void tcp_client_wait_slice(bool for_write, int remaining_ms)
    {
        stream::tcp_client_wait(tcp_, for_write, std::clamp(remaining_ms, 1, kPollSliceMs));
    }

    void drop(int n)
    {
        std::memmove(held_, held_ + n, static_cast<size_t>(held_len_ - n));
        held_len_ -= n;
        held_[held_len_] = '\0';
    }

    HttpLimits limits_;
    std::string host_, path_;
    int send_ms_;
    bool memory_call_;
    chan_t chan_;
    stream::TcpClient *tcp_ = nullptr;
    uint32_t start_ = 0;
    uint32_t sent_at_ = 0;
    uint32_t window_start_ = 0;
    int64_t window_bytes_ = 0;
    int64_t total_bytes_ = 0;  // read since the request
    char held_[kHeaderMax + 1] = {};
    int held_len_ = 0;
    std::string header_;
    Framing framing_ = Framing::Length;
    int64_t length_ = 0;
};

bool build(char *out, const char *format, const char *path, const char *host, int length = 0,
           const char *body = nullptr)
{
    int n = body ? std::snprintf(out, kRequestMax, format, path, host, length, body)
                 : std::snprintf(out, kRequestMax, format, path, host);
    return n > 0 && n < kRequestMax;
}

constexpr const char *kGet = "GET %s HTTP/1.1\r\nHost:%s\r\nConnection: Close\r\n\r\n";
constexpr const char *kPost = "POST %s HTTP/1.1\r\nHost:%s\r\nContent-type: application/x-www-form-urlencoded\r\n"
                              "Content-length: %d\r\n\r\n%s";

} // namespace

HttpLimits http_limits()
{
    std::lock_guard<std::mutex> g(g_limits_lock);
    return g_limits;
}

void set_http_limits(const HttpLimits &limits)
{
    std::lock_guard<std::mutex> g(g_limits_lock);
    g_limits = limits;
}

} // namespace varelto

using namespace varelto;

extern "C" {

int http_get_to_memory(const char *host, const char *path, char **body)
{
    Exchange ex(host, path, http_limits().send_ms, true);
    char request[kRequestMax];
    if (!ex.valid() || !build(request, kGet, path, host) || !ex.open()) return 0;
    Sink sink;
    sink.limit = http_limits().memory_max;
    int64_t count = -1;
    if (ex.send(request) && ex.read_header() && ex.framing(sink.limit)) {
        if (ex.framing_kind() != Framing::Length || sink.reserve(ex.length())) count = ex.read_body(sink, sink.limit);
    }
    if (count <= 0) {
        std::free(sink.buf);
        if (body) *body = nullptr;
        return 0;
    }
    sink.buf[count] = '\0';
    if (body) *body = sink.buf;
    else std::free(sink.buf);
    return static_cast<int>(count);
}

// A download that fails leaves no file behind: a partial file looks like a
// complete one to anyone who does not check the counters.
int http_get_to_file(const char *host, const char *path, const char *local_file, int *total, int *received)
{
    const HttpLimits limits = http_limits();
    Exchange ex(host, path, limits.send_file_ms, false);
    char request[kRequestMax];
    if (!ex.valid() || !local_file || !total || !received || !build(request, kGet, path, host)) return 0;
    FILE *fp = std::fopen(local_file, "wbe");
    if (!fp) return 0;
    const int64_t max_body = std::min<int64_t>(limits.file_max, INT_MAX - 1);
    int64_t count = -1;
    if (ex.open() && ex.send(request) && ex.read_header() && ex.framing(max_body)) {
        if (ex.framing_kind() == Framing::Length) *total = static_cast<int>(ex.length());
        Sink sink;
        sink.kind = Sink::File;
        sink.fp = fp;
        sink.received = received;
        count = ex.read_body(sink, max_body);
    }
    const bool closed = std::fclose(fp) == 0;
    if (count <= 0 || !closed) {
        std::remove(local_file);
        return 0;
    }
    return static_cast<int>(count);
}

int http_post_form(const char *host, const char *path, int content_length, const char *body, char **reply)
{
    HttpLimits limits = http_limits();
    Exchange ex(host, path, limits.send_ms, true);
    char request[kRequestMax];
    // The request (and with it the form, which may hold credentials) is never echoed.
    if (!ex.valid() || !body || content_length < 0 || !build(request, kPost, path, host, content_length, body) ||
        !ex.open())
        return 0;
    if (!ex.send(request)) return 0;
    if (!reply) return 0;
    *reply = nullptr;
    Sink sink;
    sink.limit = limits.memory_max;
    int64_t count = -1;
    if (ex.read_header() && ex.framing(sink.limit)) {
        if (ex.framing_kind() != Framing::Length || ex.length() < 1 || sink.reserve(ex.length()))
            count = ex.read_body(sink, sink.limit);
    }
    if (count <= 0) {
        std::free(sink.buf);
        return 0;
    }
    sink.buf[count] = '\0';
    *reply = sink.buf;
    return static_cast<int>(count);
}

} // extern "C"
