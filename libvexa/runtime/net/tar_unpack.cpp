// Unpacking of downloaded tar archives. The whole archive is checked before
// anything is written: only plain files and folders with relative paths and
// no ".." part are accepted, so a member can never land outside the folder.

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "scheduled_download.h"

namespace varelto {

namespace {

namespace fs = std::filesystem;

// What scan passes on to extract_tar. It holds the data's position, not the data, so large
// archives do not fill memory.
struct Member {
    std::string path;
    bool directory = false;
    uint64_t offset = 0; // of the data in the archive
    uint64_t size = 0;
};

// A zero block marks the end of an archive; scan stops at the first one.
bool all_zero(const char *block)
{
    for (int i = 0; i < 512; ++i)
        if (block[i] != 0) return false;
    return true;
}

// Reads a number of a header as octal text or, when the top bit of the first byte is set, as
// binary. Octal digits may follow spaces and end at the first other character, so "0000644" gives
// 420. A field without digits is refused.
bool octal_field(const char *p, int len, uint64_t &out)
{
    out = 0;
    if (static_cast<unsigned char>(p[0]) & 0x80) { // base-256 (large sizes)
        if (static_cast<unsigned char>(p[0]) != 0x80) return false;
        for (int i = 1; i < len; ++i) {
            // A value below 2^55 stays below 2^63 after the shift, so nothing is lost and the
            // result fits a signed file offset. The octal branch keeps the same bound with 2^60
            // and a factor of 8.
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
    // The checksum's own eight bytes count as spaces, because the sum is defined that way. The
    // rest are added as unsigned bytes, as a plain char may be negative.
    for (int i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
    return sum == stored;
}

std::string field(const char *p, int len)
{
    // A name that fills its field has no terminator, so the length is bounded by the field.
    return std::string(p, strnlen(p, static_cast<size_t>(len)));
}

// A relative path whose parts are never "..".
bool safe_path(const std::string &path)
{
    if (path.empty() || path[0] == '/') return false;
    size_t start = 0;
    // `<=` lets the loop handle an empty last part, as in "a/". Whole parts are compared, so
    // "a/../b" is refused while "a..b" passes.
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
        // The length covers the whole record: its digits, the space and the newline. In "18
        // path=dir/a.txt" plus newline the space is at 2, so the text is 18 - 2 - 2 = 14
        // characters from index 3. A zero length would never advance `pos`.
        size_t len = std::strtoull(data.substr(pos, space - pos).c_str(), nullptr, 10);
        if (len == 0 || pos + len > data.size()) break;
        std::string rec = data.substr(space + 1, pos + len - space - 2); // without the newline
        if (rec.rfind("path=", 0) == 0) found = rec.substr(5);
        pos += len;
    }
    return found;
}

// Walks the headers and fills `members` without writing anything. A long name found in one header
// is kept in `next_name` for the member after it.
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
        // Bounding the size by the archive first keeps the sums below from overflowing.
        if (!octal_field(h + 124, 12, size) || size > archive_size) {
            reason = "corrupt tar header";
            return false;
        }
        uint64_t data = pos + 512;
        // Data is padded to whole blocks: 513 bytes take up 1,024, and 0 bytes take none.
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
            // A long name applies to one member, so it must not carry over to the next.
            next_name.clear();
            // Checked on the final name, after a long name or prefix has been applied, so neither
            // can bring in a ".." part.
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
    // `>=` because the last member may lack its padding, which puts `pos` past the end. A name
    // still pending means its member is absent.
    if (pos >= archive_size && next_name.empty()) return true; // complete members, no end blocks
    reason = "truncated tar archive";
    return false;
}

} // namespace

// Returns false with a reason. A refused archive leaves the folder untouched, but a failure while
// writing leaves earlier members in place.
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

    fs::path base = (folder && *folder) ? fs::path(folder) : fs::path(".");
    std::vector<char> buf(1 << 16);
    for (const auto &m : members) {
        fs::path target = base / m.path;
        if (m.directory) {
            fs::create_directories(target, ec);
            continue;
        }
        // An error here is not checked, because the open below then fails and reports it.
        if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
        // An existing file is replaced. O_NOFOLLOW makes the open fail if the target itself is a
        // symbolic link, instead of writing through it.
        int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            reason = "cannot write " + m.path;
            return false;
        }
        // seekg has no effect on a stream in a failed state, so the flags are reset first.
        in.clear();
        in.seekg(static_cast<std::streamoff>(m.offset));
        uint64_t left = m.size;
        bool ok = true;
        while (ok && left > 0) {
            size_t take = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
            // A 70,000-byte member goes out as 65,536 and 4,464 bytes. A short read skips the
            // write, and a short write counts as failure.
            ok = static_cast<bool>(in.read(buf.data(), static_cast<std::streamsize>(take))) &&
                 ::write(fd, buf.data(), take) == static_cast<ssize_t>(take);
            left -= take;
        }
        ::close(fd);
        if (!ok) {
            reason = "cannot write " + m.path;
            return false;
        }
    }
    return true;
}

} // namespace varelto
