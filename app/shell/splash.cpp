/*
 * Draws the start-up picture in memory and keeps it on the screen while the GUI thread waits.
 * BuildSplashPicture paints a bitmap through a memory DC and returns it. ShowSplash hands such a
 * bitmap to a splash window and then lets UI events through for one second, using the active event
 * loop or a temporary one.
 */
#include "shell/splash.h"

#include <chrono>
#include <memory>

#include <wx/app.h>
#include <wx/apptrait.h>
#include <wx/dcmemory.h>
#include <wx/evtloop.h>
#include <wx/splash.h>
#include <wx/utils.h>

#include <vexa.h>

#include "shell/palette.h"

namespace varelto::app {

wxBitmap BuildSplashPicture()
{
    wxBitmap picture(kSplashWidth, kSplashHeight, 24);
    if (!picture.IsOk()) return picture;
    wxMemoryDC dc(picture);
    const wxRect all(0, 0, kSplashWidth, kSplashHeight);
    dc.GradientFillLinear(all, wxColour(18, 24, 34), palette::kActive.colour(), wxEAST);
    // A sparse block of photo footprints above the name.
    dc.SetPen(wxPen(palette::kAccent.colour(), 1));
    // Without a fill the overlapping outlines all stay visible.
    dc.SetBrush(*wxTRANSPARENT_BRUSH);
    // The steps of 34 and 22 are smaller than the 44 by 30 boxes, so neighbours overlap, and each
    // row is shifted 6 to the right. Row 2, column 5 starts at (222, 84).
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 6; ++col)
            dc.DrawRectangle(40 + col * 34 + row * 6, 40 + row * 22, 44, 30);
    dc.SetTextForeground(palette::kText.colour());
    dc.SetFont(wxFont(wxFontInfo(34).Bold().FaceName(palette::kFontFace)));
    dc.DrawText("Varelto", 40, 130);
    dc.SetFont(wxFont(wxFontInfo(12).FaceName(palette::kFontFace)));
    dc.SetTextForeground(wxColour(175, 188, 205));
    dc.DrawText("Photogrammetry suite", 42, 190);
    dc.SetPen(wxPen(palette::kBorder.colour(), 1));
    dc.DrawLine(0, kSplashHeight - 40, kSplashWidth, kSplashHeight - 40);

    dc.SetFont(wxFont(wxFontInfo(12).Bold().FaceName(palette::kFontFace)));
    dc.SetTextForeground(*wxWHITE);
    dc.DrawLabel(wxString::FromUTF8(VEXA_VERSION_STRING), wxRect(420, 140, 120, 30), wxALIGN_LEFT | wxALIGN_TOP);
    // The bitmap must be released from the DC before others use it.
    dc.SelectObject(wxNullBitmap);
    return picture;
}

void ShowSplash(const wxBitmap &picture)
{
    // The window destroys itself after its timeout, so no pointer is kept.
    if (picture.IsOk())
        new wxSplashScreen(picture, wxSPLASH_CENTRE_ON_SCREEN | wxSPLASH_TIMEOUT, 1000, nullptr, wxID_ANY,
                           wxDefaultPosition, wxDefaultSize, wxSIMPLE_BORDER | wxSTAY_ON_TOP);
    // One second on the GUI thread. Only painting is let through, so that the
    // picture shows while the program waits; input and timers wait for the
    // event loop.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    wxEventLoopBase *loop = wxEventLoopBase::GetActive();
    std::unique_ptr<wxEventLoopBase> own;
    // Before the main loop runs there is no active loop, so one is created; own keeps it alive
    // until the wait ends.
    if (!loop && wxTheApp) {
        own.reset(wxTheApp->GetTraits()->CreateEventLoop());
        loop = own.get();
    }
    while (std::chrono::steady_clock::now() < end) {
        if (loop) loop->YieldFor(wxEVT_CATEGORY_UI);
        wxMilliSleep(10);
    }
}

}  // namespace varelto::app
