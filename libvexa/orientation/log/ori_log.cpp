// The orientation log.
#include "orientation/log/ori_log.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <vector>

namespace varelto::orientation {

namespace {

// Keeps the log's decision, file and mutex in one process-wide object. Each public call locks the
// mutex, directly or through ori_log_enabled, and decide() reads the environment on the first of
// them. The file is opened for appending by the first ori_log call that finds the log enabled, not
// by the decision itself. A line is formatted, written and flushed under the lock, so lines from
// several threads do not mix.
struct OriLog {
    std::mutex lock;
    int enabled = -1;        // -1 undecided, 0 off, 1 on
    bool open_tried = false; // a file that cannot be opened is not tried again
    std::FILE *file = nullptr;

    ~OriLog()
    {
        if (file)
            std::fclose(file);
    }
};

// A function-local static is constructed on first use, safely even when threads race for it.
OriLog &state()
{
    static OriLog log;
    return log;
}

// The caller must hold log.lock, since this may write the decision.
int decide(OriLog &log)
{
    if (log.enabled < 0) {
        const char *path = std::getenv("VARELTO_ORI_LOG");
        log.enabled = path && *path ? 1 : 0;
    }
    return log.enabled;
}

}  // namespace

int ori_log_enabled()
{
    OriLog &log = state();
    std::lock_guard<std::mutex> guard(log.lock);
    return decide(log);
}

double ori_log_clock()
{
    if (!ori_log_enabled())
        return 0.0;
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void ori_log(const char *format, ...)
{
    OriLog &log = state();
    std::lock_guard<std::mutex> guard(log.lock);
    if (!decide(log))
        return;
    if (!log.open_tried) {
        log.open_tried = true;
        const char *path = std::getenv("VARELTO_ORI_LOG");
        if (path && *path)
            log.file = std::fopen(path, "a");
    }
    if (!log.file)
        return;

    // Format the whole line first, so that it goes out in one write.
    char prefix[16] = "";
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // If the time cannot be had, the prefix stays empty and the line is written without it.
    if (now != std::time_t(-1) && localtime_r(&now, &local))
        std::snprintf(prefix, sizeof prefix, "[%02d:%02d:%02d] ", local.tm_hour, local.tm_min, local.tm_sec);
    va_list args;
    va_start(args, format);
    va_list copy;
    // The measuring pass uses up its argument list, so it gets a copy and the real pass below
    // keeps the original.
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n < 0) {
        va_end(args);
        return;
    }
    // One byte more for the terminating null, which fwrite below leaves out.
    std::vector<char> text(size_t(n) + 1);
    std::vsnprintf(text.data(), text.size(), format, args);
    va_end(args);
    std::fputs(prefix, log.file);
    std::fwrite(text.data(), 1, size_t(n), log.file);
    std::fflush(log.file);
}

void ori_log_reset_for_tests()
{
    OriLog &log = state();
    std::lock_guard<std::mutex> guard(log.lock);
    if (log.file)
        std::fclose(log.file);
    log.file = nullptr;
    log.enabled = -1;
    log.open_tried = false;
}

}  // namespace varelto::orientation
