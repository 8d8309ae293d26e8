// File channels: a local file read from its start, or written (created or
// truncated) with every write flushed.

#include <sys/stat.h>

#include <cstring>

#include "stream_channel.h"
#include "vexa/net.h"

namespace varelto::stream {

FileRecord *file_open(chan_t *c, const char *path)
{
    if ((c->mode & (CHAN_READ | CHAN_WRITE)) == 0) return nullptr;
    auto *f = new FileRecord;
    std::snprintf(f->name, sizeof f->name, "%s", path);
    if (char *opts = std::strstr(f->name, "::")) *opts = '\0';
    f->mode = c->mode;
    if (!(c->mode & CHAN_READ)) {
        // A file that is only written gets the folder that holds it (one level).
        if (const char *slash = std::strrchr(f->name, '/'); slash && slash != f->name) {
            std::string dir(f->name, static_cast<size_t>(slash - f->name));
            mkdir(dir.c_str(), 0777);
        }
    }
    f->fp = std::fopen(f->name, (c->mode & CHAN_READ) ? "rbe" : "wbe");
    if (!f->fp) {
        set_msg(c, "file open error: %s", f->name);
        delete f;
        return nullptr;
    }
    return f;
}

int file_read(chan_t *c, FileRecord *f, void *buf, int size)
{
    size_t n = std::fread(buf, 1, static_cast<size_t>(size), f->fp);
    f->count += static_cast<int64_t>(n);
    if (n == 0) set_msg(c, "end");
    return static_cast<int>(n);
}

int file_write(chan_t *c, FileRecord *f, const void *data, int length)
{
    size_t n = std::fwrite(data, 1, static_cast<size_t>(length), f->fp);
    f->count = std::ftell(f->fp);
    std::fflush(f->fp);
    return static_cast<int>(n);
}

void file_close(FileRecord *f)
{
    if (f->fp) std::fclose(f->fp);
    delete f;
}

} // namespace varelto::stream
