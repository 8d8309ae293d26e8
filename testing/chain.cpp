/*
 * Keeps the results of test steps in folders under one build directory and lets later steps work
 * on copies. A mark file inside a folder tells whether its step finished: mark_done writes it,
 * done looks for it, and project gives a path only when it is there.
 */
#include "chain.h"

#include <fstream>
#include <system_error>

namespace varelto::test::chain {

const char *const kOriented = VARELTO_CHAIN_ORIENTED;
const char *const kDense = VARELTO_CHAIN_DENSE;
const char *const kTin = VARELTO_CHAIN_TIN;
const char *const kTex = VARELTO_CHAIN_TEX;
const char *const kFeatures = VARELTO_CHAIN_FEATURES;
const char *const kOrtho = VARELTO_CHAIN_ORTHO;

namespace {
constexpr const char *kDoneMark = ".step-done";
}

std::filesystem::path folder(const char *step)
{
    return std::filesystem::path(VARELTO_CHAIN_DIR) / step;
}

bool done(const char *step)
{
    // With the error code, a file system error reads as not done instead of throwing.
    std::error_code ec;
    return std::filesystem::exists(folder(step) / kDoneMark, ec);
}

void mark_done(const char *step)
{
    // The stream creates the file but not the folder, which must already exist.
    std::ofstream(folder(step) / kDoneMark) << "done\n";
}

std::string project(const char *step, const char *name)
{
    if (!done(step)) return {};
    return (folder(step) / (std::string(name) + ".qva")).string();
}

bool copy_step(const char *from, const std::filesystem::path &to)
{
    std::error_code ec;
    std::filesystem::remove_all(to, ec);
    std::filesystem::create_directories(to, ec);
    if (ec) return false;
    std::filesystem::copy(folder(from), to,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks,
                          ec);
    if (ec) return false;
    // The mark came along with the copy; left in place, it would make the new step look finished
    // before its own work is.
    std::filesystem::remove(to / kDoneMark, ec);
    return true;
}

}  // namespace varelto::test::chain
