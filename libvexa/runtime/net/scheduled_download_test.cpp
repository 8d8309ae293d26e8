/*
 * Checks unpacking on its own and then whole downloads through the channel interface. The
 * unpacking tests build gzip and tar files in a scratch folder, run uncompress_file or extract_tar
 * on them and look at what is on disk afterwards. The download tests open a CHAN_DOWNLOAD channel
 * and poll chan_read until a name or an error message appears, since the work runs on another
 * thread; one of them has wget talk to the small FtpServer below. PATH and the download folder are
 * settings shared by the tests, so those that change them put them back or clear them at the end.
 */
#include "scheduled_download.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include "calendar.h"
#include "runtime/testing/loopback_peer.h"
#include "stream_channel.h"
#include "test_support.h"
#include "vexa/net.h"

using namespace varelto;
using namespace varelto::test;
namespace fs = std::filesystem;

namespace {

std::string slurp_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream is closed at the end of the statement, so the data is in the file before a
// program is started on it.
void spit(const std::string &path, const std::string &data)
{
    std::ofstream(path, std::ios::binary) << data;
}

// Packs through two fixed scratch names in dir and removes both, so a test must not keep files of
// its own under "plain.tmp" or "packed.tmp".
std::string gzip_of(const std::string &data, const ScratchDir &dir)
{
    spit(dir.file("plain.tmp"), data);
    EXPECT_EQ(run_program({"gzip", "-c", dir.file("plain.tmp")}, nullptr, dir.file("packed.tmp").c_str(), nullptr), 0);
    std::string gz = slurp_file(dir.file("packed.tmp"));
    fs::remove(dir.file("plain.tmp"));
    fs::remove(dir.file("packed.tmp"));
    return gz;
}

// One ustar member (header and padded data).
std::string tar_member(const std::string &name, const std::string &data, char type = '0',
                       const std::string &link = "")
{
    // Starts all zero, so fields that are not set below read as empty and the text fields are
    // terminated.
    char h[512] = {};
    std::snprintf(h, 100, "%s", name.c_str());
    std::snprintf(h + 100, 8, "%07o", 0644);
    std::snprintf(h + 108, 8, "%07o", 0);
    std::snprintf(h + 116, 8, "%07o", 0);
    // Numbers in a tar header are octal text: 4 bytes of data become "00000000004".
    std::snprintf(h + 124, 12, "%011o", static_cast<unsigned>(data.size()));
    std::snprintf(h + 136, 12, "%011o", 0);
    h[156] = type;
    std::snprintf(h + 157, 100, "%s", link.c_str());
    std::memcpy(h + 257, "ustar", 6);
    std::memcpy(h + 263, "00", 2);
    // The checksum is summed with its own eight bytes taken as spaces, so they are filled before
    // the loop and overwritten only after it.
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(h + 148, 8, "%06o", sum);
    std::string out(h, 512);
    out += data;
    // Pads to full 512-byte blocks: 4 bytes get 508 zeros, while 0 or 512 bytes get none thanks to
    // the outer modulo.
    out.append((512 - data.size() % 512) % 512, '\0');
    return out;
}

// Two zero blocks mark the end of a tar archive.
std::string tar_end() { return std::string(1024, '\0'); }

TEST(UncompressFile, GzipThenHatanakaThroughCrx2rnx)
{
    ScratchDir dir;
    // A stand-in converter on PATH: turns "CRX" into "RNX".
    fs::create_directories(dir.path() / "bin");
    // Reads stdin and writes stdout, just as uncompress_file connects the converter, so the test
    // also covers the redirection.
    spit(dir.file("bin/crx2rnx"), "#!/bin/sh\nexec sed s/CRX/RNX/\n");
    // program_available looks for an executable file, so the script needs the execute bit.
    fs::permissions(dir.file("bin/crx2rnx"), fs::perms::owner_all);
    const std::string old_path = std::getenv("PATH");
    // The script's folder is put in front of the old PATH, so that gzip and sed are still found.
    setenv("PATH", (dir.file("bin") + ":" + old_path).c_str(), 1);

    spit(dir.file("a.21d.gz"), gzip_of("CRX obs\n", dir));
    char out[1024] = {};
    std::string why;
    EXPECT_EQ(uncompress_file(dir.file("a.21d.gz").c_str(), out, &why), 1) << why;
    // The gzip stage drops ".gz" and the second stage turns the 'd' of ".21d" into 'o'.
    EXPECT_EQ(std::string(out), dir.file("a.21o"));
    EXPECT_EQ(slurp_file(dir.file("a.21o")), "RNX obs\n");
    EXPECT_FALSE(fs::exists(dir.file("a.21d"))); // the intermediate file is gone

    // Without the converter the Hatanaka file fails with a clear reason.
    setenv("PATH", "/usr/bin:/bin", 1);
    // Upper case in both places: ".Z" must be recognised as well as ".gz", and ".22D" must reach
    // the converter branch. The content is gzip data, which gzip identifies by its first bytes and
    // not by the name.
    spit(dir.file("b.22D.Z"), gzip_of("CRX\n", dir));
    EXPECT_EQ(uncompress_file(dir.file("b.22D.Z").c_str(), out, &why), -1);
    EXPECT_EQ(why, "crx2rnx is not installed");
    // gzip succeeded here, so this shows that the file between the stages is removed on failure as
    // well.
    EXPECT_FALSE(fs::exists(dir.file("b.22D")));
    EXPECT_FALSE(fs::exists(dir.file("b.22O")));
    setenv("PATH", old_path.c_str(), 1);

    // Plain gzip, nothing to do, and a corrupt archive.
    spit(dir.file("nav.txt.gz"), gzip_of("nav", dir));
    // Called without a reason, which must be allowed; the result is then the gzip output itself
    // and has to stay on disk.
    EXPECT_EQ(uncompress_file(dir.file("nav.txt.gz").c_str(), out), 1);
    EXPECT_EQ(std::string(out), dir.file("nav.txt"));
    EXPECT_EQ(slurp_file(dir.file("nav.txt")), "nav");
    EXPECT_EQ(uncompress_file(dir.file("nav.txt").c_str(), out), 0);
    // A name without any dot returns before a program is run, so the file need not exist.
    EXPECT_EQ(uncompress_file("noextension", out), 0);
    spit(dir.file("bad.gz"), "not gzip at all");
    EXPECT_EQ(uncompress_file(dir.file("bad.gz").c_str(), out), -1);
    // The shell-free redirection creates the output file before gzip fails, so its absence shows
    // the cleanup.
    EXPECT_FALSE(fs::exists(dir.file("bad")));
}

TEST(UncompressFile, UnpacksTarArchivesInTheirFolder)
{
    ScratchDir dir;
    fs::create_directories(dir.path() / "src/day");
    spit(dir.file("src/day/obs.txt"), "observations");
    // An archive written by GNU tar.
    ASSERT_EQ(run_program({"tar", "-C", dir.file("src"), "-cf", dir.file("day.tar"), "day"}, nullptr, nullptr, nullptr),
              0);
    // Without -c gzip replaces day.tar by day.tar.gz, so no plain archive is left beside it.
    ASSERT_EQ(run_program({"gzip", dir.file("day.tar")}, nullptr, nullptr, nullptr), 0);
    // Moved away from src, so that the files found below dl can only come from the unpacking.
    fs::create_directories(dir.path() / "dl");
    fs::rename(dir.file("day.tar.gz"), dir.file("dl/day.tar.gz"));
    char out[1024];
    std::string why;
    EXPECT_EQ(uncompress_file(dir.file("dl/day.tar.gz").c_str(), out, &why), 1) << why;
    // The reported name is the archive's name without its extensions; it matches a real folder
    // because the archive holds "day".
    EXPECT_EQ(std::string(out), dir.file("dl/day"));
    EXPECT_EQ(slurp_file(dir.file("dl/day/obs.txt")), "observations");
    EXPECT_FALSE(fs::exists(dir.file("dl/day.tar")));
}

TEST(UncompressFile, RefusesArchivesThatReachOutsideTheirFolder)
{
    ScratchDir dir;
    fs::create_directories(dir.path() / "dl");
    // One archive for each reason to refuse: ".." at the start or inside a path, an absolute path,
    // a symbolic link (type '2'), a GNU long-name member (type 'L') and missing data. The last one
    // announces 2000 bytes but is cut at 1000, which leaves 488 after the 512-byte header.
    const std::pair<const char *, std::string> archives[] = {
        {"dotdot.tar", tar_member("ok.txt", "fine") + tar_member("../evil.txt", "pwned") + tar_end()},
        {"inner.tar", tar_member("a/../../evil.txt", "pwned") + tar_end()},
        {"absolute.tar", tar_member(dir.file("evil.txt"), "pwned") + tar_end()},
        {"symlink.tar", tar_member("link", "", '2', "/etc") + tar_end()},
        {"longname.tar", tar_member("././@LongLink", "../evil.txt", 'L') + tar_member("x", "pwned") + tar_end()},
        {"truncated.tar", tar_member("ok.txt", std::string(2000, 'x')).substr(0, 1000)},
    };
    for (const auto &[name, bytes] : archives) {
        spit(dir.file(std::string("dl/") + name), bytes);
        char out[1024];
        std::string why;
        // These names end in ".tar" directly, so the gzip stage is skipped and the failure comes
        // from extract_tar.
        EXPECT_EQ(uncompress_file(dir.file(std::string("dl/") + name).c_str(), out, &why), -1) << name;
        EXPECT_FALSE(why.empty()) << name;
        EXPECT_FALSE(fs::exists(dir.file("evil.txt"))) << name;
        EXPECT_FALSE(fs::exists(dir.file("dl/ok.txt"))) << name; // nothing at all is unpacked
    }
    std::string why;
    // The counter-check: a member in a subfolder that does not exist yet is accepted, so the
    // refusals above are not just a refusal of everything.
    spit(dir.file("dl/good.tar"), tar_member("sub/ok.txt", "fine") + tar_end());
    EXPECT_TRUE(extract_tar(dir.file("dl/good.tar").c_str(), dir.file("dl").c_str(), why)) << why;
    EXPECT_EQ(slurp_file(dir.file("dl/sub/ok.txt")), "fine");
}

TEST(UncompressFile, NeverWritesThroughLinksAlreadyInTheDestination)
{
    ScratchDir dir;
    fs::create_directories(dir.path() / "dl/sub");
    fs::create_directories(dir.path() / "outside");
    // Known content, so that a write through one of the links would show up as a change.
    spit(dir.file("outside/target.txt"), "original");
    // Links in the destination at every depth, and a file where a folder would go.
    fs::create_directory_symlink(dir.path() / "outside", dir.path() / "dl/link");
    fs::create_directory_symlink(dir.path() / "outside", dir.path() / "dl/sub/inner");
    fs::create_symlink(dir.path() / "outside/target.txt", dir.path() / "dl/file.txt");
    spit(dir.file("dl/plain"), "a file");
    // Each archive meets an obstacle at another place: a link as the first folder, a link deeper
    // down, a folder member naming a link, a link as the file itself, and a plain file where a
    // folder is needed.
    const std::pair<const char *, std::string> archives[] = {
        {"first.tar", tar_member("link/evil.txt", "pwned") + tar_end()},
        {"deeper.tar", tar_member("sub/inner/deep/evil.txt", "pwned") + tar_end()},
        {"dirmember.tar", tar_member("sub/inner/", "", '5') + tar_member("sub/inner/evil.txt", "pwned") + tar_end()},
        {"last.tar", tar_member("file.txt", "pwned") + tar_end()},
        {"through_file.tar", tar_member("plain/evil.txt", "pwned") + tar_end()},
        // Good members first: none of them may stay behind.
        {"mixed.tar", tar_member("ok.txt", "fine") + tar_member("newdir/a/b.txt", "fine") +
                          tar_member("./link/evil.txt", "pwned") + tar_end()},
    };
    for (const auto &[name, bytes] : archives) {
        SCOPED_TRACE(name);
        // Archives are written beside dl and not into it, or they would disturb the entry count
        // after the loop.
        spit(dir.file(name), bytes);
        std::string why;
        EXPECT_FALSE(extract_tar(dir.file(name).c_str(), dir.file("dl").c_str(), why));
        EXPECT_FALSE(why.empty());
        EXPECT_EQ(slurp_file(dir.file("outside/target.txt")), "original");
        EXPECT_FALSE(fs::exists(dir.file("outside/evil.txt")));
        EXPECT_FALSE(fs::exists(dir.file("outside/deep")));
        EXPECT_FALSE(fs::exists(dir.file("dl/ok.txt")));
        EXPECT_FALSE(fs::exists(dir.file("dl/newdir")));
        // The link must still be a link: refusing the archive may not replace it by a file either.
        EXPECT_TRUE(fs::is_symlink(dir.file("dl/file.txt")));
        EXPECT_EQ(slurp_file(dir.file("dl/plain")), "a file");
    }
    // Only the destination's own files are left: links, folders, the plain file.
    size_t entries = 0;
    // The iterator does not follow folder links by default, so each link counts as one entry and
    // the contents of "outside" are not counted.
    for (auto it = fs::recursive_directory_iterator(dir.path() / "dl"); it != fs::recursive_directory_iterator(); ++it)
        ++entries;
    EXPECT_EQ(entries, 5u); // sub, sub/inner, link, file.txt, plain

    // Real folders and files already there are used and replaced.
    std::string why;
    // Uses the same destination with its links still there: only members whose path crosses a link
    // are refused, while a real folder is entered and a real file overwritten.
    spit(dir.file("good.tar"), tar_member("sub/new.txt", "fresh") + tar_member("plain", "replaced") + tar_end());
    EXPECT_TRUE(extract_tar(dir.file("good.tar").c_str(), dir.file("dl").c_str(), why)) << why;
    EXPECT_EQ(slurp_file(dir.file("dl/sub/new.txt")), "fresh");
    EXPECT_EQ(slurp_file(dir.file("dl/plain")), "replaced");
}

// A minimal FTP server for one wget session: passive mode, RETR of the files
// it holds (by absolute path).
class FtpServer {
public:
    explicit FtpServer(std::map<std::string, std::string> files)
        : files_(std::move(files)), server_([this](int fd, int) { session(fd); }, 4)
    {
    }
    std::string address() const { return server_.address(); }
    std::vector<std::string> commands()
    {
        // Returns a copy made under the lock that session() takes to append, so the caller can
        // search it while a session goes on.
        std::lock_guard<std::mutex> g(lock_);
        return commands_;
    }

private:
    static std::string line(int fd)
    {
        std::string got = read_until(fd, "\r\n", 5000);
        // Gives the line without its line end. Anything read after it would be dropped, which
        // works because the client waits for each reply before it sends the next command.
        return got.substr(0, got.find("\r\n"));
    }
    void session(int fd)
    {
        send_all(fd, "220 test server\r\n");
        std::string cwd = "/";
        std::unique_ptr<Listener> data;
        for (;;) {
            std::string cmd = line(fd);
            // An empty line, as when nothing arrives, ends the session instead of looping forever.
            if (cmd.empty()) return;
            {
                std::lock_guard<std::mutex> g(lock_);
                commands_.push_back(cmd);
            }
            std::string verb = cmd.substr(0, cmd.find(' '));
            std::string arg = cmd.find(' ') == std::string::npos ? "" : cmd.substr(cmd.find(' ') + 1);
            // Turns a name into the absolute form used as key in files_: with cwd "/pub", "a.gz"
            // becomes "/pub/a.gz". The root is handled apart, or the result would start with two
            // slashes.
            auto full = [&](const std::string &a) { return a[0] == '/' ? a : (cwd == "/" ? "/" : cwd + "/") + a; };
            if (verb == "USER") send_all(fd, "331 password\r\n");
            else if (verb == "PASS") send_all(fd, "230 in\r\n");
            else if (verb == "SYST") send_all(fd, "215 UNIX Type: L8\r\n");
            else if (verb == "PWD") send_all(fd, "257 \"" + cwd + "\"\r\n");
            else if (verb == "TYPE") send_all(fd, "200 ok\r\n");
            else if (verb == "CWD") {
                cwd = full(arg);
                send_all(fd, "250 ok\r\n");
            } else if (verb == "SIZE") {
                auto it = files_.find(full(arg));
                send_all(fd, it == files_.end() ? "550 no\r\n" : "213 " + std::to_string(it->second.size()) + "\r\n");
            } else if (verb == "PASV") {
                // Each PASV opens a fresh listener, and it must be listening before the reply
                // gives its port to the client.
                data = std::make_unique<Listener>();
                // The port is sent as two bytes: 5000 becomes "19,136", since 19 * 256 + 136 =
                // 5000.
                int p = data->port();
                send_all(fd, "227 Entering Passive Mode (127,0,0,1," + std::to_string(p / 256) + "," +
                                 std::to_string(p % 256) + ")\r\n");
            } else if (verb == "RETR") {
                auto it = files_.find(full(arg));
                // A RETR with no PASV before it is refused too, since there is no data connection
                // to send on.
                if (it == files_.end() || !data) {
                    send_all(fd, "550 no such file\r\n");
                    continue;
                }
                send_all(fd, "150 sending\r\n");
                int d = data->accept_one(5000);
                if (d >= 0) {
                    send_all(d, it->second);
                    ::close(d);
                }
                // Closing the data connection marks the end of the file, so it comes before the
                // 226 reply; the next RETR needs a new PASV.
                data.reset();
                send_all(fd, "226 done\r\n");
            } else if (verb == "QUIT") {
                send_all(fd, "221 bye\r\n");
                return;
            } else send_all(fd, "502 not here\r\n");
        }
    }

    std::map<std::string, std::string> files_;
    std::mutex lock_;
    std::vector<std::string> commands_;
    // Declared last, so it is built after the files, lock and command list that session() uses,
    // and destroyed before them.
    ScriptedServer server_;
};

using Channel = ScopedChannel;

// Expands with the same two empty arguments as the download thread, so both arrive at the same
// name for the same time.
std::string expanded(const char *pattern, int64_t t)
{
    char out[1024];
    expand_path_keywords(pattern, out, t, "", "");
    return out;
}

TEST(ScheduledDownload, FetchesAKeywordNamedGzipFileOverFtp)
{
    VARELTO_REQUIRE_TOOL("wget");
    // The gzip data is made in work, so that the download folder holds nothing but what the
    // channel puts there.
    ScratchDir dir, work;
    const std::string nav = "RINEX NAV DATA\n";
    const std::string gz = gzip_of(nav, work);
    // Serve the names of this second and the next few, so that the test holds
    // across a change of day.
    std::map<std::string, std::string> files;
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    // Seconds that expand to the same name fall together in the map, so it usually holds a single
    // file.
    for (int64_t t = now - 1; t <= now + 30; ++t) files["/pub/" + expanded("%Y/brdc%n0.%yn.gz", t)] = gz;
    FtpServer ftp(files);
    chan_set_download_dir(dir.path().c_str());

    Channel ch;
    ASSERT_EQ(chan_open(&ch.c, CHAN_DOWNLOAD, CHAN_READ,
                        ("gnss:s3cret@" + ftp.address() + "/pub/%Y/brdc%n0.%yn.gz::T=0,3600,0,60").c_str()),
              1)
        << ch.c.msg;
    char buf[1024] = {};
    int n = 0;
    // The first read only starts the thread and returns 0; the name comes from a later one. n
    // keeps the length of the read that ended the polling.
    ASSERT_TRUE(eventually([&] { return (n = chan_read(&ch.c, buf, sizeof buf - 1)) > 0; }, 20000)) << ch.c.msg;
    std::string line(buf, static_cast<size_t>(n));
    ASSERT_EQ(line.substr(line.size() - 2), "\r\n");
    const std::string local = line.substr(0, line.size() - 2);
    EXPECT_EQ(fs::path(local).parent_path(), dir.path());
    EXPECT_EQ(local.back(), 'n'); // the plain name, the .gz gone
    EXPECT_EQ(slurp_file(local), nav);
    EXPECT_FALSE(fs::exists(local + ".gz"));
    // The error log is removed only after wget succeeded, so its absence also confirms the exit
    // code.
    EXPECT_FALSE(fs::exists(local + ".gz.err"));
    EXPECT_STREQ(ch.c.msg, "");
    const auto cmds = ftp.commands();
    // The credentials are split from the path by download_open and reach wget through its start-up
    // file, so seeing both at the server covers that whole way.
    EXPECT_NE(std::find(cmds.begin(), cmds.end(), "USER gnss"), cmds.end());
    EXPECT_NE(std::find(cmds.begin(), cmds.end(), "PASS s3cret"), cmds.end());
    // The next download waits for the next interval.
    EXPECT_EQ(chan_read(&ch.c, buf, sizeof buf), 0);
    chan_set_download_dir("");
}

TEST(ScheduledDownload, WithoutAFolderFailsWithCode11)
{
    chan_set_download_dir("");
    Channel ch;
    // Opening succeeds although no folder is set, because the folder is looked up by the thread
    // and not by download_open.
    ASSERT_EQ(chan_open(&ch.c, CHAN_DOWNLOAD, CHAN_READ, "127.0.0.1:1/x_%Y.gz"), 1);
    char buf[64];
    EXPECT_EQ(chan_read(&ch.c, buf, sizeof buf), 0);
    // The message set on starting the thread. The thread never writes messages itself, so this
    // holds even if it has failed already.
    EXPECT_STREQ(ch.c.msg, "ftp://127.0.0.1:1");
    // The failure shows only when a read picks it up, hence a read in each round. No text follows
    // the code because this failure carries no reason.
    EXPECT_TRUE(eventually([&] {
        chan_read(&ch.c, buf, sizeof buf);
        return std::string(ch.c.msg) == "ftp error (11)";
    }));
}

TEST(ScheduledDownload, RefusesAddressesAndNamesThatAreNotNames)
{
    Channel ch;
    // Opening fails on the form of the path alone: here a character that no address may contain,
    // then a leading '-', an empty file name and a control character.
    EXPECT_EQ(chan_open(&ch.c, CHAN_DOWNLOAD, CHAN_READ, "host;reboot/x.gz"), 0);
    EXPECT_STREQ(ch.c.msg, "address error (host;reboot)");
    EXPECT_EQ(chan_open(&ch.c, CHAN_DOWNLOAD, CHAN_READ, "-oProxy=x/x.gz"), 0);
    EXPECT_EQ(chan_open(&ch.c, CHAN_DOWNLOAD, CHAN_READ, "host/"), 0);
    EXPECT_EQ(chan_open(&ch.c, CHAN_DOWNLOAD, CHAN_READ, "host/a\r\nDELE x"), 0);
    EXPECT_EQ(ch.c.state, -1);

    // A name whose last part is ".." never becomes a local path.
    ScratchDir dir;
    chan_set_download_dir(dir.path().c_str());
    // This opens, since download_open checks the pattern only for control characters; the parts
    // are checked by the thread after the keywords are expanded.
    ASSERT_EQ(chan_open(&ch.c, CHAN_DOWNLOAD, CHAN_READ, "127.0.0.1:1/pub/.."), 1);
    char buf[64];
    EXPECT_TRUE(eventually([&] {
        chan_read(&ch.c, buf, sizeof buf);
        // Compares the start only, because this code is followed by a reason. The name is refused
        // before wget is started, so no server is needed.
        return std::string(ch.c.msg).rfind("ftp error (13)", 0) == 0;
    }));
    chan_set_download_dir("");
}

} // namespace
