// Scheduled downloads (a channel kind): at every interval boundary a remote
// file, named by time keywords, is fetched by wget over FTP on a thread of its
// own, unpacked, and its local name handed to the channel's reader.

#include "scheduled_download.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "calendar.h"
#include "stream_channel.h"
#include "vexa/net.h"

namespace varelto {

namespace {

// Writes "ftp_user"/"ftp_password" into a new file readable by us alone and
// returns its path; empty when that fails or a value could break the format.
std::string write_credentials_file(const char *user, const char *password)
{
    for (const char *v : {user, password})
        for (const char *c = v; *c; ++c)
            if (*c == '\n' || *c == '\r') return {};
    // mkstemp fills in the six X's in place, so the name has to be a writable array; it then
    // serves as the returned path.
    char name[] = "/tmp/varelto-wgetrc-XXXXXX";
    int fd = mkstemp(name);  // created with mode 0600
    if (fd < 0) return {};
    std::string text = std::string("ftp_user = ") + user + "\nftp_password = " + password + "\n";
    // A short write counts as a failure too: the half-written file is removed and the caller gets
    // an empty path.
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    if (!ok) {
        std::remove(name);
        return {};
    }
    return name;
}

// Matching is case-sensitive, so ".Gz" is not recognised. No entry is the tail of another, so
// their order does not matter.
const char *const kCompressionExt[] = {".z", ".gz", ".zip", ".Z", ".GZ", ".ZIP"};

// The compression extension that name ends with, or nullptr.
const char *compression_ext(const std::string &name)
{
    for (const char *ext : kCompressionExt) {
        size_t n = std::strlen(ext);
        if (name.size() > n && name.compare(name.size() - n, n, ext) == 0) return ext;
    }
    return nullptr;
}

bool exists(const std::string &path)
{
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

// out must hold 1,024 bytes: longer text is cut to 1,023 so that the terminator fits.
void store(char *out, const std::string &text)
{
    size_t n = std::min(text.size(), size_t{1023});
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

} // namespace

// Counts whole steps since the offset and takes the one after. With interval 3600 and offset 0,
// now = 7200 gives k = 2 and so 10800: a boundary that is exactly now is passed over, and a
// finished download does not start again at once.
int64_t next_download_time(const int options[4], int after_error, int64_t now)
{
    int64_t step = options[1] < 1 ? 3600 : options[1];
    if (after_error && options[3] > 0) step = options[3];
    int64_t offset = options[2];
    int64_t k = (now - offset) / step;
    // Division rounds toward zero, which is one step too high before the offset. With offset 600,
    // interval 3600 and now = 100, -500 / 3600 is 0; lowering k to -1 gives 600, the first
    // boundary, instead of 4200.
    if ((now - offset) % step != 0 && now - offset < 0) --k; // floor
    return offset + (k + 1) * step;
}

int64_t next_download_time(const int options[4], int after_error)
{
    return next_download_time(options, after_error, static_cast<int64_t>(std::time(nullptr)));
}

// Works in two stages on the name in cur: gzip strips a compression extension, then the name that
// is left picks tar, crx2rnx or nothing more. The input file itself stays in place; only the file
// made by the gzip stage is removed. out is written only when 1 is returned.
int uncompress_file(const char *file, char *out, std::string *reason)
{
    std::string cur = file ? file : "";
    std::string dummy;
    std::string &why = reason ? *reason : dummy;
    if (cur.find('.') == std::string::npos) return 0;

    std::string intermediate;
    if (const char *ext = compression_ext(cur)) {
        std::string plain = cur.substr(0, cur.size() - std::strlen(ext));
        // Without -f: gzip would pass a file that is not compressed through
        // unchanged and call that success.
        if (run_program({"gzip", "-d", "-c", cur}, nullptr, plain.c_str(), nullptr) != 0) {
            // A partial output must not stay: download_thread takes an existing unpacked name as
            // proof of an earlier complete download.
            std::remove(plain.c_str());
            why = "gzip cannot unpack " + cur;
            return -1;
        }
        cur = plain;
        intermediate = plain;
    }

    // The last dot counts only behind the last slash, so a dot in a folder name is not taken for
    // an extension.
    const size_t slash = cur.rfind('/');
    const size_t dot = cur.rfind('.');
    const std::string ext = (dot != std::string::npos && (slash == std::string::npos || dot > slash))
                                ? cur.substr(dot)
                                : std::string();
    bool ok;
    std::string result;
    if (cur.size() > 4 && cur.compare(cur.size() - 4, 4, ".tar") == 0) {
        // Unpacked inside its own folder.
        result = cur.substr(0, cur.size() - 4);
        std::string folder = slash == std::string::npos ? std::string() : cur.substr(0, slash);
        ok = extract_tar(cur.c_str(), folder.c_str(), why);
    } else if (ext.size() >= 4 && (ext[3] == 'd' || ext[3] == 'D')) {
        // Hatanaka-compressed RINEX observations to plain RINEX.
        result = cur;
        // Only the type letter changes, and its case is kept: in "a.21d" the dot is at 1, so
        // position 4 turns from 'd' to 'o' and gives "a.21o".
        result[dot + 3] = ext[3] == 'd' ? 'o' : 'O';
        if (!program_available("crx2rnx")) {
            why = "crx2rnx is not installed";
            ok = false;
        } else {
            ok = run_program({"crx2rnx"}, cur.c_str(), result.c_str(), nullptr) == 0;
            if (!ok) why = "crx2rnx cannot convert " + cur;
        }
        if (!ok) std::remove(result.c_str());
    } else {
        // No second stage applies. Without a gzip stage nothing was done and out stays untouched;
        // otherwise the gzip output is the result and must be kept.
        if (intermediate.empty()) return 0;
        store(out, cur);
        return 1;
    }
    // Reached only after a tar or crx2rnx stage, whether it worked or not, so the file between the
    // stages goes in both cases.
    if (!intermediate.empty()) std::remove(intermediate.c_str());
    if (!ok) return -1;
    store(out, result);
    return 1;
}

} // namespace varelto

namespace varelto::stream {

namespace {

// download_read moves kIdle to kRunning and later kDone or kFailed back to kIdle; the thread only
// moves kRunning to one of the two end states.
enum { kIdle = 0, kRunning = 1, kDone = 2, kFailed = 3 };

// A host name or address with an optional port.
bool valid_address(const char *a)
{
    // A leading '-' is refused so that the text cannot look like a program option.
    if (!*a || *a == '-') return false;
    for (const char *p = a; *p; ++p)
        if (!std::isalnum(static_cast<unsigned char>(*p)) && !std::strchr(".-_:[]", *p)) return false;
    return true;
}

// A remote file name: printable, no ".." part, and a usable last part.
bool valid_remote(const std::string &name)
{
    if (name.empty()) return false;
    for (unsigned char ch : name)
        if (ch < 0x20 || ch == 0x7f) return false;
    size_t start = 0;
    std::string last;
    // The <= lets a trailing slash produce one more, empty part: "pub/" ends with last empty and
    // is refused, because no local name could be made from it.
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        last = name.substr(start, end - start);
        if (last == "..") return false;
        start = end + 1;
    }
    return !last.empty() && last != "." && last[0] != '-';
}

bool printable(const char *s)
{
    for (; *s; ++s)
        if (static_cast<unsigned char>(*s) < 0x20 || *s == 0x7f) return false;
    return true;
}

} // namespace

// Shared by the channel and at most one running thread. state hands over the other fields: while
// it is kRunning, error, reason and local belong to the thread, and download_read looks at them
// only after an end state.
struct DownloadRecord {
    std::atomic<int> state{kIdle};
    int protocol = 0; // ftp
    int error = 0;
    char address[1024] = {};
    char pattern[1024] = {};
    char user[256] = {};
    char password[256] = {};
    char local[1024] = {};
    int options[4] = {0, 3600, 0, 0};
    int64_t next_time = 0;
    thread_t *thread = nullptr;
    std::string reason;           // added to the failure text when the code alone does not say it
    std::atomic<int> refs{1};     // the channel, and a running download thread
};

namespace {

void release(DownloadRecord *d)
{
    // fetch_sub gives the count before the decrement, so 1 means that this was the last holder, be
    // it the channel or the thread.
    if (d->refs.fetch_sub(1) == 1) {
        std::free(d->thread); // the handle block of a detached thread
        delete d;
    }
}

void finish(DownloadRecord *d, int state, int error, const std::string &reason = {})
{
    // error and reason are set before state, so a reader that sees the end state also sees them.
    d->error = error;
    d->reason = reason;
    d->state.store(state); // the thread's last write to the record
}

// Owns one reference to the record, so each way out calls finish() first and release() after it;
// release may delete the record, and nothing may touch it afterwards.
void *download_thread(void *arg)
{
    auto *d = static_cast<DownloadRecord *>(arg);
    const std::string dir = download_dir();
    if (dir.empty()) {
        finish(d, kFailed, kDownloadNoDirectory);
        release(d);
        return nullptr;
    }
    char remote[1024];
    // The first option shifts the time used for the file name, not the time of the download: -3600
    // asks for the name of an hour ago.
    int64_t when = static_cast<int64_t>(std::time(nullptr)) + d->options[0];
    expand_path_keywords(d->pattern, remote, when, "", "");
    if (!valid_remote(remote)) {
        finish(d, kFailed, kDownloadBadName, "unusable file name");
        release(d);
        return nullptr;
    }
    const char *slash = std::strrchr(remote, '/');
    // Only the last part of the remote name is used locally, so files from different remote
    // folders share the download folder.
    std::string local = dir + "/" + (slash ? slash + 1 : remote);
    std::string err_file = local + ".err";
    std::string plain = local;
    if (const char *ext = compression_ext(local)) plain.resize(local.size() - std::strlen(ext));

    if (exists(plain)) { // fetched before: nothing to download
        store(d->local, plain);
        finish(d, kDone, 0);
        release(d);
        return nullptr;
    }

    // With globbing off, wget takes characters such as '*' and '[' in an FTP name literally.
    std::vector<std::string> argv = {"wget", "--glob=off", "--passive-ftp"};
    std::vector<std::string> env;
    const std::string proxy = proxy_address();
    if (!proxy.empty()) {
        argv.push_back("--proxy=on");
        env.push_back("ftp_proxy=http://" + proxy);
    }
    // One try with a 30-second timeout: repeating is left to the schedule and its retry interval.
    for (const char *a : {"-t", "1", "-T", "30", "-O"}) argv.push_back(a);
    argv.push_back(local);
    // Credentials go to wget through a private start-up file, never on its
    // command line, where every user of the machine could read them.
    std::string rc_file;
    if (d->user[0]) {
        rc_file = write_credentials_file(d->user, d->password);
        if (rc_file.empty()) {
            finish(d, kFailed, kDownloadBadName, "unusable credentials");
            release(d);
            return nullptr;
        }
        env.push_back("WGETRC=" + rc_file);
    }
    argv.push_back(std::string("ftp://") + d->address + "/" + remote);

    int rc = run_program(argv, nullptr, nullptr, err_file.c_str(), env);
    // Removed before rc is looked at, so the credentials do not outlive wget on success or
    // failure.
    if (!rc_file.empty()) std::remove(rc_file.c_str());
    if (rc != 0) {
        // wget may leave an empty or partial file under the -O name. The .err file is kept on this
        // path and removed only after success.
        std::remove(local.c_str());
        finish(d, kFailed, rc, rc < 0 ? "wget cannot be started" : "");
        release(d);
        return nullptr;
    }
    std::remove(err_file.c_str());
    if (compression_ext(local)) {
        char out[1024] = {};
        std::string why;
        if (uncompress_file(local.c_str(), out, &why) < 0) {
            finish(d, kFailed, kDownloadUnpackFailed, why);
            release(d);
            return nullptr;
        }
        std::remove(local.c_str());
        local = out;
    }
    store(d->local, local);
    finish(d, kDone, 0);
    release(d);
    return nullptr;
}

} // namespace

// Splits "user:password@host:port/pattern::T=a,b,c,d" at the first slash, so credentials cannot
// contain one. Nothing is contacted here; a bad address or pattern returns nullptr with the
// message set.
DownloadRecord *download_open(chan_t *c, const char *path)
{
    auto *d = new DownloadRecord;
    const char *slash = std::strchr(path, '/');
    std::string head = slash ? std::string(path, static_cast<size_t>(slash - path)) : std::string(path);
    std::string pattern = slash ? std::string(slash + 1) : std::string();
    if (size_t opts = pattern.find("::"); opts != std::string::npos) {
        // sscanf stops at the first value it cannot read, and the rest keep their defaults:
        // "::T=0,900" sets the interval to 900 and leaves the retry interval at 0.
        std::sscanf(pattern.c_str() + opts + 2, "T=%d,%d,%d,%d", &d->options[0], &d->options[1], &d->options[2],
                    &d->options[3]);
        pattern.resize(opts);
    }
    std::string address = head;
    // The last '@' ends the credentials and the first ':' ends the user, so a password may contain
    // both.
    if (size_t at = head.rfind('@'); at != std::string::npos) {
        std::string cred = head.substr(0, at);
        address = head.substr(at + 1);
        size_t colon = cred.find(':');
        std::snprintf(d->user, sizeof d->user, "%s", cred.substr(0, colon).c_str());
        if (colon != std::string::npos) std::snprintf(d->password, sizeof d->password, "%s", cred.c_str() + colon + 1);
    }
    std::snprintf(d->address, sizeof d->address, "%s", address.c_str());
    std::snprintf(d->pattern, sizeof d->pattern, "%s", pattern.c_str());
    if (!valid_address(d->address)) {
        set_msg(c, "address error (%s)", d->address);
        delete d;
        return nullptr;
    }
    if (pattern.empty() || !printable(d->pattern) || !printable(d->user) || !printable(d->password)) {
        set_msg(c, "path error: %s", pattern.empty() ? "no file" : "control character");
        delete d;
        return nullptr;
    }
    // The first download starts at the first read.
    d->next_time = static_cast<int64_t>(std::time(nullptr));
    return d;
}

// Never waits: each call advances the state by at most one step and returns 0 unless a local name
// is ready. next_time stays in the past during a download, so later calls get through to see it
// end.
int download_read(chan_t *c, DownloadRecord *d, void *buf, int size)
{
    int64_t now = static_cast<int64_t>(std::time(nullptr));
    if (now < d->next_time) return 0;
    switch (d->state.load()) {
    case kIdle: {
        // Set before the thread exists; set afterwards, it could overwrite the end state of a
        // thread that finished quickly.
        d->state = kRunning;
        set_msg(c, "ftp://%s", d->address);
        std::free(d->thread);
        d->thread = nullptr;
        // The thread's reference is taken in advance, because the thread may release it before
        // thread_create returns.
        d->refs.fetch_add(1);
        thread_attr_t attr;
        thread_attr_init(&attr);
        thread_attr_setdetached(&attr, 1);
        if (thread_create(&d->thread, &attr, download_thread, d) != 0) {
            d->refs.fetch_sub(1);
            d->error = 0;
            // The next read then handles this like a failed download and sets the retry time.
            d->state = kFailed;
            set_msg(c, "ftp thread error");
        }
        return 0;
    }
    case kRunning: return 0;
    case kFailed:
        if (!d->reason.empty()) set_msg(c, "ftp error (%d): %s", d->error, d->reason.c_str());
        else set_msg(c, "ftp error (%d)", d->error);
        d->next_time = next_download_time(d->options, 1, now);
        d->state = kIdle;
        return 0;
    case kDone: {
        std::string line = std::string(d->local) + "\r\n";
        // A name that does not fit is cut to size, and the rest is not delivered by a later read.
        int n = static_cast<int>(std::min(line.size(), static_cast<size_t>(size)));
        std::memcpy(buf, line.data(), static_cast<size_t>(n));
        d->next_time = next_download_time(d->options, 0, now);
        d->state = kIdle;
        c->msg[0] = '\0';
        return n;
    }
    default: return 0;
    }
}

void download_close(DownloadRecord *d)
{
    // A running download keeps the record until its thread ends.
    release(d);
}

} // namespace varelto::stream
