// A file written under a temporary name beside its destination and renamed
// over it only once complete, so that a failed write never destroys an
// existing file of that name. Shared by the engine's image writers and the
// products library's text exports. Paths are UTF-8 bytes.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace varelto {

class StagedFile {
public:
    explicit StagedFile(const char *destination) : destination_(destination) { temp_ = next_temp_name(); }
    ~StagedFile()
    {
        if (file_) std::fclose(file_);
        if (!committed_) {
            std::error_code ec;
            std::filesystem::remove(temp_, ec);
        }
    }
    StagedFile(const StagedFile &) = delete;
    StagedFile &operator=(const StagedFile &) = delete;

    // For writers that open the file by name themselves.
    const char *temp_path() const { return temp_.c_str(); }

    // Creates the temporary file (never through an existing name or link)
    // and opens it for writing; an existing destination lends it its
    // permissions. nullptr when it cannot be created.
    FILE *open()
    {
        int fd = -1;
        for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
            if (attempt > 0) temp_ = next_temp_name();
            fd = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd < 0 && errno != EEXIST) break;
        }
        if (fd < 0) return nullptr;
        struct stat st;
        if (::stat(destination_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::fchmod(fd, st.st_mode & 07777);
        file_ = ::fdopen(fd, "wb");
        if (!file_) ::close(fd);
        return file_;
    }

    // Closes the stream (when open) and moves the file into place; false
    // when a write, the close or the rename failed (the destination is then
    // as it was).
    bool commit()
    {
        if (file_) {
            const bool flushed = std::fflush(file_) == 0 && !std::ferror(file_);
            const bool closed = std::fclose(file_) == 0;
            file_ = nullptr;
            if (!flushed || !closed) return false;
        }
        std::error_code ec;
        std::filesystem::rename(temp_, destination_, ec);
        committed_ = !ec;
        return committed_;
    }

private:
    std::string next_temp_name() const
    {
        static std::atomic<unsigned> counter{0};
        return destination_ + ".part-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    }

    std::string destination_;
    std::string temp_;
    FILE *file_ = nullptr;
    bool committed_ = false;
};

}  // namespace varelto
