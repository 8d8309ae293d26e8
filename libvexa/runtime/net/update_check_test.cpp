/*
 * Tests the version comparison, the update query and the background download against scripted
 * local servers. UpdateService and DownloadServer each point the global update hosts at themselves
 * and clear them when destroyed, so two of them must not be in use at once. The query tests
 * compare the caller's buffers with the JSON that was sent. The tests that start a download use a
 * zeroed context, wait until its thread pointer is null again, and only then check the final
 * status and the file.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>

#include "runtime/testing/loopback_peer.h"
#include "runtime/crypto/sha256.h"
#include "test_support.h"
#include "vexa/net.h"

using namespace varelto::test;

namespace {

// The update service: answers every request with `json`, recording the paths asked for.
struct UpdateService {
    std::string json;
    std::vector<std::string> requests;
    // Declared last so that it is destroyed first, while json and requests, which its handler uses
    // through this, still exist.
    std::unique_ptr<ScriptedServer> server;
    explicit UpdateService(std::string reply, int connections = 1) : json(std::move(reply))
    {
        server = std::make_unique<ScriptedServer>([this](int fd, int) {
            requests.push_back(read_until(fd, "\r\n\r\n"));
            send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(json.size()) + "\r\n\r\n" + json);
        }, connections);
        vexa_set_update_hosts(server->address().c_str(), "");
    }
    ~UpdateService() { vexa_set_update_hosts("", ""); }
};

// The sizes in check() repeat the array lengths as literals, so both must change together. The
// arrays start zeroed, so a field that the reply lacks still reads as an empty string; sha has
// room for 64 hex digits and the terminator.
struct Buffers {
    char version[64] = {};
    char url[1024] = {};
    char description[1024] = {};
    char sha[65] = {};
    int check() { return vexa_version_check(version, 64, url, 1024, description, 1024, sha, 65); }
};

TEST(VersionLate, ComparesMajorMinorPatch)
{
    EXPECT_STREQ(VEXA_VERSION_STRING, "3.1.0");
    // The first part that differs decides: 3.2 is late by its minor number, while 2.9.9 is not,
    // despite its larger minor and patch. Equal, empty and non-numeric texts are not late. The
    // table holds only for the version checked above and must be revised with it.
    const std::pair<const char *, int> cases[] = {{"3.1.1", 1}, {"3.1.0", 0}, {"3.0.9", 0}, {"4", 1},
                                                  {"3.2", 1},   {"2.9.9", 0}, {"", 0},      {"x", 0}};
    for (const auto &[text, late] : cases) EXPECT_EQ(version_late(text), late) << text;
}

TEST(VersionCheck, ReadsTheServicesReply)
{
    // The slashes are escaped as JSON permits, so the plain URL expected below also proves that
    // the escapes are decoded.
    UpdateService service(R"({"version":"3.1.1","url":"http:\/\/dl.example\/vexa\/setup-3.1.1.exe",)"
                          R"("description":"Faster matching","sha256":")" +
                          std::string(64, 'a') + R"("})");
    Buffers b;
    EXPECT_EQ(b.check(), 1);
    EXPECT_STREQ(b.version, "3.1.1");
    EXPECT_STREQ(b.url, "http://dl.example/vexa/setup-3.1.1.exe");
    EXPECT_STREQ(b.description, "Faster matching");
    EXPECT_EQ(std::string(b.sha), std::string(64, 'a'));
    ASSERT_EQ(service.requests.size(), 1u);
    EXPECT_EQ(service.requests[0].rfind("GET /vexa/vexa_update.php HTTP/1.1\r\n", 0), 0u);
}

TEST(VersionCheck, KeepsWithinTheCallersBuffers)
{
    // An 80-character version exceeds its 64 bytes and a 2009-character URL its 1024, so both keep
    // their old text. The description is cut instead, to 1023 characters and a terminator.
    UpdateService service(R"({"version":")" + std::string(80, '9') + R"(","url":"http:\/\/x\/)" +
                          std::string(2000, 'u') + R"(","description":")" + std::string(3000, 'd') + R"("})");
    Buffers b;
    std::strcpy(b.version, "old");
    std::strcpy(b.url, "old");
    EXPECT_EQ(b.check(), 0);
    EXPECT_STREQ(b.version, "old"); // too long: not stored
    EXPECT_STREQ(b.url, "old");
    EXPECT_EQ(std::strlen(b.description), 1023u); // cut to fit
    EXPECT_STREQ(b.sha, "");
}

TEST(VersionCheck, WithoutAHostOrAReplyNothingChanges)
{
    vexa_set_update_hosts("", "");
    Buffers b;
    std::strcpy(b.version, "keep");
    EXPECT_EQ(b.check(), 0);
    EXPECT_STREQ(b.version, "keep");
    {
        // The description is stored although the result is 0, so a zero result does not mean that
        // the buffers are untouched.
        UpdateService service(R"({"description":"no version here"})");
        EXPECT_EQ(b.check(), 0);
        EXPECT_STREQ(b.version, "keep");
        EXPECT_STREQ(b.description, "no version here");
    }
}

// A download server that waits for a go before answering with `body`.
struct DownloadServer {
    std::string body, request;
    std::atomic<bool> go{false};
    std::unique_ptr<ScriptedServer> server;
    explicit DownloadServer(std::string data) : body(std::move(data))
    {
        server = std::make_unique<ScriptedServer>([this](int fd, int) {
            request = read_until(fd, "\r\n\r\n");
            // The result of the wait is ignored, so the reply is sent even if go was not set
            // within the limit.
            eventually([&] { return go.load(); }, 5000);
            send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        });
        // Only the second host leads to this server; the first is a reserved name that does not
        // resolve.
        vexa_set_update_hosts("update.invalid", server->address().c_str());
    }
    ~DownloadServer() { vexa_set_update_hosts("", ""); }
};

// calloc leaves the thread pointer null, which idle() reads as free. The destructor frees the
// context without waiting for a job, so a test that starts one has to see idle() first.
struct UpdateContext {
    vexa_t *ctx = static_cast<vexa_t *>(std::calloc(1, sizeof(vexa_t)));
    ~UpdateContext() { std::free(ctx); }
    bool idle() const { return __atomic_load_n(&ctx->thread, __ATOMIC_ACQUIRE) == nullptr; }
};

TEST(DownloadFile, AVerifiedDownloadHoldsTheContextUntilDone)
{
    ScratchDir dir;
    const std::string data(150000, 'z');
    varelto::Sha256 h;
    h.update(data.data(), data.size());
    const std::string digest = h.hex();

    DownloadServer server(data);
    UpdateContext c;
    int total = 0, received = 0, status = 99;
    const std::string local = dir.file("setup.exe");
    // The host in this URL is not the one contacted: the request checked at the end reaches the
    // local server, with the path /dir/setup.exe kept.
    ASSERT_EQ(vexa_download_file(c.ctx, "https://anyhost.example/dir/setup.exe", local.c_str(), &total, &received,
                                 digest.c_str(), &status),
              1);
    EXPECT_FALSE(c.idle()); // busy while the download runs
    EXPECT_EQ(status, VEXA_DOWNLOAD_RUNNING);
    // A second job is refused meanwhile.
    int t2 = 0, r2 = 0;
    EXPECT_EQ(vexa_download_file(c.ctx, "http://h/x", dir.file("other").c_str(), &t2, &r2, nullptr, nullptr), 0);
    // Set only after the busy checks; an earlier go could let the job finish and free the context
    // before the second call.
    server.go = true;
    ASSERT_TRUE(eventually([&] { return c.idle(); }, 5000));
    EXPECT_EQ(status, VEXA_DOWNLOAD_VERIFIED);
    EXPECT_EQ(total, 150000);
    EXPECT_EQ(received, 150000);
    EXPECT_EQ(varelto::sha256_file(local.c_str()), digest);
    server.server.reset();
    EXPECT_EQ(server.request.rfind("GET /dir/setup.exe HTTP/1.1\r\nHost:127.0.0.1:", 0), 0u);
}

TEST(DownloadFile, AWrongChecksumIsKeptButNotVerified)
{
    ScratchDir dir;
    DownloadServer server("payload");
    server.go = true;
    UpdateContext c;
    int total = 0, received = 0, status = 0;
    // The return value 1 says only that the job was started; the mismatch shows later, in status.
    ASSERT_EQ(vexa_download_file(c.ctx, "http://x/setup.exe", dir.file("s.exe").c_str(), &total, &received,
                                 std::string(64, '0').c_str(), &status),
              1);
    ASSERT_TRUE(eventually([&] { return c.idle(); }, 5000));
    EXPECT_EQ(status, VEXA_DOWNLOAD_UNVERIFIED);
    EXPECT_TRUE(std::filesystem::exists(dir.file("s.exe")));
}

TEST(DownloadFile, RefusesWhatItCannotFetch)
{
    UpdateContext c;
    int total = 0, received = 0;
    vexa_set_update_hosts("", "");
    EXPECT_EQ(vexa_download_file(c.ctx, "http://x/setup.exe", "/tmp/never", &total, &received, nullptr, nullptr), 0);
    // With a host set, the next two refusals come from the URLs: one has no scheme or host, the
    // other no path after its host.
    vexa_set_update_hosts("127.0.0.1:1", "");
    EXPECT_EQ(vexa_download_file(c.ctx, "setup.exe", "/tmp/never", &total, &received, nullptr, nullptr), 0);
    EXPECT_EQ(vexa_download_file(c.ctx, "http://hostonly", "/tmp/never", &total, &received, nullptr, nullptr), 0);
    thread_t other{};
    c.ctx->thread = &other; // another job holds the context
    EXPECT_EQ(vexa_download_file(c.ctx, "http://x/setup.exe", "/tmp/never", &total, &received, nullptr, nullptr), 0);
    EXPECT_EQ(c.ctx->thread, &other);
    c.ctx->thread = nullptr;
    vexa_set_update_hosts("", "");
}

} // namespace
