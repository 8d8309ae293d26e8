/*
 * Runs the cipher-enabled SQLite shell as a child process on a keyed file and collects what it
 * prints. The script and both output streams travel through in-memory files instead of pipes: the
 * parent writes all input before the fork and reads all output after the child has ended, so
 * neither side can block on a full pipe. One function returns the streams with the exit status,
 * the other reduces them to a value or an error text.
 */
#include "sqlite3_cipher/sqlite3_cipher.h"

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace varelto::test {
namespace {

// An anonymous file in memory, closed with the object.
struct MemFile {
    int fd = -1;
    explicit MemFile(const char *name) : fd(memfd_create(name, MFD_CLOEXEC)) {}
    ~MemFile()
    {
        if (fd >= 0) close(fd);
    }
    MemFile(const MemFile &) = delete;
    MemFile &operator=(const MemFile &) = delete;

    bool write_all(const std::string &text) const
    {
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = write(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        // The child's descriptor shares this file offset, so without the rewind the shell would
        // start reading at the end and see an empty script.
        return lseek(fd, 0, SEEK_SET) == 0;
    }

    std::string read_all() const
    {
        std::string text;
        // The shell's writes have moved the shared offset to the end of its output.
        if (lseek(fd, 0, SEEK_SET) != 0) return text;
        char buf[4096];
        for (;;) {
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            text.append(buf, static_cast<size_t>(n));
        }
        return text;
    }
};

std::string hex(std::string_view bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Unsigned, so that bytes from 0x80 up give no negative index: 0xaf becomes "af".
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

}  // namespace

std::string sqlite3_cipher_command()
{
    return VARELTO_SQLITE3_CIPHER;
}

ShellOutput sqlite3_cipher(const std::string &file, std::string_view key, const std::string &sql)
{
    ShellOutput result;
    // The key goes in on standard input, with the shell's own output of the
    // keying pragma ("ok") sent away before the query runs.
    const std::string script = ".bail on\n.output /dev/null\nPRAGMA hexkey='" + hex(key) +
                               "';\n.output stdout\n" + sql + "\n";
    MemFile in("sqlite3-in"), out("sqlite3-out"), err("sqlite3-err");
    if (in.fd < 0 || out.fd < 0 || err.fd < 0 || !in.write_all(script)) return result;
    const std::string command = sqlite3_cipher_command();
    // A name starting with '-' would read as an option.
    const std::string path = !file.empty() && file[0] == '-' ? "./" + file : file;
    const pid_t pid = fork();
    if (pid < 0) return result;
    if (pid == 0) {
        // The copies made by dup2 lack the close-on-exec flag, so they survive execl while the
        // originals close.
        if (dup2(in.fd, 0) < 0 || dup2(out.fd, 1) < 0 || dup2(err.fd, 2) < 0) _exit(127);
        execl(command.c_str(), command.c_str(), "-init", "/dev/null", "-batch", "-noheader", "-list", path.c_str(),
              static_cast<char *>(nullptr));
        // Reached only when execl fails. _exit skips the exit handlers and stream buffers
        // inherited from the test program; the parent sees status 127, so ok() is false.
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return result;
    // A shell killed by a signal has no exit status: ran stays false and status is -1.
    result.ran = WIFEXITED(status);
    result.status = result.ran ? WEXITSTATUS(status) : -1;
    result.out = out.read_all();
    result.err = err.read_all();
    return result;
}

std::string sqlite3_cipher_value(const std::string &file, std::string_view key, const std::string &sql)
{
    ShellOutput r = sqlite3_cipher(file, key, sql);
    if (!r.ok()) return "<error: status " + std::to_string(r.status) + ": " + r.err + ">";
    while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r')) r.out.pop_back();
    return r.out;
}

}  // namespace varelto::test
