#include "shell/art/art_vexa.h"

#include <wx/dcbuffer.h>
#include <wx/dcclient.h>
#include <wx/filename.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/ribbon/art.h>
#include <wx/sizer.h>

#include "shell/resources.h"

wxBEGIN_EVENT_TABLE(wxRibbonFlag, wxRibbonPanel)
    EVT_ERASE_BACKGROUND(wxRibbonFlag::OnEraseBackground)
    EVT_PAINT(wxRibbonFlag::OnPaint)
wxEND_EVENT_TABLE()

wxRibbonFlag::wxRibbonFlag(wxWindow *parent, wxWindowID id, const wxString &label, const wxBitmap &minimisedIcon,
                           const wxPoint &pos, const wxSize &size, long style)
    : wxRibbonPanel(parent, id, label, minimisedIcon, pos, size, style)
{
    // The logo ships beside the program; without it the panel keeps its place, empty.
    const wxString file = varelto::app::ResourceFile("icons/logo.png");
    if (wxFileName::FileExists(file)) {
        wxLogNull quiet;
        wxImage image(file, wxBITMAP_TYPE_ANY);
        if (image.IsOk()) logo_ = wxBitmap(image, wxBITMAP_SCREEN_DEPTH, 1.0);
    }
}

wxRibbonFlag::~wxRibbonFlag() = default;

wxPoint wxRibbonFlag::LogoPosition(const wxSize &client, const wxSize &logo)
{
    return wxPoint(client.x - logo.x - 10, (client.y - logo.y) / 2);
}

bool wxRibbonFlag::Layout()
{
    if (IsMinimised()) return true;
    wxRibbonArtProvider *art = GetArtProvider();
    if (!art) return true;
    wxClientDC dc(this);
    wxPoint position;
    const wxSize size = art->GetPanelClientSize(dc, this, GetSize(), &position);
    if (wxSizer *sizer = GetSizer()) {
        sizer->SetDimension(position, size);
    } else if (GetChildren().GetCount() == 1) {
        GetChildren().GetFirst()->GetData()->SetSize(wxRect(position, size));
    }
    if (HasExtButton()) m_ext_button_rect = art->GetPanelExtButtonArea(dc, this, wxRect(GetSize()));
    return true;
}

void wxRibbonFlag::Render(wxDC &dc, const wxSize &size, bool minimised)
{
    wxRibbonArtProvider *art = GetArtProvider();
    if (!art) return;
    if (minimised) {
        art->DrawMinimisedPanel(dc, this, wxRect(size), m_minimised_icon_resized);
        return;
    }
    art->DrawPanelBackground(dc, this, wxRect(size));
    if (logo_.IsOk()) {
        const wxSize client = GetClientSize();
        dc.DrawBitmap(logo_, LogoPosition(client, logo_.GetSize()), false);
    }
}

void wxRibbonFlag::OnPaint(wxPaintEvent &)
{
    wxAutoBufferedPaintDC dc(this);
    Render(dc, GetSize(), IsMinimised());
}
