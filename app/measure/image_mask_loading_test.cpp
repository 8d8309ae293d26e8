// The photo view's loader without a display, on a console event loop: a
// photo and its mask arrive with one notice, a load of a photo the view has
// left changes nothing, a later mask load is not overwritten by an earlier
// one, and a missing mask or photo leaves an invalid image.
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/image.h>
#include <wx/init.h>

#include "measure/image_mask_loading.h"
#include "test_support.h"

namespace image_mask_loading_test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class ImageMaskLoader : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(init_.IsOk());
        if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxImage::AddHandler(new wxPNGHandler);
        receiver_.Bind(EVT_IMAGE_MASK_LOADED, [this](wxThreadEvent &e) { notices_.push_back(e.GetId()); });
        dir_ = fs::temp_directory_path() / ("image_mask_loader_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override
    {
        for (image_mask_loading_thread *t : threads_) {
            t->Wait(wxTHREAD_WAIT_BLOCK);
            delete t;
        }
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // A w x h PNG whose pixel (x, y) is (x + seed, y, seed).
    wxString Png(const std::string &name, int w, int h, int seed)
    {
        wxImage image(w, h, false);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                image.SetRGB(x, y, static_cast<unsigned char>(x + seed), static_cast<unsigned char>(y),
                             static_cast<unsigned char>(seed));
        const wxString path = wxString::FromUTF8((dir_ / name).string());
        EXPECT_TRUE(image.SaveFile(path, wxBITMAP_TYPE_PNG));
        return path;
    }

    void Start(int photoId, const wxString &photo, const wxString &mask, unsigned ticket)
    {
        auto *t = new image_mask_loading_thread(&receiver_, photoId, photo, mask, &slot_, ticket);
        ASSERT_EQ(t->Run(), wxTHREAD_NO_ERROR);
        threads_.push_back(t);
    }

    void Want(int photoId)
    {
        wxMutexLocker hold(slot_.lock);
        slot_.wantedPhoto = photoId;
    }

    // Joins every loader, then handles the queued notices.
    void Finish()
    {
        for (image_mask_loading_thread *t : threads_) {
            t->Wait(wxTHREAD_WAIT_BLOCK);
            delete t;
        }
        threads_.clear();
        wxAppConsole::GetInstance()->ProcessPendingEvents();
    }

    struct ConsoleApp {
        ConsoleApp()
        {
            if (!wxAppConsole::GetInstance()) wxAppConsole::SetInstance(new wxAppConsole);
        }
    } console_;
    wxInitializer init_;
    wxEvtHandler receiver_;
    ImageMaskSlot slot_;
    std::vector<image_mask_loading_thread *> threads_;
    std::vector<int> notices_;
    fs::path dir_;
};

TEST_F(ImageMaskLoader, PhotoAndMaskArriveWithOneNotice)
{
    const wxString photo = Png("photo.png", 40, 30, 10), mask = Png("mask.png", 40, 30, 200);
    Want(7);
    Start(7, photo, mask, 1);
    Finish();
    ASSERT_EQ(notices_, std::vector<int>{7});
    wxMutexLocker hold(slot_.lock);
    ASSERT_TRUE(slot_.photoImage.IsOk());
    EXPECT_EQ(slot_.photoImage.GetSize(), wxSize(40, 30));
    EXPECT_EQ(slot_.photoImage.GetRed(5, 6), 15);
    EXPECT_EQ(slot_.photoImage.GetGreen(5, 6), 6);
    ASSERT_TRUE(slot_.maskImage.IsOk());
    EXPECT_EQ(slot_.maskImage.GetBlue(39, 29), 200);
}

TEST_F(ImageMaskLoader, QuickLoadsEndOnTheLastPhoto)
{
    const wxString first = Png("first.png", 300, 200, 1), second = Png("second.png", 20, 10, 2);
    for (int round = 0; round < 5; ++round) {
        {
            wxMutexLocker hold(slot_.lock);
            slot_.photoImage = wxImage();
        }
        notices_.clear();
        Want(1);
        Start(1, first, wxString(), 1);
        Want(2);  // the view moves on before the first has arrived
        Start(2, second, wxString(), 2);
        Finish();
        ASSERT_FALSE(notices_.empty());
        EXPECT_EQ(notices_.back(), 2);
        wxMutexLocker hold(slot_.lock);
        ASSERT_TRUE(slot_.photoImage.IsOk());
        EXPECT_EQ(slot_.photoImage.GetSize(), wxSize(20, 10)) << "round " << round;
    }
    // A load for a photo nobody wants tells nobody and changes nothing.
    notices_.clear();
    Start(1, first, wxString(), 3);
    Finish();
    EXPECT_TRUE(notices_.empty());
    wxMutexLocker hold(slot_.lock);
    EXPECT_EQ(slot_.photoImage.GetWidth(), 20);
}

TEST_F(ImageMaskLoader, EarlierMaskLoadDoesNotOverwriteALaterOne)
{
    const wxString photo = Png("photo.png", 8, 8, 0);
    const wxString oldMask = Png("old.png", 8, 8, 50), newMask = Png("new.png", 8, 8, 250);
    Want(3);
    Start(3, wxString(), newMask, 5);  // a mask reload after an edit
    Finish();
    Start(3, photo, oldMask, 4);       // the photo's load, begun before it
    Finish();
    EXPECT_EQ(notices_, (std::vector<int>{3, 3}));
    wxMutexLocker hold(slot_.lock);
    EXPECT_TRUE(slot_.photoImage.IsOk()) << "the photo still arrives";
    ASSERT_TRUE(slot_.maskImage.IsOk());
    EXPECT_EQ(slot_.maskImage.GetBlue(0, 0), 250);
}

TEST_F(ImageMaskLoader, MissingMaskOrPhotoLeavesAnInvalidImage)
{
    const wxString photo = Png("photo.png", 8, 8, 0), mask = Png("mask.png", 8, 8, 255);
    Want(4);
    Start(4, photo, mask, 1);
    Finish();
    {
        wxMutexLocker hold(slot_.lock);
        ASSERT_TRUE(slot_.maskImage.IsOk());
    }
    fs::remove(dir_ / "mask.png");
    Start(4, wxString(), mask, 2);  // after "Reset mask"
    Finish();
    {
        wxMutexLocker hold(slot_.lock);
        EXPECT_FALSE(slot_.maskImage.IsOk());
        EXPECT_TRUE(slot_.photoImage.IsOk()) << "a mask-only load keeps the photo";
    }
    Start(4, wxString::FromUTF8((dir_ / "missing.jpg").string()), mask, 3);
    Finish();
    EXPECT_EQ(notices_.size(), 3u);
    wxMutexLocker hold(slot_.lock);
    EXPECT_FALSE(slot_.photoImage.IsOk());
}

}  // namespace image_mask_loading_test
