// Cell renderers of the project tree: the first column draws category rows
// as icon and text without a check box (and does not toggle them); the
// status column draws a dot, filled green for "1", a grey ring otherwise.
#pragma once

#include <wx/dataview.h>

class ProjectTreeRenderer : public wxDataViewCheckIconTextRenderer {
public:
    ProjectTreeRenderer();

    bool SetValue(const wxVariant &value) override;
#if wxUSE_ACCESSIBILITY
    wxString GetAccessibleDescription() const override;
#endif
    bool Render(wxRect rect, wxDC *dc, int state) override;
    wxSize GetSize() const override;
    bool ActivateCell(const wxRect &cell, wxDataViewModel *model, const wxDataViewItem &item, unsigned int column,
                      const wxMouseEvent *mouseEvent) override;

private:
    // The icon of the current value at its own size; invalid for switch rows.
    wxBitmap IconBitmap() const;

    wxDataViewCheckIconText value_;
};

class ProductStatusRenderer : public wxDataViewCustomRenderer {
public:
    // view: the control whose DPI converts the sizes.
    explicit ProductStatusRenderer(wxWindow *view);

    bool SetValue(const wxVariant &value) override;
    bool GetValue(wxVariant &value) const override;
    bool Render(wxRect rect, wxDC *dc, int state) override;
    wxSize GetSize() const override;

private:
    wxWindow *view_;
    wxString status_;
};
