// The property grid of the main window: its theme and its rebuild for the
// current selection.
#include <wx/propgrid/propgrid.h>
#include <wx/propgrid/props.h>

#include "frame/property_grid/selection_properties.h"
#include "frame/vex_frame.h"
#include "shell/palette.h"
#include "shell/vex_app.h"

namespace {

// The translated label also serves as the property's name, so a lookup by name has to use the text
// of the current language. The grid owns the property once it is appended.
wxPGProperty *TextRow(const char *label)
{
    const wxString text = wxGetTranslation(label);
    return new wxStringProperty(text, text, wxEmptyString);
}

}  // namespace

// Only appends and never clears, so a grid that already has rows must be emptied first, as
// RefreshPropertyGrid does.
void VexFrame::InitPropertyGrid()
{
    namespace p = varelto::palette;
    const wxColour background = p::kBackground.colour();
    const wxColour text = p::kText.colour();
    propertyGrid->SetFont(p::ThemeFont());
    propertyGrid->SetVerticalSpacing(3);
    propertyGrid->SetForegroundColour(text);
    propertyGrid->SetBackgroundColour(background);
    propertyGrid->SetEmptySpaceColour(background);
    propertyGrid->SetMarginColour(background);
    propertyGrid->SetLineColour(wxColour(49, 58, 70));
    propertyGrid->SetCaptionBackgroundColour(p::kField.colour());
    propertyGrid->SetCaptionTextColour(text);
    propertyGrid->SetCellBackgroundColour(background);
    propertyGrid->SetCellTextColour(text);
    propertyGrid->SetCellDisabledTextColour(wxColour(128, 139, 155));
    propertyGrid->SetSelectionBackgroundColour(p::kActive.colour());
    propertyGrid->SetSelectionTextColour(text);
    propertyGrid->SetColumnCount(2);
    propertyGrid->SetColumnProportion(0, 2);
    propertyGrid->SetColumnProportion(1, 3);
    propertyGrid->ResetColumnSizes(true);

    propertyGrid->Append(new wxPropertyCategory(_("Selection"), _("Selection")));
    typeRow = propertyGrid->Append(TextRow(wxTRANSLATE("Type")));
    countRow = propertyGrid->Append(TextRow(wxTRANSLATE("Count")));
    // Clearing the grid destroys its properties, so pointers from an earlier selection must not
    // survive here.
    for (wxPGProperty *&row : detailRows) row = nullptr;
}

void VexFrame::RefreshPropertyGrid()
{
    // Clear invalidates typeRow and countRow too; InitPropertyGrid sets them again before they are
    // used below.
    propertyGrid->Clear();
    InitPropertyGrid();

    const SelectionProperties shown = DescribeSelection(sceneSelection, g_context);
    size_t slot = 0;
    for (const PropertyCategory &category : shown.categories) {
        const wxString name = wxGetTranslation(category.name);
        propertyGrid->Append(new wxPropertyCategory(name, name));
        for (const PropertyRow &row : category.rows) {
            wxPGProperty *property = propertyGrid->Append(TextRow(row.label));
            property->SetValue(wxVariant(row.value));
            // Slots run on across categories: for a line, ID is 0, PointCount 1 and Length 2. Rows
            // beyond the array are still shown, just not remembered.
            if (slot < std::size(detailRows)) detailRows[slot++] = property;
        }
    }
    typeRow->SetValue(wxVariant(shown.type));
    countRow->SetValue(wxVariant(shown.count));
    // Repeated now that the detail rows are in.
    propertyGrid->ResetColumnSizes(true);
}
