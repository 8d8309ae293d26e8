// Scheduled downloads: schedule arithmetic, unpacking of downloaded files and
// the outside programs they use (always by argument vector, never a shell).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace varelto {

// Error codes of a scheduled download besides the downloader's exit code.
enum {
    kDownloadNoDirectory = 11, // no download folder is set
    kDownloadUnpackFailed = 12,
    kDownloadBadName = 13 // the expanded remote name or the address is unusable
};

// Runs the program argv[0] (found through PATH) with argv and no shell;
// stdin, stdout and stderr are taken from or sent to the named files when
// given (stdout and stderr otherwise go to /dev/null). extra_env entries
// ("NAME=value") are added to the inherited environment. Gives the exit code,
// or -1 when the program cannot be started or ends by a signal.
int run_program(const std::vector<std::string> &argv, const char *stdin_file, const char *stdout_file,
                const char *stderr_file, const std::vector<std::string> &extra_env = {});

// True when name is an executable file in one of PATH's folders.
bool program_available(const char *name);

// The next start after now: offset + k * interval (options: start offset,
// interval, interval offset, retry interval in seconds), or with the retry
// interval after an error when that is above 0.
int64_t next_download_time(const int options[4], int after_error, int64_t now);
int64_t next_download_time(const int options[4], int after_error);

// Unpacks a downloaded file by its name: .gz/.z/.Z/.zip through gzip, then a
// .tar in its own folder, or a Hatanaka file (.??d) through crx2rnx. out
// (1,024 bytes) gets the resulting name. 0 nothing to do, 1 done, -1 failed
// (reason, when given, says why).
int uncompress_file(const char *file, char *out, std::string *reason = nullptr);

// Unpacks a tar archive into folder when every member is a plain file or
// folder whose path is relative and has no ".." part; otherwise nothing is
// written and reason says why.
bool extract_tar(const char *archive, const char *folder, std::string &reason);

} // namespace varelto
