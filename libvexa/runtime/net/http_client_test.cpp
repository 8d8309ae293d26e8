#include "http_client.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "runtime/testing/loopback_peer.h"
#include "test_support.h"
#include "vexa/net.h"

using namespace varelto::test;

namespace {

// Short limits so that the failure cases end quickly.
class HttpClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_ = varelto::http_limits();
        varelto::HttpLimits l;
        l.send_ms = 500;
        l.header_ms = 600;
        l.stall_ms = 600;
        l.overall_ms = 5000;
        varelto::set_http_limits(l);
    }
    void TearDown() override { varelto::set_http_limits(saved_); }
    varelto::HttpLimits saved_;
};

// A server that answers one request with the given pieces (sent apart).
std::unique_ptr<ScriptedServer> reply_with(std::vector<std::string> pieces, std::string *request = nullptr)
{
    return std::make_unique<ScriptedServer>([pieces, request](int fd, int) {
        std::string r = read_until(fd, "\r\n\r\n");
        if (request) *request = r;
        for (const auto &p : pieces) {
            send_all(fd, p);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
}

std::string chunked(const std::string &body, size_t piece)
{
    std::ostringstream out;
    for (size_t i = 0; i < body.size(); i += piece) {
        size_t n = std::min(piece, body.size() - i);
        out << std::hex << std::uppercase << n << "\r\n" << body.substr(i, n) << "\r\n";
    }
    out << "0\r\n\r\n";
    return out.str();
}

std::string random_bytes(size_t n)
{
    std::mt19937 rng(11);
    std::string s(n, '\0');
    for (auto &c : s) c = static_cast<char>(rng());
    return s;
}

std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(HttpClient, GetsContentLengthAndChunkedBodiesIdentically)
{
    {
        std::string request;
        auto server = reply_with({"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello+ignored"}, &request);
        char *body = nullptr;
        EXPECT_EQ(http_get_to_memory(server->address().c_str(), "/a/b?c=1", &body), 5);
        ASSERT_NE(body, nullptr);
        EXPECT_STREQ(body, "hello");
        std::free(body);
        EXPECT_EQ(request, "GET /a/b?c=1 HTTP/1.1\r\nHost:" + server->address() + "\r\nConnection: Close\r\n\r\n");
    }
    {
        // The chunk size line arrives split across two packets.
        auto server = reply_with({"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "5", "\r\nhel", "lo\r\n0\r\n\r\n"});
        char *body = nullptr;
        EXPECT_EQ(http_get_to_memory(server->address().c_str(), "/", &body), 5);
        ASSERT_NE(body, nullptr);
        EXPECT_STREQ(body, "hello");
        std::free(body);
    }
    // A larger binary body gives the same bytes in both framings (and when the
    // server ends the body by closing).
    const std::string data = random_bytes(300000);
    const std::string replies[] = {
        "HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n" + data,
        "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n" + chunked(data, 7000),
        "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n" + data,
    };
    for (const auto &reply : replies) {
        auto server = reply_with({reply});
        char *body = nullptr;
        ASSERT_EQ(http_get_to_memory(server->address().c_str(), "/big", &body), 300000);
        EXPECT_EQ(std::string(body, 300000), data);
        EXPECT_EQ(body[300000], '\0');
        std::free(body);
    }
}

TEST_F(HttpClient, RefusedAndBrokenAnswersFailWithinTheDeadline)
{
    const std::vector<std::vector<std::string>> cases = {
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nno!"},
        {"HTTP/1.1 500 Internal Server Error\r\n\r\n"},
        {"HTTP/1.1 302 Found\r\nLocation: http://elsewhere/\r\n\r\n"},
        {"SSH-2.0-OpenSSH\r\n"},
        {"HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nhello"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\nhello"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 2000000000\r\n\r\nhello"}, // beyond the memory limit
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
        {"HTTP/1.1 200 OK\r\nX-Pad: " + std::string(9000, 'x') + "\r\n\r\n"}, // a header that never ends in the buffer
        {"HTTP/1.1 200 OK\r\nContent-Len"},                                   // then silence
        {},                                                                   // closed without a word
    };
    for (const auto &pieces : cases) {
        auto server = reply_with(pieces);
        char *body = reinterpret_cast<char *>(1);
        const uint32_t t0 = varelto::tick_ms();
        EXPECT_EQ(http_get_to_memory(server->address().c_str(), "/", &body), 0)
            << (pieces.empty() ? "(closed)" : pieces[0].substr(0, 40));
        EXPECT_EQ(body, nullptr);
        EXPECT_LT(varelto::tick_ms() - t0, 1500u);
    }
    // A server that accepts and never answers.
    Listener silent;
    const uint32_t t0 = varelto::tick_ms();
    char *body = nullptr;
    EXPECT_EQ(http_get_to_memory(silent.address().c_str(), "/", &body), 0);
    EXPECT_LT(varelto::tick_ms() - t0, 1500u);
    // Nobody listening: the request cannot be sent.
    int port;
    {
        Listener gone;
        port = gone.port();
    }
    EXPECT_EQ(http_get_to_memory(("127.0.0.1:" + std::to_string(port)).c_str(), "/", &body), 0);
    // Texts that would bend the request are refused before connecting.
    EXPECT_EQ(http_get_to_memory("127.0.0.1", "/a\r\nX-Evil: 1", &body), 0);
    EXPECT_EQ(http_get_to_memory("127.0.0.1 x", "/", &body), 0);
}

TEST_F(HttpClient, AServerThatHangsUpBeforeTheHeaderEndsTheCallAtOnce)
{
    // With long limits, a closed connection must end the wait when the close
    // arrives, not when the limit runs out (nor spin until then).
    varelto::HttpLimits l = varelto::http_limits();
    l.header_ms = 5000;
    l.stall_ms = 5000;
    l.overall_ms = 20000;
    varelto::set_http_limits(l);
    const std::vector<std::vector<std::string>> cases = {{}, {"HTTP/1.1 200 OK\r\nContent-Len"}};
    for (const auto &pieces : cases) {
        auto server = reply_with(pieces);
        char *body = nullptr;
        const uint32_t t0 = varelto::tick_ms();
        EXPECT_EQ(http_get_to_memory(server->address().c_str(), "/", &body), 0);
        EXPECT_EQ(body, nullptr);
        EXPECT_LT(varelto::tick_ms() - t0, 2000u) << (pieces.empty() ? "(closed)" : pieces[0]);
    }
}

TEST_F(HttpClient, BodiesCutShortEndWithWhatArrived)
{
    {
        // The server falls silent half-way: the body ends after the stall limit.
        ScriptedServer server([](int fd, int) {
            read_until(fd, "\r\n\r\n");
            send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello");
            read_available(fd, 3000);
        });
        char *body = nullptr;
        const uint32_t t0 = varelto::tick_ms();
        EXPECT_EQ(http_get_to_memory(server.address().c_str(), "/", &body), 5);
        EXPECT_LT(varelto::tick_ms() - t0, 1500u);
        EXPECT_STREQ(body, "hello");
        std::free(body);
    }
    {
        auto server = reply_with({"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello"}); // then closes
        char *body = nullptr;
        EXPECT_EQ(http_get_to_memory(server->address().c_str(), "/", &body), 5);
        EXPECT_STREQ(body, "hello");
        std::free(body);
    }
    {
        // A chunk size far beyond any limit ends the body.
        auto server = reply_with({"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\nFFFFFFFFFFFF\r\nxyz"});
        char *body = nullptr;
        EXPECT_EQ(http_get_to_memory(server->address().c_str(), "/", &body), 3);
        EXPECT_STREQ(body, "abc");
        std::free(body);
    }
}

TEST_F(HttpClient, FileGetCountsWhatItWrites)
{
    ScratchDir dir;
    const std::string data = random_bytes(1000000);
    {
        auto server = reply_with({"HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n", data.substr(0, 400000),
                                  data.substr(400000)});
        int total = 0, received = 0;
        EXPECT_EQ(http_get_to_file(server->address().c_str(), "/f", dir.file("a.bin").c_str(), &total, &received),
                  1000000);
        EXPECT_EQ(total, 1000000);
        EXPECT_EQ(received, 1000000);
        EXPECT_EQ(slurp(dir.file("a.bin")), data);
    }
    {
        auto server = reply_with({"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(data, 65536)});
        int total = 0, received = 0;
        EXPECT_EQ(http_get_to_file(server->address().c_str(), "/f", dir.file("b.bin").c_str(), &total, &received),
                  1000000);
        EXPECT_EQ(total, 0);
        EXPECT_EQ(received, 1000000);
        EXPECT_EQ(slurp(dir.file("b.bin")), data);
    }
    {
        auto server = reply_with({"HTTP/1.1 500 Internal Server Error\r\n\r\n"});
        int total = 0, received = 0;
        EXPECT_EQ(http_get_to_file(server->address().c_str(), "/f", dir.file("c.bin").c_str(), &total, &received), 0);
        EXPECT_TRUE(std::filesystem::exists(dir.file("c.bin")));
        EXPECT_EQ(std::filesystem::file_size(dir.file("c.bin")), 0u);
    }
    int total = 0, received = 0;
    EXPECT_EQ(http_get_to_file("127.0.0.1:1", "/f", dir.file("no/such/dir.bin").c_str(), &total, &received), 0);
}

TEST_F(HttpClient, PostSendsTheFormAndReadsTheReply)
{
    std::string request;
    ScriptedServer server([&](int fd, int) {
        request = read_until(fd, "b=2");
        send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    char *reply = nullptr;
    EXPECT_EQ(http_post_form(server.address().c_str(), "/form", 7, "a=1&b=2", &reply), 2);
    ASSERT_NE(reply, nullptr);
    EXPECT_STREQ(reply, "ok");
    std::free(reply);
    EXPECT_EQ(request, "POST /form HTTP/1.1\r\nHost:" + server.address() +
                           "\r\nContent-type: application/x-www-form-urlencoded\r\nContent-length: 7\r\n\r\na=1&b=2");

    // Without a place for the reply the form is sent and nothing is read.
    std::string second;
    ScriptedServer mute([&](int fd, int) { second = read_until(fd, "x=1"); });
    const uint32_t t0 = varelto::tick_ms();
    EXPECT_EQ(http_post_form(mute.address().c_str(), "/p", 3, "x=1", nullptr), 0);
    EXPECT_LT(varelto::tick_ms() - t0, 500u);
}

TEST_F(HttpClient, FetchesFromPythonsHttpServer)
{
    if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "/usr/bin/python3 is absent";
    ScratchDir dir;
    const std::string data = random_bytes(200000);
    std::ofstream(dir.file("file.bin"), std::ios::binary) << data;
    int port;
    {
        Listener probe;
        port = probe.port();
    }
    pid_t pid = fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execl("/usr/bin/python3", "python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
              dir.path().c_str(), std::to_string(port).c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(eventually([&] {
        int fd = connect_loopback(port);
        if (fd >= 0) ::close(fd);
        return fd >= 0;
    }, 10000));
    char *body = nullptr;
    int n = http_get_to_memory(("127.0.0.1:" + std::to_string(port)).c_str(), "/file.bin", &body);
    int total = 0, received = 0;
    int m = http_get_to_file(("127.0.0.1:" + std::to_string(port)).c_str(), "/file.bin", dir.file("copy.bin").c_str(),
                             &total, &received);
    char *missing = nullptr;
    int k = http_get_to_memory(("127.0.0.1:" + std::to_string(port)).c_str(), "/missing", &missing);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    ASSERT_EQ(n, 200000);
    EXPECT_EQ(std::string(body, 200000), data);
    std::free(body);
    EXPECT_EQ(m, 200000);
    EXPECT_EQ(total, 200000);
    EXPECT_EQ(slurp(dir.file("copy.bin")), data);
    EXPECT_EQ(k, 0);
    EXPECT_EQ(missing, nullptr);
}

} // namespace
