/*
 * Connects the tests to the machine they run on: it finds data sets, settings and programs, reads
 * files and load figures, and manages temporary state. Lookups report absence by an empty value or
 * false; ci_run then decides whether a missing program also fails the test in tool_for_check. The
 * two classes undo their change in the destructor. ScopedEnv changes the environment of the whole
 * process, so later lookups here see its value.
 */
#include "test_support.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <system_error>

namespace varelto::test {

std::filesystem::path shared_data_dir()
{
    if (const char *env = std::getenv("VARELTO_SHARED_DATA"); env && *env) {
        std::filesystem::path p(env);
        // An override that is no folder gives an empty path, without falling back to the default.
        return std::filesystem::is_directory(p) ? p : std::filesystem::path();
    }
    std::filesystem::path p = std::filesystem::path(VARELTO_SOURCE_DIR).parent_path() / "shared" / "data";
    return std::filesystem::is_directory(p) ? p : std::filesystem::path();
}

std::string deps_setting(const char *name)
{
    if (const char *set = std::getenv(name); set && *set) return set;
    std::ifstream in(std::filesystem::path(VARELTO_DEPS_DIR) / "deps.env");
    // The "=" belongs to the prefix, so a name does not match a longer one that starts with it.
    // The first matching line wins.
    const std::string prefix = std::string(name) + "=";
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, prefix.size(), prefix) == 0) return line.substr(prefix.size());
    return {};
}

bool ci_run()
{
    const char *ci = std::getenv("CI");
    return ci && std::strcmp(ci, "true") == 0;
}

bool tool_available(const char *name)
{
    if (!name || !*name) return false;
    // A name with a slash is taken as a path and not searched for, as in a shell.
    if (std::strchr(name, '/')) return access(name, X_OK) == 0 && !std::filesystem::is_directory(name);
    const char *path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    // <= also visits an empty last entry: "/bin:" yields "/bin" and then "", which means the
    // current folder.
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        if (dir.empty()) dir = ".";
        const std::string candidate = dir + "/" + name;
        // Folders carry the execute bit too, so access alone would accept them.
        if (access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate)) return true;
        start = end + 1;
    }
    return false;
}

std::string load_average()
{
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

std::string file_contents(const std::filesystem::path &file)
{
    std::error_code ec;
    std::ifstream in;
    // A folder opens as a stream too, with no size to read.
    if (std::filesystem::is_regular_file(file, ec)) in.open(file, std::ios::binary | std::ios::ate);
    // Opened at the end, so the position is the size; -1 marks a file that did not open, as
    // distinct from an empty one.
    const std::streamoff size = in ? std::streamoff(in.tellg()) : -1;
    std::string bytes(static_cast<size_t>(std::max<std::streamoff>(size, 0)), '\0');
    if (size < 0 || !in.seekg(0) || !in.read(bytes.data(), size)) {
        ADD_FAILURE() << "cannot read " << file;
        return {};
    }
    return bytes;
}

double process_cpu_seconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

bool tool_for_check(const char *name)
{
    if (tool_available(name)) return true;
    if (ci_run()) ADD_FAILURE() << "the " << name << " program is not installed (CI=true: required, not skipped)";
    return false;
}

ScratchDir::ScratchDir()
{
    std::random_device rd;
    // Null when no test is running, for example for an object built before the tests start.
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string stem = info ? std::string(info->test_suite_name()) + "." + info->name() : "varelto";
    // Names of parameterised tests contain slashes, which would read as subfolders.
    for (char &c : stem)
        if (c == '/') c = '_';
    for (;;) {
        path_ = std::filesystem::temp_directory_path() /
                ("varelto-" + stem + "-" + std::to_string(rd() % 1000000));
        std::error_code ec;
        // False for a folder that already exists, so a number in use is drawn again and the folder
        // is new.
        if (std::filesystem::create_directory(path_, ec)) break;
    }
}

ScratchDir::~ScratchDir()
{
    // With an error code the removal does not throw on a file system error, which in a destructor
    // would end the program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(const char *name, const char *value) : name_(name)
{
    if (const char *old = std::getenv(name))
        saved_ = old, had_ = true;
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

// Nested objects for the same name must end in reverse order, or an inner value comes back last.
ScopedEnv::~ScopedEnv()
{
    if (had_)
        setenv(name_.c_str(), saved_.c_str(), 1);
    else
        unsetenv(name_.c_str());
}

}  // namespace varelto::test
