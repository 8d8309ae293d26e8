// Update check and download. The hosts are settings (none is built in); the
// reply's texts are copied within the caller's buffer sizes; a downloaded file
// counts as verified only when its SHA-256 equals the one the service named.

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "runtime/crypto/sha256.h"
#include "runtime/jobs/busy_marker.h"
#include "vexa/net.h"

namespace varelto {

namespace {

// Guards both host strings. Users copy them under the lock and make their requests after releasing
// it, so a slow server does not hold up vexa_set_update_hosts.
std::mutex g_hosts_lock;
std::string g_update_host;
std::string g_download_host;

constexpr const char *kUpdatePath = "/vexa/vexa_update.php";
// The host buffer of DownloadJob has 64 bytes, one of them for the terminator.
constexpr size_t kHostMax = 63;

// The text of member `name` ("name":"value"), or false when absent.
bool member(const char *reply, const char *name, std::string &value)
{
    // A plain text search and not a JSON parser: name, colon and value must follow each other
    // without spaces. In {"version":"3.2.0"} the key is the 11 characters up to the opening quote
    // of the value, and the value runs to the next quote.
    std::string key = std::string("\"") + name + "\":\"";
    const char *p = std::strstr(reply, key.c_str());
    if (!p) return false;
    p += key.size();
    const char *end = std::strchr(p, '"');
    if (!end) return false;
    value.assign(p, static_cast<size_t>(end - p));
    return true;
}

// Copies value into buf: cut to fit when `cut`, otherwise only when it fits.
void copy_sized(char *buf, int size, const std::string &value, bool cut)
{
    if (!buf || size <= 0) return;
    // For a size of 8, seven characters fit with the terminator. An eighth leaves the buffer
    // untouched, or with cut is dropped.
    if (value.size() >= static_cast<size_t>(size) && !cut) return;
    size_t n = std::min(value.size(), static_cast<size_t>(size) - 1);
    std::memcpy(buf, value.data(), n);
    buf[n] = '\0';
}

// Drops each backslash and keeps the character after it, which turns the \/ of a JSON address into
// a plain slash. A backslash at the very end is dropped as well.
std::string unescape(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\') {
            if (++i >= s.size()) break;
        }
        out += s[i];
    }
    return out;
}

bool is_sha256(const char *s)
{
    // Exactly 64 hexadecimal digits in either case, the text form of 32 bytes.
    if (!s || std::strlen(s) != 64) return false;
    for (const char *p = s; *p; ++p)
        if (!std::isxdigit(static_cast<unsigned char>(*p))) return false;
    return true;
}

// Everything the download thread needs. The strings are copies, so the caller may release its own,
// but total, received, status and ctx are the caller's and must stay valid until the thread has
// finished.
struct DownloadJob {
    char host[64];
    char path[1024];
    char local[1024];
    char sha256[65];
    int *total;
    int *received;
    int *status;
    vexa_t *ctx; // whose busy marker the download holds
};

void *download_thread(void *arg)
{
    auto *job = static_cast<DownloadJob *>(arg);
    int got = http_get_to_file(job->host, job->path, job->local, job->total, job->received);
    int status;
    // A total above 0 must be matched exactly, so a transfer that broke off early counts as failed
    // before a checksum is taken.
    if (got <= 0 || (*job->total > 0 && *job->received != *job->total)) {
        status = VEXA_DOWNLOAD_FAILED;
    } else {
        std::string digest = sha256_file(job->local);
        std::string expected = job->sha256;
        // The expected digest may come in upper case, so it is lowered before the comparison.
        std::transform(expected.begin(), expected.end(), expected.begin(),
                       [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
        status = (!expected.empty() && digest == expected) ? VEXA_DOWNLOAD_VERIFIED : VEXA_DOWNLOAD_UNVERIFIED;
        if (status == VEXA_DOWNLOAD_UNVERIFIED)
            std::fprintf(stderr, "UPDATE_DOWNLOAD status=unverified reason=%s\n",
                         expected.empty() ? "no_checksum" : "checksum_mismatch");
    }
    // The release order makes the counts and the file's result visible to a caller that sees the
    // final status with an acquire load.
    if (job->status) __atomic_store_n(job->status, status, __ATOMIC_RELEASE);
    // The last act on the context: give it back.
    jobs::BusyMarker(job->ctx).release();
    // The job is freed here once the thread has started; until then it belongs to
    // vexa_download_file.
    std::free(job);
    return nullptr;
}

} // namespace

} // namespace varelto

using namespace varelto;

extern "C" {

const char *VEXA_VERSION_STRING = "3.1.0";

int version_late(const char *text)
{
    int a[3] = {0, 0, 0}, b[3] = {0, 0, 0};
    if (text) std::sscanf(text, "%d.%d.%d", &a[0], &a[1], &a[2]);
    std::sscanf(VEXA_VERSION_STRING, "%d.%d.%d", &b[0], &b[1], &b[2]);
    for (int i = 0; i < 3; ++i)
        if (a[i] != b[i]) return a[i] > b[i] ? 1 : 0;
    return 0;
}

void vexa_set_update_hosts(const char *update_host, const char *download_host)
{
    std::lock_guard<std::mutex> g(g_hosts_lock);
    // A null pointer clears the host, and with no update host vexa_version_check returns 0 without
    // a request.
    g_update_host = update_host ? update_host : "";
    g_download_host = download_host ? download_host : "";
}

int vexa_version_check(char *version, int version_size, char *url, int url_size, char *description,
                       int description_size, char *sha256, int sha256_size)
{
    std::string host;
    {
        std::lock_guard<std::mutex> g(g_hosts_lock);
        host = g_update_host;
    }
    if (host.empty()) return 0;
    char *reply = nullptr;
    if (http_get_to_memory(host.c_str(), kUpdatePath, &reply) < 1 || !reply) return 0;

    std::string value;
    // The version, address and digest are copied whole or not at all, since a shortened one would
    // mean something else. Only the description may be cut.
    if (member(reply, "version", value)) copy_sized(version, version_size, value, false);
    if (member(reply, "url", value)) copy_sized(url, url_size, unescape(value), false);
    if (member(reply, "description", value)) copy_sized(description, description_size, value, true);
    // A malformed digest is not passed on, so the caller's buffer keeps what it held.
    if (member(reply, "sha256", value) && is_sha256(value.c_str())) copy_sized(sha256, sha256_size, value, false);
    std::free(reply);
    return version && version_size > 0 && version_late(version) ? 1 : 0;
}

// Returns 1 once the download thread is started, not when the file is there. The outcome comes
// through status, and progress through total and received.
int vexa_download_file(vexa_t *ctx, const char *url, const char *local_file, int *total, int *received,
                       const char *sha256, int *status)
{
    if (!ctx || !url || !local_file || !total || !received) return 0;
    const char *scheme = std::strstr(url, "//");
    const char *path = scheme ? std::strchr(scheme + 2, '/') : nullptr;
    if (!path) return 0;
    std::string host;
    {
        std::lock_guard<std::mutex> g(g_hosts_lock);
        host = g_download_host.empty() ? g_update_host : g_download_host;
    }
    // Lengths are checked before copying, because snprintf would silently cut a long path and
    // fetch or write a different file.
    if (host.empty() || host.size() > kHostMax || std::strlen(path) >= 1024 || std::strlen(local_file) >= 1024)
        return 0;

    auto *job = static_cast<DownloadJob *>(std::calloc(1, sizeof(DownloadJob)));
    if (!job) return 0;
    std::snprintf(job->host, sizeof job->host, "%s", host.c_str());
    std::snprintf(job->path, sizeof job->path, "%s", path);
    std::snprintf(job->local, sizeof job->local, "%s", local_file);
    // calloc left the field empty, so a missing or malformed digest ends as unverified in
    // download_thread.
    if (is_sha256(sha256)) std::snprintf(job->sha256, sizeof job->sha256, "%s", sha256);
    job->total = total;
    job->received = received;
    job->status = status;
    job->ctx = ctx;

    // Refused while another job holds the context.
    jobs::BusyMarker marker(ctx);
    if (!marker.claim()) {
        std::free(job);
        return 0;
    }
    // Set before the thread exists, so it cannot overwrite the final status of a very quick
    // download.
    if (status) *status = VEXA_DOWNLOAD_RUNNING;
    thread_attr_t attr;
    thread_attr_init(&attr);
    // Detached because nothing joins the thread; its resources are freed when it ends.
    thread_attr_setdetached(&attr, 1);
    thread_t *handle = nullptr;
    if (thread_create(&handle, &attr, download_thread, job) != 0) {
        marker.release();
        std::free(job);
        return 0;
    }
    marker.publish(handle);
    return 1;
}

} // extern "C"
