// Which ribbon commands this version offers, and the help text a ribbon
// button shows.
#pragma once

#include <wx/string.h>

#include "frame/ribbon/ribbon_table.h"

// False for commands whose dialog or processing stage comes in a later
// version: their buttons stay in the ribbon, disabled.
bool RibbonCommandAvailable(RibbonCommand command);

// The button's translated help text, with a note when it is not available.
wxString RibbonCommandHelp(const RibbonButtonSpec &button);
