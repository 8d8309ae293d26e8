// A bitmap with a memory device context selected into it, cleared to black,
// for drawing tests that look at the pixels afterwards.
#pragma once

#include <wx/bitmap.h>
#include <wx/dcmemory.h>
#include <wx/image.h>

namespace varelto::gui_test {

struct MemoryCanvas {
    wxBitmap bitmap;
    wxMemoryDC dc;

    explicit MemoryCanvas(const wxSize &size) : bitmap(size, 24), dc(bitmap)
    {
        dc.SetBackground(*wxBLACK_BRUSH);
        dc.Clear();
    }
    // The pixels drawn so far; drawing may go on afterwards.
    wxImage Image()
    {
        dc.SelectObject(wxNullBitmap);
        wxImage image = bitmap.ConvertToImage();
        dc.SelectObject(bitmap);
        return image;
    }
};

}  // namespace varelto::gui_test
