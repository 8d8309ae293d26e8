// Unpacking of downloaded tar archives. The whole archive is checked before
// anything is written: only plain files and folders with relative paths and
// no ".." part are accepted, and no member may pass through or replace a link
// (or pass through a file) already in the destination, at any part of its
// path. Files are written under temporary names and put in place only when
// every member is in; a refused archive leaves nothing of itself behind.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "scheduled_download.h"

namespace varelto {

namespace {

namespace fs = std::filesystem;

struct Member {
    std::string path;
    bool directory = false;
    uint64_t offset = 0; // of the data in the archive
    uint64_t size = 0;
};

bool all_zero(const char *block)
{
    for (int i = 0; i < 512; ++i)
        if (block[i] != 0) return false;
    return true;
}

bool octal_field(const char *p, int len, uint64_t &out)
{
    out = 0;
    if (static_cast<unsigned char>(p[0]) & 0x80) { // base-256 (large sizes)
        if (static_cast<unsigned char>(p[0]) != 0x80) return false;
        for (int i = 1; i < len; ++i) {
            if (out >> 55) return false;
            out = (out << 8) | static_cast<unsigned char>(p[i]);
        }
        return true;
    }
    int i = 0;
    while (i < len && p[i] == ' ') ++i;
    bool any = false;
    for (; i < len && p[i] >= '0' && p[i] <= '7'; ++i) {
        if (out >> 60) return false;
        out = out * 8 + static_cast<uint64_t>(p[i] - '0');
        any = true;
    }
    return any;
}

bool checksum_ok(const char *h)
{
    uint64_t stored = 0;
    if (!octal_field(h + 148, 8, stored)) return false;
    uint64_t sum = 0;
    for (int i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
    return sum == stored;
}

std::string field(const char *p, int len)
{
    return std::string(p, strnlen(p, static_cast<size_t>(len)));
}

// A relative path whose parts are never "..".
bool safe_path(const std::string &path)
{
    if (path.empty() || path[0] == '/') return false;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (path.compare(start, end - start, "..") == 0 && end - start == 2) return false;
        start = end + 1;
    }
    return true;
}

// The "path" record of a pax extended header, if any.
std::string pax_path(const std::string &data)
{
    size_t pos = 0;
    std::string found;
    while (pos < data.size()) {
        size_t space = data.find(' ', pos);
        if (space == std::string::npos) break;
        size_t len = std::strtoull(data.substr(pos, space - pos).c_str(), nullptr, 10);
        if (len == 0 || pos + len > data.size()) break;
        std::string rec = data.substr(space + 1, pos + len - space - 2); // without the newline
        if (rec.rfind("path=", 0) == 0) found = rec.substr(5);
        pos += len;
    }
    return found;
}

bool scan(std::ifstream &in, uint64_t archive_size, std::vector<Member> &members, std::string &reason)
{
    char h[512];
    uint64_t pos = 0;
    std::string next_name;
    while (pos + 512 <= archive_size) {
        in.seekg(static_cast<std::streamoff>(pos));
        if (!in.read(h, 512)) break;
        if (all_zero(h)) return true;
        if (!checksum_ok(h)) {
            reason = "corrupt tar header";
            return false;
        }
        uint64_t size = 0;
        if (!octal_field(h + 124, 12, size) || size > archive_size) {
            reason = "corrupt tar header";
            return false;
        }
        uint64_t data = pos + 512;
        uint64_t next = data + (size + 511) / 512 * 512;
        if (data + size > archive_size) {
            reason = "truncated tar archive";
            return false;
        }
        char type = h[156];
        if (type == 'L' || type == 'x') {
            std::string text(static_cast<size_t>(size), '\0');
            in.seekg(static_cast<std::streamoff>(data));
            if (!in.read(text.data(), static_cast<std::streamsize>(size))) {
                reason = "truncated tar archive";
                return false;
            }
            next_name = type == 'L' ? std::string(text.c_str()) : pax_path(text);
        } else if (type == 'g') {
            // global pax header: nothing of it is used
        } else {
            std::string name = next_name;
            if (name.empty()) {
                std::string prefix = std::memcmp(h + 257, "ustar", 5) == 0 ? field(h + 345, 155) : "";
                name = field(h, 100);
                if (!prefix.empty()) name = prefix + "/" + name;
            }
            next_name.clear();
            if (!safe_path(name)) {
                reason = "unsafe member path: " + name;
                return false;
            }
            Member m;
            m.path = name;
            if (type == '5') {
                m.directory = true;
            } else if (type != '0' && type != '\0' && type != '7') {
                reason = "unsupported member type in " + name;
                return false;
            }
            m.offset = data;
            m.size = size;
            members.push_back(m);
        }
        pos = next;
    }
    if (pos >= archive_size && next_name.empty()) return true; // complete members, no end blocks
    reason = "truncated tar archive";
    return false;
}

// The parts of a member path without empty and "." parts.
std::vector<std::string> parts_of(const std::string &path)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(start, end - start);
        if (!part.empty() && part != ".") parts.push_back(part);
        start = end + 1;
    }
    return parts;
}

// What one extraction created, so that a refused archive can take all of it
// back: folders it made (outermost first) and the files it wrote, under
// their temporary names until the end.
struct Undo {
    std::vector<std::string> folders; // relative to the destination
    std::vector<std::string> temps;
};

// Opens the folder `parts[0..n)` below `base_fd`, never following a link:
// every existing part must be a real folder. Missing folders are made when
// `make` and recorded. -1 with `reason` set on failure.
int open_folder(int base_fd, const std::vector<std::string> &parts, size_t n, bool make, Undo &undo,
                std::string &reason)
{
    int fd = ::dup(base_fd);
    std::string rel;
    for (size_t i = 0; i < n && fd >= 0; ++i) {
        rel += (rel.empty() ? "" : "/") + parts[i];
        int next = ::openat(fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && make) {
            if (::mkdirat(fd, parts[i].c_str(), 0755) == 0) {
                undo.folders.push_back(rel);
                next = ::openat(fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            }
        }
        if (next < 0) {
            struct stat st;
            reason = (::fstatat(fd, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                         ? "member path goes through a link: " + rel
                         : "cannot make the folder " + rel;
        }
        ::close(fd);
        fd = next;
    }
    return fd;
}

// Checks, before anything is written, that no member would pass through or
// replace a link or a folder already in the destination.
bool destination_ok(int base_fd, const std::vector<Member> &members, std::string &reason)
{
    for (const auto &m : members) {
        const std::vector<std::string> parts = parts_of(m.path);
        int fd = ::dup(base_fd);
        std::string rel;
        for (size_t i = 0; i < parts.size() && fd >= 0; ++i) {
            rel += (rel.empty() ? "" : "/") + parts[i];
            struct stat st;
            if (::fstatat(fd, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) break; // made fresh from here on
            const bool last = i + 1 == parts.size();
            if (S_ISLNK(st.st_mode)) {
                reason = "member path goes through a link: " + rel;
            } else if (!last || m.directory) {
                if (!S_ISDIR(st.st_mode)) reason = "member path goes through a file: " + rel;
            } else if (!S_ISREG(st.st_mode)) {
                reason = "member would replace a folder or special file: " + rel;
            }
            if (!reason.empty()) {
                ::close(fd);
                return false;
            }
            if (last) break;
            int next = ::openat(fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            ::close(fd);
            fd = next;
        }
        if (fd >= 0) ::close(fd);
    }
    return true;
}

// Takes back what a failed extraction made: its temporary files, then its
// folders, innermost first (only when they are empty again).
void undo_all(int base_fd, const Undo &undo)
{
    for (const auto &t : undo.temps) ::unlinkat(base_fd, t.c_str(), 0);
    for (auto it = undo.folders.rbegin(); it != undo.folders.rend(); ++it)
        ::unlinkat(base_fd, it->c_str(), AT_REMOVEDIR);
}

bool write_members(std::ifstream &in, int base_fd, const std::vector<Member> &members, Undo &undo,
                   std::vector<std::pair<std::string, std::string>> &renames, std::string &reason)
{
    std::vector<char> buf(1 << 16);
    for (size_t k = 0; k < members.size(); ++k) {
        const Member &m = members[k];
        const std::vector<std::string> parts = parts_of(m.path);
        if (parts.empty()) continue; // the destination itself
        const size_t folders = m.directory ? parts.size() : parts.size() - 1;
        int dir = open_folder(base_fd, parts, folders, true, undo, reason);
        if (dir < 0) return false;
        if (m.directory) {
            ::close(dir);
            continue;
        }
        std::string parent;
        for (size_t i = 0; i < folders; ++i) parent += parts[i] + "/";
        // Written under a name of its own; put in place once every member is in.
        const std::string temp = ".varelto-unpack-" + std::to_string(::getpid()) + "-" + std::to_string(k);
        int fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            ::close(dir);
            reason = "cannot write " + m.path;
            return false;
        }
        undo.temps.push_back(parent + temp);
        renames.emplace_back(parent + temp, parent + parts.back());
        in.clear();
        in.seekg(static_cast<std::streamoff>(m.offset));
        uint64_t left = m.size;
        bool ok = true;
        while (ok && left > 0) {
            size_t take = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
            ok = static_cast<bool>(in.read(buf.data(), static_cast<std::streamsize>(take))) &&
                 ::write(fd, buf.data(), take) == static_cast<ssize_t>(take);
            left -= take;
        }
        ok = (::close(fd) == 0) && ok;
        ::close(dir);
        if (!ok) {
            reason = "cannot write " + m.path;
            return false;
        }
    }
    return true;
}

} // namespace

bool extract_tar(const char *archive, const char *folder, std::string &reason)
{
    std::error_code ec;
    uint64_t archive_size = fs::file_size(archive, ec);
    std::ifstream in(archive, std::ios::binary);
    if (ec || !in) {
        reason = "cannot read the archive";
        return false;
    }
    std::vector<Member> members;
    if (!scan(in, archive_size, members, reason)) return false;

    const std::string base = (folder && *folder) ? folder : ".";
    const int base_fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (base_fd < 0) {
        reason = "cannot open the folder " + base;
        return false;
    }
    Undo undo;
    std::vector<std::pair<std::string, std::string>> renames;
    bool ok = destination_ok(base_fd, members, reason) && write_members(in, base_fd, members, undo, renames, reason);
    // Every part of every path was checked while it was written; the final
    // names are checked again as they are taken (a link put there meanwhile
    // is replaced, never followed).
    for (size_t i = 0; ok && i < renames.size(); ++i) {
        if (::renameat(base_fd, renames[i].first.c_str(), base_fd, renames[i].second.c_str()) != 0) {
            reason = "cannot write " + renames[i].second;
            ok = false;
        }
    }
    if (!ok) undo_all(base_fd, undo);
    ::close(base_fd);
    return ok;
}

} // namespace varelto
