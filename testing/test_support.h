// Helpers shared by the test programs: scratch folders and the shared data sets.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace varelto::test {

// The folder of shared data sets (block-small, block-medium), or an empty path
// when it is absent. VARELTO_SHARED_DATA overrides the default, which is
// ../shared/data beside the checkout.
std::filesystem::path shared_data_dir();

// A setting of the installed dependencies (.deps/deps.env, written by
// scripts/install-deps.sh), e.g. "VARELTO_GEOID_DIR"; an environment
// variable of that name, when set, comes first; empty when absent.
std::string deps_setting(const char *name);

// True when the tests run for continuous integration (CI=true in the
// environment). There a missing data set or tool fails the test: a run that
// skipped what it could not check must not pass as a full run.
bool ci_run();

// Whether a program of that name is found on PATH.
bool tool_available(const char *name);

// For a check that a test makes only when a program is there: whether it is.
// Under CI=true a missing program also fails the test, so that the check
// never drops out unnoticed.
bool tool_for_check(const char *name);

// The machine's load averages over 1, 5 and 15 minutes as the kernel prints
// them ("2.10 1.95 1.80"), for benchmarks to report beside their figures.
std::string load_average();

// Processor seconds (user and system, every thread) of this process so far.
double process_cpu_seconds();

// A whole file's bytes in one read. A file that cannot be read (missing, a
// folder, a read error) fails the current test with its name and gives no
// bytes. Test code runs unoptimised under the sanitizers, where a stream
// iterator over a file of megabytes takes seconds.
std::string file_contents(const std::filesystem::path &file);

// A fresh, empty folder under the system's temporary folder, removed again
// when the object goes out of scope.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    const std::filesystem::path &path() const { return path_; }
    std::string file(const std::string &name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// Sets (value non-null) or unsets an environment variable for the lifetime of
// the object, then puts back what was there.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const char *value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    std::string name_;
    std::string saved_;
    bool had_ = false;
};

}  // namespace varelto::test

// Ends the current test when `condition` fails: skipped with the message,
// or failed with it under CI=true. `message` may chain with <<.
#define VARELTO_REQUIRE(condition, message)                                                 \
    do {                                                                                    \
        if (!(condition)) {                                                                 \
            if (::varelto::test::ci_run())                                                  \
                GTEST_FAIL() << message << " (CI=true: required, not skipped)";             \
            else                                                                            \
                GTEST_SKIP() << message;                                                    \
        }                                                                                   \
    } while (0)

// A shared data set ("block-small") must be present.
#define VARELTO_REQUIRE_SHARED_DATA(name)                                                   \
    VARELTO_REQUIRE(!::varelto::test::shared_data_dir().empty() &&                          \
                        std::filesystem::exists(::varelto::test::shared_data_dir() / (name)), \
                    "shared data set '" << (name)                                           \
                                        << "' is absent (set VARELTO_SHARED_DATA or place ../shared/data)")

// An installed program ("exiftool") must be on PATH.
#define VARELTO_REQUIRE_TOOL(name) \
    VARELTO_REQUIRE(::varelto::test::tool_available(name), "the " << (name) << " program is not installed")
