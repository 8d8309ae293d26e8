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

}  // namespace varelto::test

// Skips the current test with a clear message when a shared data set is absent.
#define VARELTO_REQUIRE_SHARED_DATA(name)                                                  \
    do {                                                                                   \
        if (::varelto::test::shared_data_dir().empty() ||                                  \
            !std::filesystem::exists(::varelto::test::shared_data_dir() / (name)))         \
            GTEST_SKIP() << "shared data set '" << (name)                                  \
                         << "' is absent (set VARELTO_SHARED_DATA or place ../shared/data)"; \
    } while (0)
