// The rule that a CI run fails where a local run skips.
#include "test_support.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace varelto::test {
namespace {

// Sets CI for one scope and restores what was there.
class CiEnvironment : public ScopedEnv {
public:
    explicit CiEnvironment(const char *value) : ScopedEnv("CI", value) {}
};

void needs_missing_tool() { VARELTO_REQUIRE_TOOL("varelto-no-such-tool"); }
void needs_missing_data() { VARELTO_REQUIRE_SHARED_DATA("varelto-no-such-block"); }
void needs_present_tool() { VARELTO_REQUIRE_TOOL("sh"); }

// What one call records: the kinds of its results, in order.
std::string outcome(void (*call)())
{
    ::testing::TestPartResultArray results;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        call();
    }
    std::string kinds;
    for (int i = 0; i < results.size(); ++i) {
        const auto &r = results.GetTestPartResult(i);
        kinds += r.skipped() ? "skip" : r.fatally_failed() ? "fail" : r.failed() ? "nonfatal" : "pass";
        if (r.failed()) {
            EXPECT_NE(std::string(r.message()).find("CI=true"), std::string::npos) << r.message();
        }
    }
    return kinds;
}

TEST(TestSupport, MissingDataAndToolsFailUnderCiAndSkipElsewhere)
{
    struct Case {
        const char *ci;
        const char *expected;
    };
    for (const Case &c : {Case{"true", "fail"}, Case{nullptr, "skip"}, Case{"false", "skip"}, Case{"1", "skip"}}) {
        SCOPED_TRACE(c.ci ? c.ci : "(unset)");
        CiEnvironment env(c.ci);
        EXPECT_EQ(outcome(needs_missing_tool), c.expected);
        EXPECT_EQ(outcome(needs_missing_data), c.expected);
        EXPECT_EQ(outcome(needs_present_tool), "");
    }
}

TEST(TestSupport, FindsToolsOnThePath)
{
    EXPECT_TRUE(tool_available("sh"));
    EXPECT_TRUE(tool_available("/bin/sh"));
    EXPECT_FALSE(tool_available("varelto-no-such-tool"));
    EXPECT_FALSE(tool_available(""));
    EXPECT_FALSE(tool_available("/"));  // a folder is no program
}

TEST(TestSupport, FileContentsWholeOrAFailure)
{
    static ScratchDir dir;
    const std::string bytes("one\0two\r\n\xff", 11);
    {
        std::ofstream(dir.file("bytes"), std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
        std::ofstream(dir.file("empty"), std::ios::binary);
    }
    EXPECT_EQ(file_contents(dir.file("bytes")), bytes);  // binary, NUL and CR kept
    EXPECT_EQ(file_contents(dir.file("empty")), "");    // empty, and no failure
    // A missing file and a folder fail the test, named, instead of reading as empty.
    EXPECT_NONFATAL_FAILURE(file_contents(dir.file("missing")), "missing");
    EXPECT_NONFATAL_FAILURE(file_contents(dir.path()), "cannot read");
}

}  // namespace
}  // namespace varelto::test
