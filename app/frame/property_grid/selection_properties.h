// What the property grid shows for the current selection: the "Type" and
// "Count" of the selection and the categories of detail rows of its kind,
// filled from the engine's records. Rows whose record is missing stay empty.
#pragma once

#include <vector>

#include <wx/string.h>

#include "view/selection/scene_selection.h"

typedef struct vexa_t vexa_t;

struct PropertyRow {
    const char *label;  // untranslated; also the row's name
    wxString value;
};

struct PropertyCategory {
    const char *name;  // untranslated
    std::vector<PropertyRow> rows;
};

struct SelectionProperties {
    wxString type;
    wxString count;
    std::vector<PropertyCategory> categories;
};

SelectionProperties DescribeSelection(const SceneSelection &selection, vexa_t *ctx);

// The file-name part of a photo path: the text after its last "/" or "\".
wxString PhotoFileName(const wxString &path);
