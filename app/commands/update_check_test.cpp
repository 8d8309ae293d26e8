// The update check against an update service on the loopback interface: the
// offer, the download, and what is kept of it.
#include "commands/update_check.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>
#include <wx/config.h>

#include "frame/vex_frame.h"
#include "runtime/testing/loopback_peer.h"
#include "shell/settings_store.h"
#include "shell/vex_app.h"
#include "test_support.h"
#include "testing/gui_harness.h"

namespace {

using namespace varelto::gui_test;
namespace fs = std::filesystem;

// Covers the pieces that the cases below rely on: which versions may form a file name, how the
// two-character escapes become line breaks, and that a refused version gives no path.
TEST(UpdateCheck, VersionsAndDescriptions)
{
    // The refused texts carry a path tail, two or four parts, an empty part, letters, a trailing
    // space or a ten-digit first number.
    const std::pair<const char *, bool> versions[] = {
        {"3.1.1", true},  {"10.0.12", true}, {"1.2.3/../x", false}, {"1.2", false},   {"1.2.3.4", false},
        {"1..3", false},  {"", false},       {"a.b.c", false},      {".1.2", false},  {"1.2.3 ", false},
        {"1234567890.1.1", false}};
    for (const auto &[text, plain] : versions) EXPECT_EQ(IsPlainVersion(text), plain) << text;
    EXPECT_FALSE(IsPlainVersion(nullptr));
    EXPECT_EQ(ExpandLineEscapes("Faster\\nmatching\\r\\nand more"), "Faster\nmatching\r\nand more");
    EXPECT_EQ(UpdateFilePath("1.2.3/../x"), "");
}

// Reads a request's head (bounded by three seconds of quiet).
void ReadRequest(int fd)
{
    // The text is gathered across reads, so a blank line split between two of them is still found.
    std::string got;
    while (got.find("\r\n\r\n") == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        // The three seconds start anew with each read, so they limit silence and not the whole
        // request.
        if (poll(&p, 1, 3000) <= 0) return;
        char buf[4096];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        got.append(buf, static_cast<size_t>(n));
    }
}

// 64 lines of 34 bytes make 2176 bytes, so the 100 bytes of the short download are a true
// beginning of it.
const std::string kSetup = [] {
    std::string s;
    for (int i = 0; i < 64; ++i) s += "varelto setup program, test build\n";
    return s;
}();
// Belongs to the bytes of kSetup: whoever changes that text must change this value too, or the
// verified case ends in the failure message.
constexpr const char *kSetupSha = "ac7d1f3aa14471aa93992a403a2da93c6ff65a3c012c8cd8e55239330ce18fe1";

struct Case {
    const char *name;
    bool host;            // "UpdateHost" set
    const char *version;  // in the service's answer
    const char *sha;
    bool shortBody;       // the server ends the download early
    const char *message;  // the message after Yes to the offer; null: no offer
    bool kept;
};

// Runs the program against the service; the check starts with the main window.
void RunUpdateCase(const Case &c)
{
    SCOPED_TRACE(c.name);
    ExpectScenario([&c](StepRunner &steps, DialogAnswers &answers) {
        auto requests = std::make_shared<std::atomic<int>>(0);
        // The raw strings keep their backslashes, so the service sends \/ and \n as JSON escapes;
        // the offer is then expected with a real line break.
        const std::string reply = std::string(R"({"version":")") + c.version +
                                  R"(","url":"http:\/\/updates.invalid\/vexa\/setup.bin","description":")" +
                                  R"(Faster matching\nSmaller projects","sha256":")" + c.sha + R"("})";
        auto server = std::make_shared<varelto::test::ScriptedServer>(
            [reply, requests, c](int fd, int index) {
                ReadRequest(fd);
                // Counted before the answer goes out, so a client that has its answer has surely
                // been counted.
                ++*requests;
                if (index == 0) {
                    varelto::test::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(reply.size()) +
                                                    "\r\n\r\n" + reply);
                } else {
                    // The announced length stays 2176 even when 100 bytes are sent, which is how
                    // the client can tell that the body ended early.
                    const std::string body = c.shortBody ? kSetup.substr(0, 100) : kSetup;
                    varelto::test::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kSetup.size()) +
                                                    "\r\n\r\n" + body);
                }
            },
            2);
        {
            wxConfigBase *store = varelto::app::UserStore();
            // Without a host an empty value is written, so a host stored by an earlier case cannot
            // start a check.
            store->Write("UpdateHost", c.host ? wxString(server->address()) : wxString());
            store->Write("DownloadHost", wxString());
            store->Flush();
        }
        if (c.message) {
            // Answers are registered before the boxes open. The finished message is given without
            // the file path that OnUpdateChecked appends to it.
            answers.AnswerMessage("Faster matching\nSmaller projects", wxID_YES);
            answers.AnswerMessage(c.message, wxID_OK);
            steps.WaitFor("the download's end", [&answers, c] { return answers.CountMessages(c.message) == 1; }, 60);
        } else {
            // With no offer there is no message to wait for; the pause leaves time for an unwanted
            // offer or second request to show up.
            steps.WaitFor("the check", [requests, c] { return !c.host || *requests >= 1; }).Pause(700);
        }
        // The step holds the server without using it, which keeps it alive until the check is
        // over.
        steps.Do("result", [server, requests, c] {
            const wxString file = UpdateFilePath(c.version);
            if (IsPlainVersion(c.version)) {
                EXPECT_TRUE(file.EndsWith(wxString("/varelto_") + c.version + "_setup"));
            }
            // One request is the check and the second the download; a wrong checksum or short file
            // still takes both.
            EXPECT_EQ(requests->load(), !c.host ? 0 : (c.message ? 2 : 1));
            EXPECT_EQ(!file.empty() && fs::exists(file.ToStdString()), c.kept);
            if (c.kept) {
                std::ifstream in(file.ToStdString(), std::ios::binary);
                const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                EXPECT_EQ(got, kSetup);
                struct stat st {};
                ASSERT_EQ(::stat(fs::path(file.ToStdString()).parent_path().c_str(), &st), 0);
                // The mask drops the file type bits, leaving the permissions: the folder is open
                // to its owner alone.
                EXPECT_EQ(st.st_mode & 0777, 0700u);
            }
        });
    });
}

TEST(UpdateCheck, AgainstALoopbackService)
{
    // Must outlive the table, because a Case keeps just the pointer to these characters.
    const std::string wrong(64, '0');
    const Case cases[] = {
        {"no host", false, "9.9.9", kSetupSha, false, nullptr, false},
        {"equal version", true, "3.1.0", kSetupSha, false, nullptr, false},
        {"path in version", true, "9.9.9/../x", kSetupSha, false, nullptr, false},
        {"verified", true, "9.9.9", kSetupSha, false, "Download finished. The checked setup file is at:\n", true},
        {"wrong checksum", true, "9.9.9", wrong.c_str(), false, "Download failed.", false},
        {"short file", true, "9.9.9", kSetupSha, true, "Download failed.", false},
    };
    for (const Case &c : cases) RunUpdateCase(c);
}

}  // namespace
