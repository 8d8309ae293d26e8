// The neighbour cells' loader threads without a display: a load tells its
// receiver through the main loop, a superseded load's notice is told apart,
// and a loader stopped while it reads is joined cleanly.
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/init.h>

#include "photos/neibor_image_panel.h"
#include "test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Notice {
    int slot;
    unsigned load;
};

class NeighbourLoader : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(init_.IsOk());
        receiver_.Bind(EVT_NEIBOR_IMAGE_LOADED, [this](wxThreadEvent &e) {
            notices_.push_back({e.GetId(), static_cast<unsigned>(e.GetInt())});
        });
    }

    // The main loop: handles queued notices until `done` or 60 s.
    bool RunUntil(const std::function<bool()> &done)
    {
        const auto start = Clock::now();
        while (!done()) {
            if (Clock::now() - start > std::chrono::seconds(60)) return false;
            wxAppConsole::GetInstance()->ProcessPendingEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    static wxString Photo(int n)
    {
        char name[32];
        std::snprintf(name, sizeof name, "IMG_%04d.JPG", n);
        return wxString::FromUTF8((varelto::test::shared_data_dir() / "block-small" / "images" / name).string());
    }

    // A console application object: the program's own needs a display.
    struct ConsoleApp {
        ConsoleApp()
        {
            if (!wxAppConsole::GetInstance()) wxAppConsole::SetInstance(new wxAppConsole);
        }
    } console_;
    wxInitializer init_;
    wxEvtHandler receiver_;
    std::vector<Notice> notices_;
};

TEST_F(NeighbourLoader, LatestLoadTakenEarlierOneDroppedStoppedOneJoined)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    NeiborImageSlot slot;
    slot.source = wxImage(160, 120);  // the thumbnail
    ASSERT_TRUE(slot.StartLoad(&receiver_, 3, Photo(1)));
    ASSERT_TRUE(RunUntil([&] { return notices_.size() == 1; }));
    EXPECT_EQ(notices_[0].slot, 3);
    // A second load supersedes the first before its notice is taken.
    ASSERT_TRUE(slot.StartLoad(&receiver_, 3, Photo(2)));
    EXPECT_FALSE(slot.TakeNotice(notices_[0].load)) << "a superseded load's notice";
    ASSERT_TRUE(RunUntil([&] { return notices_.size() == 2; }));
    EXPECT_TRUE(slot.TakeNotice(notices_[1].load));
    EXPECT_EQ(slot.loader, nullptr) << "joined";
    {
        wxMutexLocker hold(*slot.lock);
        ASSERT_TRUE(slot.source.IsOk());
        EXPECT_GT(slot.source.GetWidth(), 160) << "the full photo";
    }

    // Stopped while it reads: joined, and it tells nobody.
    const size_t told = notices_.size();
    ASSERT_TRUE(slot.StartLoad(&receiver_, 3, Photo(3)));
    slot.StopLoader();
    EXPECT_EQ(slot.loader, nullptr);
    wxAppConsole::GetInstance()->ProcessPendingEvents();
    for (size_t i = told; i < notices_.size(); ++i) EXPECT_FALSE(slot.TakeNotice(notices_[i].load + 1));

    // A photo that cannot be read leaves no image, and still tells.
    ASSERT_TRUE(slot.StartLoad(&receiver_, 3, "/nonexistent/photo.jpg"));
    ASSERT_TRUE(RunUntil([&] { return !notices_.empty() && notices_.back().load == slot.load; }));
    EXPECT_TRUE(slot.TakeNotice(slot.load));
    wxMutexLocker hold(*slot.lock);
    EXPECT_FALSE(slot.source.IsOk());
}

TEST_F(NeighbourLoader, SlotsDestroyedWhileTheirLoadersRun)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    {
        std::vector<NeiborImageSlot> slots(4);
        for (int i = 0; i < 4; ++i) ASSERT_TRUE(slots[static_cast<size_t>(i)].StartLoad(&receiver_, i, Photo(i + 1)));
    }  // every loader stopped and joined here
    wxAppConsole::GetInstance()->ProcessPendingEvents();
    SUCCEED();
}

}  // namespace
