/*
 * Runs the memory GET, the file GET and the form POST against scripted servers on loopback and
 * checks results, out parameters, request text and time spent. The fixture shortens the
 * process-wide limits before a test and puts them back after it; a test that needs others changes
 * a copy and sets it before its calls. Most servers come from reply_with, which plays back fixed
 * pieces, while the failure tests route all three calls through call_succeeds, which also checks
 * what a failed call leaves behind. Time checks use bounds far from the limits, so they tell which
 * rule ended a call without depending on exact timing. The last test repeats the GETs against a
 * real server process.
 */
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

// Limits well above what a loaded sanitizer build needs on loopback, and far
// below the defaults, so that a wait that ends by a limit ends soon.
class HttpClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Read before anything is changed: the limits belong to the process, so without the
        // restore in TearDown the short ones would carry over into whatever test runs next.
        saved_ = varelto::http_limits();
        // Starts from the struct's defaults and not from saved_, so memory_max and the file GET's
        // own limits have their default values until a test sets them.
        varelto::HttpLimits l;
        l.send_ms = 2000;
        l.header_ms = 3000;
        l.stall_ms = 3000;
        l.overall_ms = 20000;
        varelto::set_http_limits(l);
    }
    // Runs after a failed ASSERT as well, so a test that returns early still gives the limits
    // back.
    void TearDown() override { varelto::set_http_limits(saved_); }
    varelto::HttpLimits saved_;
};

// A server that answers one request with the given pieces (sent apart).
std::unique_ptr<ScriptedServer> reply_with(std::vector<std::string> pieces, std::string *request = nullptr)
{
    // The pieces are captured by value because the script runs after this function has returned.
    // The request is captured as a pointer, so the caller's string has to outlive the server; the
    // tests declare it first.
    return std::make_unique<ScriptedServer>([pieces, request](int fd, int) {
        // Reads up to the blank line that ends the request header and stores the text before the
        // first piece goes out. A client that has its whole body can therefore count on the
        // request being there.
        std::string r = read_until(fd, "\r\n\r\n");
        if (request) *request = r;
        for (const auto &p : pieces) {
            send_all(fd, p);
            // The pause lets the client take in one piece before the next arrives, so that a split
            // in the list is also a split in what it reads.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
}

// Frames a body as HTTP chunks: chunked("hello", 3) gives "3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n". An
// empty body gives the last chunk alone. The piece size must not be 0, or the loop would not
// advance.
std::string chunked(const std::string &body, size_t piece)
{
    std::ostringstream out;
    for (size_t i = 0; i < body.size(); i += piece) {
        // The final chunk may be shorter: 300000 bytes in pieces of 7000 make 42 chunks of size
        // 1B58 and one of 6000 bytes, written 1770.
        size_t n = std::min(piece, body.size() - i);
        out << std::hex << std::uppercase << n << "\r\n" << body.substr(i, n) << "\r\n";
    }
    out << "0\r\n\r\n";
    return out.str();
}

// The fixed seed gives the same bytes on each run, so a failure repeats. The values spread over
// the whole byte range, NUL, CR and LF included, so a client that treated the body as text would
// corrupt it or cut it short.
std::string random_bytes(size_t n)
{
    std::mt19937 rng(11);
    std::string s(n, '\0');
    for (auto &c : s) c = static_cast<char>(rng());
    return s;
}

// A file that cannot be opened reads as an empty string, which then fails the comparison with the
// expected data.
std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(HttpClient, GetsContentLengthAndChunkedBodiesIdentically)
{
    {
        std::string request;
        // The server sends 13 body bytes but announces 5, so the client must stop at the length
        // and leave "+ignored" out of the result.
        auto server = reply_with({"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello+ignored"}, &request);
        char *body = nullptr;
        EXPECT_EQ(http_get_to_memory(server->address().c_str(), "/a/b?c=1", &body), 5);
        ASSERT_NE(body, nullptr);
        // Comparing as a C string also checks the NUL that the client puts behind the body.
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
    // The first reply is framed by its length and the second by chunks, with the header name in
    // lower case because field names ignore case. The third names neither, so only the close marks
    // its end.
    const std::string replies[] = {
        "HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n" + data,
        "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n" + chunked(data, 7000),
        "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n" + data,
    };
    for (const auto &reply : replies) {
        auto server = reply_with({reply});
        char *body = nullptr;
        // Has to be an ASSERT: after a failure body may be null, and building a string from it
        // would crash the test.
        ASSERT_EQ(http_get_to_memory(server->address().c_str(), "/big", &body), 300000);
        EXPECT_EQ(std::string(body, 300000), data);
        // The closing NUL lies behind the 300000 counted bytes, so the buffer holds one byte more
        // than the returned length.
        EXPECT_EQ(body[300000], '\0');
        std::free(body);
    }
}

// What a hostile or broken server does after the request has arrived.
struct Hostile {
    const char *what;
    std::vector<std::string> pieces; // sent apart
    // What follows the pieces: Close ends the script, Silence keeps the connection open without
    // sending, and Trickle sends 1-byte chunks until a send fails.
    enum Then { Close, Silence, Trickle } then = Close;
};

// Runs one of the three calls against the server; true when it reported
// success, and then nothing of a failure may be left (out pointer set, file
// kept).
enum class Call { Memory, File, Post };

// Success is a nonzero result, so a server that is meant to succeed here must send a body that is
// not empty.
bool call_succeeds(Call call, const std::string &address, const ScratchDir &dir)
{
    switch (call) {
    case Call::Memory: {
        // Starts as a non-null dummy, so finding nullptr after a failure proves that the call
        // itself cleared the pointer.
        char *body = reinterpret_cast<char *>(1);
        const int n = http_get_to_memory(address.c_str(), "/", &body);
        if (n == 0) {
            EXPECT_EQ(body, nullptr);
        }
        // After a failure the pointer is not freed, since it could still be the dummy value 1 if
        // the check above failed.
        std::free(n ? body : nullptr);
        return n != 0;
    }
    case Call::File: {
        int total = 0, received = 0;
        const std::string file = dir.file("download.bin");
        const int n = http_get_to_file(address.c_str(), "/", file.c_str(), &total, &received);
        if (n == 0) {
            EXPECT_FALSE(std::filesystem::exists(file)) << "a failed download left its partial file";
        }
        // Clears the shared path for the next call, whose check for a leftover file would
        // otherwise find this one. Removing a file that does not exist is no error.
        std::filesystem::remove(file);
        return n != 0;
    }
    case Call::Post: {
        char *reply = reinterpret_cast<char *>(1);
        const int n = http_post_form(address.c_str(), "/form", 3, "a=1", &reply);
        if (n == 0) {
            EXPECT_EQ(reply, nullptr);
        }
        std::free(n ? reply : nullptr);
        return n != 0;
    }
    }
    // None of the three enumerators gets here; the return covers the path behind the switch.
    return false;
}

TEST_F(HttpClient, HostileServersFailEveryCallWithinItsLimits)
{
    varelto::HttpLimits l = varelto::http_limits();
    // 64 << 10 is 65,536 bytes, for memory and file alike, so the bodies of 80,000 bytes below
    // break the cap in all three calls.
    l.memory_max = 64 << 10;
    l.file_max = 64 << 10;
    l.header_ms = 600;
    l.stall_ms = 600;
    l.overall_ms = 1500;
    // The file GET has no use for overall_ms, so this window is what ends the trickle case for it.
    // Chunks of 6 raw bytes at least 10 ms apart bring about 300 bytes in 500 ms, well under the
    // 1000 demanded.
    l.file_window_ms = 500;
    l.file_window_bytes = 1000;
    varelto::set_http_limits(l);
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    const std::string chunked_head = ok + "Transfer-Encoding: chunked\r\n\r\n";
    std::string many_chunks;
    // 3E8 is 1000 in hex. Each chunk is far below the cap, so only the running sum can break it:
    // 65 chunks make 65,000 bytes, and the 66th passes 65,536.
    for (int i = 0; i < 80; ++i) many_chunks += "3E8\r\n" + std::string(1000, 'c') + "\r\n"; // 80,000 bytes
    // Each row breaks one rule: the status, the length field, the framing, the end of the body or
    // a size cap. Contradictory framing must fail even where the body could be read one way. The
    // overflowing values exceed 64 bits, with 20 decimal and 22 hex digits, so a parser that
    // wrapped would take them for some other size. In the row with the overlong chunk, "de" stands
    // where the CRLF after three bytes belongs.
    const Hostile cases[] = {
        {"status 404", {"HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nno!"}},
        {"status 500", {"HTTP/1.1 500 Internal Server Error\r\n\r\n"}},
        {"redirect", {"HTTP/1.1 302 Found\r\nLocation: http://elsewhere/\r\n\r\n"}},
        {"not HTTP", {"SSH-2.0-OpenSSH\r\n"}},
        {"negative length", {ok + "Content-Length: -5\r\n\r\nhello"}},
        {"overflowing length", {ok + "Content-Length: 99999999999999999999\r\n\r\nhello"}},
        {"length over the cap", {ok + "Content-Length: 2000000\r\n\r\nhello"}},
        {"malformed length", {ok + "Content-Length: 5x\r\n\r\nhello"}},
        {"two lengths", {ok + "Content-Length: 5\r\nContent-Length: 3\r\n\r\nhello"}},
        {"length and chunked", {ok + "Content-Length: 10\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"}},
        {"unknown coding", {ok + "Transfer-Encoding: gzip\r\n\r\nhello"}},
        {"header without end", {ok + "X-Pad: " + std::string(9000, 'x') + "\r\n\r\n"}},
        {"header cut, closed", {ok + "Content-Len"}},
        {"header cut, silent", {ok + "Content-Len"}, Hostile::Silence},
        {"closed at once", {}},
        {"silent at once", {}, Hostile::Silence},
        {"short body, closed", {ok + "Content-Length: 10\r\n\r\nhello"}},
        {"short body, silent", {ok + "Content-Length: 10\r\n\r\nhello"}, Hostile::Silence},
        {"no last chunk, closed", {chunked_head + "5\r\nhello\r\n"}},
        {"no last chunk, silent", {chunked_head + "5\r\nhello\r\n"}, Hostile::Silence},
        {"malformed chunk size", {chunked_head + "5\r\nhello\r\nzz\r\nabc\r\n0\r\n\r\n"}},
        {"negative chunk size", {chunked_head + "5\r\nhello\r\n-5\r\nabc\r\n0\r\n\r\n"}},
        {"overflowing chunk size", {chunked_head + "3\r\nabc\r\nFFFFFFFFFFFFFFFFFFFFFF\r\nxyz\r\n0\r\n\r\n"}},
        {"chunk longer than its size", {chunked_head + "3\r\nabcdef\r\n0\r\n\r\n"}},
        {"chunked body over the cap", {chunked_head + many_chunks + "0\r\n\r\n"}},
        {"body to close over the cap", {"HTTP/1.0 200 OK\r\n\r\n" + std::string(80000, 'b')}},
        {"body to close, silent", {"HTTP/1.0 200 OK\r\n\r\nhello"}, Hostile::Silence},
        {"endless 1-byte chunks", {chunked_head}, Hostile::Trickle},
    };
    ScratchDir dir;
    for (const Hostile &c : cases) {
        for (Call call : {Call::Memory, Call::File, Call::Post}) {
            SCOPED_TRACE(std::string(c.what) + (call == Call::Memory ? " / memory GET"
                                                 : call == Call::File ? " / file GET"
                                                                      : " / POST"));
            // A new server for each call. The reference to the row stays valid because the server
            // is destroyed at the end of this loop body, before c is.
            ScriptedServer server([&c](int fd, int) {
                read_until(fd, "\r\n\r\n");
                for (const auto &p : c.pieces) {
                    send_all(fd, p);
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                // These 20 s exceed the 15 s bound below, so a client that waited for the server
                // to give up would fail the time check.
                if (c.then == Hostile::Silence) read_available(fd, 20000); // until the client hangs up
                // The loop ends when a send fails, which happens once the client has closed its
                // side.
                while (c.then == Hostile::Trickle && send_all(fd, "1\r\nx\r\n"))
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            });
            const uint32_t t0 = varelto::tick_ms();
            EXPECT_FALSE(call_succeeds(call, server.address(), dir));
            // The limits above are at most 1.5 s; the bound only shows that
            // the call ended because of them.
            EXPECT_LT(varelto::tick_ms() - t0, 15000u);
        }
    }
    // The same calls succeed against a well-behaved server with these limits.
    for (Call call : {Call::Memory, Call::File, Call::Post}) {
        // The counterpart that shows the failures came from the servers and not from limits too
        // tight for loopback. Its 5 bytes are below the window's 1000, but the body is complete
        // before the first window ends.
        auto server = reply_with({chunked_head + "5\r\nhello\r\n0\r\n\r\n"});
        EXPECT_TRUE(call_succeeds(call, server->address(), dir));
    }
}

// Tiny chunks that keep every window of the file GET alive: the call still
// ends, at its overall deadline or when the average rate stays under the
// floor, and leaves no file behind; the body cap is never what ends it.
TEST_F(HttpClient, EndlessTinyChunksEndTheFileGetInTime)
{
    // Each row leaves one rule able to end the call. With a floor of 1 byte per second only the
    // 1500 ms deadline is left. With a floor of 1,048,576 the roughly 2000 body bytes per second
    // fail at the end of the first 300 ms window, long before the 60 s deadline.
    struct Case {
        const char *what;
        int overall_ms, min_rate;
        uint32_t at_least_ms;
    } cases[] = {
        {"overall deadline", 1500, 1, 1400},
        {"average rate floor", 60000, 1 << 20, 250},
    };
    ScratchDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        varelto::HttpLimits l = varelto::http_limits();
        // A 10-byte chunk about every 5 ms brings up to 600 body bytes in 300 ms, so the demand
        // for 100 is met and the window rule stays out of the way.
        l.file_window_ms = 300;
        l.file_window_bytes = 100;
        l.file_overall_ms = c.overall_ms;
        l.file_min_rate = c.min_rate;
        varelto::set_http_limits(l);
        ScriptedServer server([](int fd, int) {
            read_until(fd, "\r\n\r\n");
            send_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
            while (send_all(fd, "A\r\n0123456789\r\n")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        });
        const uint32_t t0 = varelto::tick_ms();
        EXPECT_FALSE(call_succeeds(Call::File, server.address(), dir));  // and no file is left
        // Held in 32 unsigned bits, the difference stays right when the tick counter wraps between
        // the two readings.
        const uint32_t spent = varelto::tick_ms() - t0;
        // The lower bound shows that the call lived until the rule under test applied and did not
        // fail early for another reason. It lies a little under the limit to allow for coarse
        // timing.
        EXPECT_GE(spent, c.at_least_ms);
        EXPECT_LT(spent, 10000u);
    }
}

TEST_F(HttpClient, UnreachableServersAndBentRequestsFail)
{
    varelto::HttpLimits l = varelto::http_limits();
    // Only the header limit is shortened, since it is the one that ends the wait for the silent
    // server.
    l.header_ms = 600;
    varelto::set_http_limits(l);
    // A server that accepts and never answers.
    Listener silent;
    const uint32_t t0 = varelto::tick_ms();
    char *body = nullptr;
    EXPECT_EQ(http_get_to_memory(silent.address().c_str(), "/", &body), 0);
    EXPECT_LT(varelto::tick_ms() - t0, 15000u);
    // Nobody listening: the request cannot be sent.
    int port;
    {
        // Borrows a free port and gives it up at the end of the scope, which leaves a port number
        // with no listener behind it.
        Listener gone;
        port = gone.port();
    }
    EXPECT_EQ(http_get_to_memory(("127.0.0.1:" + std::to_string(port)).c_str(), "/", &body), 0);
    // Texts that would bend the request are refused before connecting.
    EXPECT_EQ(http_get_to_memory("127.0.0.1", "/a\r\nX-Evil: 1", &body), 0);
    // The address is copied into the Host line, so a space in it is refused like the line break in
    // the path above.
    EXPECT_EQ(http_get_to_memory("127.0.0.1 x", "/", &body), 0);
}

TEST_F(HttpClient, AServerThatHangsUpBeforeTheHeaderEndsTheCallAtOnce)
{
    // With long limits, a closed connection must end the wait when the close
    // arrives, not when the limit runs out (nor spin until then).
    varelto::HttpLimits l = varelto::http_limits();
    // All three limits lie far above the 10 s bound checked below, so the test passes only if the
    // client reacts to the close itself.
    l.header_ms = 30000;
    l.stall_ms = 30000;
    l.overall_ms = 60000;
    varelto::set_http_limits(l);
    // One server closes without sending a byte, the other in the middle of a header line.
    const std::vector<std::vector<std::string>> cases = {{}, {"HTTP/1.1 200 OK\r\nContent-Len"}};
    for (const auto &pieces : cases) {
        auto server = reply_with(pieces);
        char *body = nullptr;
        const uint32_t t0 = varelto::tick_ms();
        EXPECT_EQ(http_get_to_memory(server->address().c_str(), "/", &body), 0);
        EXPECT_EQ(body, nullptr);
        EXPECT_LT(varelto::tick_ms() - t0, 10000u) << (pieces.empty() ? "(closed)" : pieces[0]);
    }
}

TEST_F(HttpClient, FileGetCountsWhatItWrites)
{
    ScratchDir dir;
    const std::string data = random_bytes(1000000);
    {
        // The header travels alone and the body follows in 400,000 and 600,000 bytes, so the file
        // has to be put together from several reads.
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
        // A chunked reply announces no length, so total stays 0. The received count covers the
        // body bytes without the chunk framing.
        EXPECT_EQ(total, 0);
        EXPECT_EQ(received, 1000000);
        EXPECT_EQ(slurp(dir.file("b.bin")), data);
    }
    {
        auto server = reply_with({"HTTP/1.1 500 Internal Server Error\r\n\r\n"});
        int total = 0, received = 0;
        EXPECT_EQ(http_get_to_file(server->address().c_str(), "/f", dir.file("c.bin").c_str(), &total, &received), 0);
        EXPECT_FALSE(std::filesystem::exists(dir.file("c.bin")));
    }
    int total = 0, received = 0;
    // The folder no/such does not exist, so the file cannot be created; the result is 0 whichever
    // of the file and the connection fails first.
    EXPECT_EQ(http_get_to_file("127.0.0.1:1", "/f", dir.file("no/such/dir.bin").c_str(), &total, &received), 0);
}

TEST_F(HttpClient, PostSendsTheFormAndReadsTheReply)
{
    std::string request;
    ScriptedServer server([&](int fd, int) {
        // Waits for the end of the form and not for the blank line, so that the recorded request
        // includes the body.
        request = read_until(fd, "b=2");
        send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    char *reply = nullptr;
    // The 7 is the length of the form text and reappears as Content-length in the request; the
    // result 2 is the length of the reply.
    EXPECT_EQ(http_post_form(server.address().c_str(), "/form", 7, "a=1&b=2", &reply), 2);
    ASSERT_NE(reply, nullptr);
    EXPECT_STREQ(reply, "ok");
    std::free(reply);
    EXPECT_EQ(request, "POST /form HTTP/1.1\r\nHost:" + server.address() +
                           "\r\nContent-type: application/x-www-form-urlencoded\r\nContent-length: 7\r\n\r\na=1&b=2");

    // Without a place for the reply the form is sent and nothing is read: the
    // call does not wait for a reply that never comes.
    varelto::HttpLimits l = varelto::http_limits();
    // With 30 s allowed for the header, a call that waited for a reply would overrun the 10 s
    // bound below.
    l.header_ms = 30000;
    l.overall_ms = 60000;
    varelto::set_http_limits(l);
    std::string second;
    ScriptedServer mute([&](int fd, int) { second = read_until(fd, "x=1"); });
    const uint32_t t0 = varelto::tick_ms();
    // The 0 here means that no reply was read and does not tell whether the form was sent.
    EXPECT_EQ(http_post_form(mute.address().c_str(), "/p", 3, "x=1", nullptr), 0);
    EXPECT_LT(varelto::tick_ms() - t0, 10000u);
}

TEST_F(HttpClient, FetchesFromPythonsHttpServer)
{
    VARELTO_REQUIRE_TOOL("/usr/bin/python3");
    ScratchDir dir;
    const std::string data = random_bytes(200000);
    std::ofstream(dir.file("file.bin"), std::ios::binary) << data;
    int port;
    {
        // The probe finds a free port and must be gone before the Python server binds the same
        // one, hence the inner scope.
        Listener probe;
        port = probe.port();
    }
    pid_t pid = fork();
    if (pid == 0) {
        // Sends the server's output to /dev/null to keep its request log out of the test output.
        int null = ::open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execl("/usr/bin/python3", "python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
              dir.path().c_str(), std::to_string(port).c_str(), static_cast<char *>(nullptr));
        // Reached only when execl fails. _exit leaves the child without running the exit handlers
        // or flushing the buffers it copied from the test process.
        _exit(127);
    }
    // Must come before the kill below: a failed fork gives -1, and kill with -1 would signal every
    // process the user may signal.
    ASSERT_GT(pid, 0);
    // The server needs time to start, so this tries to connect until the port answers, for up to
    // 10 s.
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
    // The results are only collected up to here and checked after the server has been stopped and
    // reaped. An ASSERT that failed earlier would return from the test and leave the process
    // running.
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
