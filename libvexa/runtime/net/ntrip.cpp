// NTRIP 1.0 server and client channels over the TCP client: a request, the
// caster's answer, then a plain byte stream. Credentials go only to the
// caster, never into a status text or a log.

#include "ntrip.h"

#include <cstring>
#include <string>

#include "core/util/clock.h"
#include "stream_channel.h"
#include "vexa/net.h"

namespace varelto {

// Packs three bytes into 24 bits and writes them as four 6-bit digits. "fo" gives v = 0x666F00,
// digits 25, 38 and 60, and one '=' for the missing byte: "Zm8=".
int base64_encode_credentials(char *out, const unsigned char *bytes, int length)
{
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    int n = 0;
    for (int i = 0; i < length; i += 3) {
        uint32_t v = static_cast<uint32_t>(bytes[i]) << 16;
        // Bytes past the end are not read; their bits stay 0, and '=' replaces the digits that
        // would hold nothing else.
        if (i + 1 < length) v |= static_cast<uint32_t>(bytes[i + 1]) << 8;
        if (i + 2 < length) v |= bytes[i + 2];
        out[n++] = kAlphabet[(v >> 18) & 63];
        out[n++] = kAlphabet[(v >> 12) & 63];
        out[n++] = i + 1 < length ? kAlphabet[(v >> 6) & 63] : '=';
        out[n++] = i + 2 < length ? kAlphabet[v & 63] : '=';
    }
    out[n] = '\0';
    return n;
}

} // namespace varelto

namespace varelto::stream {

namespace {

// Most reply bytes held at once; the buffer has one byte more for the closing NUL.
constexpr int kReplyMax = 32767;
constexpr const char *kAgent = "Brelvanto/";

// Searches by length because stream data can follow the reply in the same read, and a NUL in it
// would stop a string search.
const char *find(const char *hay, int hay_len, const char *needle)
{
    return static_cast<const char *>(memmem(hay, static_cast<size_t>(hay_len), needle, std::strlen(needle)));
}

} // namespace

struct NtripRecord {
    int state = 0; // 0 request not sent, 1 waiting for the reply, 2 transfer
    int type = 0;  // 0 server, 1 client
    int held = 0;  // reply bytes held in `reply`
    char url[256] = {};
    char mount[256] = {};
    char user[256] = {};
    char password[256] = {};
    char extra[256] = {};
    char host[256] = {};
    char reply[kReplyMax + 1] = {};
    // Owned by the record: opened in ntrip_open, closed in ntrip_close.
    TcpClient *tcp = nullptr;
    std::string request;
    // How much of the request has gone out; a partial write goes on from here in the next call.
    size_t request_sent = 0;
};

namespace {

// A server sends its password in the SOURCE line and no user name; a client with a user name sends
// both as Basic credentials.
std::string build_request(const NtripRecord *n)
{
    std::string r;
    if (n->type == 0) {
        r = std::string("SOURCE ") + n->password + " " + n->mount + "\r\n";
        r += std::string("Source-Agent: NTRIP ") + kAgent + "\r\n";
        r += std::string("STR: ") + n->extra + "\r\n\r\n";
        return r;
    }
    r = std::string("GET ") + n->url + "/" + n->mount + " HTTP/1.0\r\n";
    r += std::string("User-Agent: NTRIP ") + kAgent + "\r\n";
    if (n->user[0] == '\0') {
        r += "Accept: */*\r\nConnection: close\r\n";
    } else {
        std::string pair = std::string(n->user) + ":" + n->password;
        // Room for the digits and the NUL: "user:pw" has 7 bytes, so 4 * 3 + 1 = 13. The resize
        // below cuts the NUL off again.
        std::string encoded(4 * ((pair.size() + 2) / 3) + 1, '\0');
        int len = base64_encode_credentials(encoded.data(), reinterpret_cast<const unsigned char *>(pair.data()),
                                            static_cast<int>(pair.size()));
        encoded.resize(static_cast<size_t>(len));
        r += "Authorization: Basic " + encoded + "\r\n";
    }
    r += "\r\n";
    return r;
}

// Returns to the state before the request. The old request text may stay, because handshake builds
// it anew while request_sent is 0.
void reset(NtripRecord *n)
{
    n->held = 0;
    n->reply[0] = '\0';
    n->state = 0;
    n->request_sent = 0;
}

void reset_and_disconnect(NtripRecord *n)
{
    reset(n);
    tcp_disconnect(n->tcp->conn, n->tcp->reconnect_interval);
}

// Drops the first `count` held bytes.
void drop(NtripRecord *n, int count)
{
    // The two ranges overlap, so memcpy would not do. The count must not exceed the bytes held.
    std::memmove(n->reply, n->reply + count, static_cast<size_t>(n->held - count));
    n->held -= count;
    n->reply[n->held] = '\0';
}

// Looks through all held bytes again after each read, since an answer may arrive in parts. Returns
// 1 once the transfer may start, and 0 while the answer is incomplete or after a refusal has reset
// the channel.
int examine_reply(chan_t *c, NtripRecord *n)
{
    const char *r = n->reply;
    if (n->type == 1) {
        if (const char *p = find(r, n->held, "ICY 200 OK\r\n")) {
            // 12 is the length of the searched line. What follows it is already stream data and
            // stays held for ntrip_read.
            drop(n, static_cast<int>(p - r) + 12);
            n->state = 2;
            set_msg(c, "%s/%s", n->host, n->mount);
            return 1;
        }
        if (find(r, n->held, "SOURCETABLE 200 OK\r\n")) {
            // Without a mount point the table is what was asked for. Nothing is dropped, so the
            // reader gets it from its first line on.
            if (n->mount[0] == '\0') {
                n->state = 2;
                set_msg(c, "source table received");
                return 1;
            }
            set_msg(c, "no mountp. reconnect...");
            reset_and_disconnect(n);
            return 0;
        }
        if (const char *p = find(r, n->held, "HTTP/")) {
            int end = static_cast<int>(p - r);
            while (end < n->held && r[end] != '\r' && end < 128) ++end;
            set_msg(c, "%.*s", end - static_cast<int>(p - r), p);
            reset_and_disconnect(n);
            return 0;
        }
    } else {
        if (const char *p = find(r, n->held, "OK\r\n")) {
            // In "ICY 200 OK\r\n" the match starts at 8, so 8 + 4 = 12 bytes go.
            drop(n, static_cast<int>(p - r) + 4);
            n->state = 2;
            set_msg(c, "%s/%s", n->host, n->mount);
            return 1;
        }
        if (find(r, n->held, "ERROR")) {
            set_msg(c, "%.*s", n->held < 32 ? n->held : 32, r);
            reset_and_disconnect(n);
            return 0;
        }
    }
    // A full buffer without a known answer can take no more bytes, so the attempt starts over.
    if (n->held >= kReplyMax) {
        set_msg(c, "response overflow");
        reset_and_disconnect(n);
    }
    return 0;
}

// Takes the channel from request to transfer over as many calls as that needs; ntrip_read and
// ntrip_write call it first and go on only when it returns 1.
int handshake(chan_t *c, NtripRecord *n)
{
    // Progress counts for one connection only: after a loss the next caster connection must get
    // the whole request again.
    if (n->tcp->conn.state != 2 && n->state != 0) reset(n);
    if (n->state == 0) {
        if (n->request_sent == 0) n->request = build_request(n);
        int w = tcp_client_write(c, n->tcp, n->request.data() + n->request_sent,
                                 static_cast<int>(n->request.size() - n->request_sent));
        if (n->tcp->conn.state != 2) { // connecting, or the connection was lost
            n->request_sent = 0;
            return 0;
        }
        n->request_sent += static_cast<size_t>(w);
        if (n->request_sent < n->request.size()) return 0;
        n->state = 1;
    }
    if (n->state == 1) {
        int got = 0;
        if (n->held < kReplyMax) got = tcp_client_read(c, n->tcp, n->reply + n->held, kReplyMax - n->held);
        // With room left and nothing read there is nothing new to examine. A full buffer goes on
        // to the overflow check.
        if (got <= 0 && n->held < kReplyMax) {
            if (n->tcp->conn.state != 2) reset(n);
            return 0;
        }
        n->held += got;
        n->reply[n->held] = '\0';
        return examine_reply(c, n);
    }
    return 1;
}

} // namespace

NtripRecord *ntrip_open(chan_t *c, const char *path, bool client)
{
    char host[256], port[256];
    auto *n = new NtripRecord;
    n->type = client ? 1 : 0;
    split_address_path(path, host, port, n->user, n->password, n->mount, n->extra);
    // The default port depends on the direction: 2101 for a client, 80 for a server.
    if (port[0] == '\0') std::snprintf(port, sizeof port, "%s", client ? "2101" : "80");
    std::snprintf(n->host, sizeof n->host, "%s", host);
    std::string address = std::string(host) + ":" + port;
    std::string proxy = proxy_address();
    if (!proxy.empty()) {
        std::snprintf(n->url, sizeof n->url, "http://%s", address.c_str());
        // The connection goes to the proxy, while url and host keep naming the caster for the
        // request line and the status text.
        address = proxy;
    }
    n->tcp = tcp_client_open(c, address.c_str());
    if (!n->tcp) {
        delete n;
        return nullptr;
    }
    return n;
}

int ntrip_read(chan_t *c, NtripRecord *n, void *buf, int size)
{
    if (n->type == 0) return 0;
    if (handshake(c, n) != 1) return 0;
    if (n->held > 0) {
        // Held reply bytes go out first, in order; what does not fit stays
        // for the next read.
        int take = n->held < size ? n->held : size;
        std::memcpy(buf, n->reply, static_cast<size_t>(take));
        drop(n, take);
        return take;
    }
    return tcp_client_read(c, n->tcp, buf, size);
}

// Returns 0 until the handshake is through and keeps none of the data, so the caller has to offer
// it again.
int ntrip_write(chan_t *c, NtripRecord *n, const void *data, int length)
{
    if (handshake(c, n) != 1) return 0;
    return tcp_client_write(c, n->tcp, data, length);
}

void ntrip_close(NtripRecord *n)
{
    tcp_client_close(n->tcp);
    delete n;
}

} // namespace varelto::stream
