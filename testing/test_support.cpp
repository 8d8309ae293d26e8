#include "test_support.h"

#include <cstdlib>
#include <random>
#include <system_error>

namespace varelto::test {

std::filesystem::path shared_data_dir()
{
    if (const char *env = std::getenv("VARELTO_SHARED_DATA"); env && *env) {
        std::filesystem::path p(env);
        return std::filesystem::is_directory(p) ? p : std::filesystem::path();
    }
    std::filesystem::path p = std::filesystem::path(VARELTO_SOURCE_DIR).parent_path() / "shared" / "data";
    return std::filesystem::is_directory(p) ? p : std::filesystem::path();
}

ScratchDir::ScratchDir()
{
    std::random_device rd;
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string stem = info ? std::string(info->test_suite_name()) + "." + info->name() : "varelto";
    for (char &c : stem)
        if (c == '/') c = '_';
    for (;;) {
        path_ = std::filesystem::temp_directory_path() /
                ("varelto-" + stem + "-" + std::to_string(rd() % 1000000));
        std::error_code ec;
        if (std::filesystem::create_directory(path_, ec)) break;
    }
}

ScratchDir::~ScratchDir()
{
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace varelto::test
