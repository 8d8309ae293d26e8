// The thumbnail placeholder.
#include "photos/thumbnails.h"

#include <wx/filename.h>
#include <wx/image.h>
#include <wx/log.h>

#include "shell/resources.h"

// Returns the shipped picture as it is when its size already fits, scales it when it does not, and
// otherwise makes a blank one, so that callers get a bitmap of the thumbnail size.
wxBitmap ThumbnailPlaceholder()
{
    wxBitmap picture;
    {
        wxLogNull quiet;  // without the picture the default is a plain one
        const wxString file = varelto::app::ResourceFile("icons/thumb.png");
        if (wxFileName::FileExists(file)) picture.LoadFile(file, wxBITMAP_TYPE_PNG);
    }
    if (picture.IsOk() && picture.GetWidth() == kThumbnailWidth && picture.GetHeight() == kThumbnailHeight)
        return picture;
    // wxImage clears its pixels to black, which is what remains without a picture.
    wxImage blank(kThumbnailWidth, kThumbnailHeight);
    if (picture.IsOk())
        blank = picture.ConvertToImage().Scale(kThumbnailWidth, kThumbnailHeight, wxIMAGE_QUALITY_NORMAL);
    return wxBitmap(blank);
}
