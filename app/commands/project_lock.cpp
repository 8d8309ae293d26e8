#include "commands/project_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

std::string ReadHolder(int fd)
{
    char text[256] = {};
    const ssize_t n = pread(fd, text, sizeof text - 1, 0);
    std::string holder(text, n > 0 ? static_cast<size_t>(n) : 0);
    while (!holder.empty() && (holder.back() == '\n' || holder.back() == '\0')) holder.pop_back();
    return holder;
}

}  // namespace

ProjectLock::Result ProjectLock::Acquire(const std::string &project)
{
    Release();
    const std::string path = LockPath(project);
    // A holder that releases removes the file; a lock taken on a file that
    // is no longer the one at the path is taken again on the new one.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return Result::failed;
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            holder_ = ReadHolder(fd);
            close(fd);
            return error == EWOULDBLOCK ? Result::held : Result::failed;
        }
        struct stat opened {}, named {};
        if (fstat(fd, &opened) != 0 || stat(path.c_str(), &named) != 0 || opened.st_ino != named.st_ino ||
            opened.st_dev != named.st_dev) {
            close(fd);
            continue;
        }
        char host[256] = {};
        gethostname(host, sizeof host - 1);
        char text[320];
        const int n = std::snprintf(text, sizeof text, "process %ld on %s\n", static_cast<long>(getpid()), host);
        if (ftruncate(fd, 0) == 0 && n > 0) {
            const ssize_t written = pwrite(fd, text, static_cast<size_t>(n), 0);
            (void)written;  // the holder's name is only a help for the message
        }
        fd_ = fd;
        path_ = path;
        holder_.clear();
        return Result::acquired;
    }
    return Result::failed;
}

void ProjectLock::Release()
{
    if (fd_ < 0) return;
    unlink(path_.c_str());
    close(fd_);
    fd_ = -1;
    path_.clear();
}
