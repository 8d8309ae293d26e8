// The orientation log: switched by the environment, whole lines from threads.
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "orientation/log/ori_log.h"
#include "test_support.h"

namespace varelto::orientation {
namespace {

// Checks the log through its environment variable and the files that appear in a scratch folder.
// The decision is cached for the whole process, so each test sets the variable first and then
// resets the log to have it read again. TearDown unsets and resets once more, so that no test
// inherits an enabled log or an open file.
class OriLogTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        unsetenv("VARELTO_ORI_LOG");
        ori_log_reset_for_tests();
    }
    varelto::test::ScratchDir dir;
};

TEST_F(OriLogTest, UnsetOrEmptyWritesNothing)
{
    for (const char *value : {static_cast<const char *>(nullptr), ""}) {
        if (value)
            setenv("VARELTO_ORI_LOG", value, 1);
        else
            unsetenv("VARELTO_ORI_LOG");
        ori_log_reset_for_tests();
        EXPECT_EQ(ori_log_enabled(), 0);
        EXPECT_EQ(ori_log_clock(), 0.0);
        ori_log("[ORI] nothing id=%d\n", 1);
        // Setting the variable later does not switch the log on: decided once.
        setenv("VARELTO_ORI_LOG", dir.file("late.log").c_str(), 1);
        ori_log("[ORI] still nothing\n");
        // An empty folder shows that the late path was not even opened, since opening for append
        // would have created the file.
        EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    }
}

TEST_F(OriLogTest, LinesFromParallelStagesComeOutWholeWithTheTime)
{
    const std::string path = dir.file("ori.log");
    setenv("VARELTO_ORI_LOG", path.c_str(), 1);
    ori_log_reset_for_tests();
    ASSERT_EQ(ori_log_enabled(), 1);
    EXPECT_GT(ori_log_clock(), 0.0);

    // Long lines make mixed output from several threads easier to provoke and to notice.
    const std::string filler(400, 'x');
    constexpr int kThreads = 8, kLines = 150;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i)
                ori_log("[ORI] thread=%d line=%d %s end\n", t, i, filler.c_str());
        });
    for (auto &t : threads)
        t.join();

    std::ifstream in(path);
    // "[hh:mm:ss] " then the whole line of one call.
    auto whole = [&](const std::string &l) {
        // The time prefix takes 11 characters: brackets at 0 and 9, colons at 3 and 6, a blank at
        // 10. The size test comes first so that the indexing stays in range.
        if (l.size() < 11 || l[0] != '[' || l[3] != ':' || l[6] != ':' || l.compare(9, 2, "] ") != 0)
            return false;
        for (int i : {1, 2, 4, 5, 7, 8})
            if (!std::isdigit(static_cast<unsigned char>(l[size_t(i)])))
                return false;
        const std::string body = l.substr(11);
        // The tail is 404 characters, 400 of filler and 4 for " end"; a line cut short or
        // interrupted there would not match.
        return body.rfind("[ORI] thread=", 0) == 0 && body.find(" line=") != std::string::npos &&
               body.size() > 404 && body.compare(body.size() - 404, 404, filler + " end") == 0;
    };
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        EXPECT_TRUE(whole(line)) << line.substr(0, 80);
        ++count;
    }
    // 8 threads with 150 lines each give 1200, so neither a lost nor a split line goes unnoticed.
    EXPECT_EQ(count, kThreads * kLines);
}

TEST_F(OriLogTest, UnopenableFileDropsLinesQuietly)
{
    setenv("VARELTO_ORI_LOG", dir.file("missing/folder/ori.log").c_str(), 1);
    ori_log_reset_for_tests();
    // Enabled reflects the variable alone; the file is first tried by the write below.
    EXPECT_EQ(ori_log_enabled(), 1);
    ori_log("[ORI] dropped\n");
    ori_log("[ORI] dropped again\n");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

}  // namespace
}  // namespace varelto::orientation
