// The photo view's loader: reads a photo and/or its mask off the GUI thread
// into images of its own, swaps them into the view's images under the view's
// lock, and tells the view with a notice whose id is the photo id.
#pragma once

#include <wx/event.h>
#include <wx/image.h>
#include <wx/thread.h>

// What the view shares with its loaders: the lock over its two images, the
// photo it wants now, and the order of the masks' loads.
struct ImageMaskSlot {
    wxMutex lock;
    wxImage photoImage;  // the photo's full size, RGB
    wxImage maskImage;   // the photo's mask; invalid: none
    int wantedPhoto = -1;      // a load of another photo is discarded
    unsigned maskTicket = 0;   // the last load that set the mask
};

wxDECLARE_EVENT(EVT_IMAGE_MASK_LOADED, wxThreadEvent);

// Reads one image file into RGB pixels; an invalid image when it cannot be
// read, a black image of the raster's size when its pixels cannot be
// converted.
wxImage ReadRgbImage(const wxString &path);

// The notice: id the photo id, int the load's ticket.
class image_mask_loading_thread : public wxThread {
public:
    // Joinable: the starter keeps it and waits for it. `photoPath` empty:
    // the photo is not reloaded; `maskPath` empty: the mask is not reloaded.
    // `ticket` orders the mask loads (a later ticket wins).
    image_mask_loading_thread(wxEvtHandler *view, int photoId, const wxString &photoPath, const wxString &maskPath,
                              ImageMaskSlot *slot, unsigned ticket);

    unsigned Ticket() const { return ticket_; }

protected:
    ExitCode Entry() override;

private:
    wxEvtHandler *view_;
    int photoId_;
    wxString photoPath_, maskPath_;
    ImageMaskSlot *slot_;
    unsigned ticket_;
};
