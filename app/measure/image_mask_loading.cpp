/*
 * Decodes a photo and its mask on a worker thread and hands them to the view under the view's
 * lock. Entry stores the images before it queues the notice, so the handler finds them in place; a
 * load of an unwanted photo ends without a notice.
 */
#include "measure/image_mask_loading.h"

#include <wx/filename.h>

#include <vexa.h>

wxDEFINE_EVENT(EVT_IMAGE_MASK_LOADED, wxThreadEvent);

wxImage ReadRgbImage(const wxString &path)
{
    Mat mat;
    vexa_init_image(&mat);
    wxImage image;
    if (vexa_load_image(&mat, path.utf8_str()) && mat.width > 0 && mat.height > 0) {
        image.Create(mat.width, mat.height, true);
        if (image.IsOk() && !vexa_get_image_color(&mat, image.GetData())) image.Clear(0);
    }
    vexa_free_image(&mat);
    return image;
}

image_mask_loading_thread::image_mask_loading_thread(wxEvtHandler *view, int photoId, const wxString &photoPath,
                                                     const wxString &maskPath, ImageMaskSlot *slot, unsigned ticket)
    : wxThread(wxTHREAD_JOINABLE), view_(view), photoId_(photoId), photoPath_(photoPath), maskPath_(maskPath),
      slot_(slot), ticket_(ticket)
{
}

wxThread::ExitCode image_mask_loading_thread::Entry()
{
    // Decoded outside the lock, so the view renders meanwhile.
    const bool withPhoto = !photoPath_.empty();
    const bool withMask = !maskPath_.empty();
    wxImage photo, mask;
    if (withPhoto) photo = ReadRgbImage(photoPath_);
    // A missing mask file leaves `mask` invalid, and storing that below removes the view's mask.
    if (withMask && wxFileName::FileExists(maskPath_)) mask = ReadRgbImage(maskPath_);
    {
        wxMutexLocker hold(slot_->lock);
        // A load of a photo the view no longer wants changes nothing.
        if (slot_->wantedPhoto != photoId_) return nullptr;
        if (withPhoto) slot_->photoImage = photo;
        // With mask 5 stored, load 4 still delivers its photo but not its mask, since 4 < 5.
        if (withMask && ticket_ >= slot_->maskTicket) {
            slot_->maskImage = mask;
            slot_->maskTicket = ticket_;
        }
        // The images' reference counts are not atomic: ours go under the lock.
        photo = wxImage();
        mask = wxImage();
    }
    auto *notice = new wxThreadEvent(EVT_IMAGE_MASK_LOADED, photoId_);
    notice->SetInt(static_cast<int>(ticket_));
    // The queue takes ownership of the notice.
    wxQueueEvent(view_, notice);
    return nullptr;
}
