// Which ribbon commands this version offers, and the help text a ribbon
// button shows.
#pragma once

#include <wx/string.h>

#include "frame/ribbon/ribbon_table.h"

// What a ribbon command needs before its button is enabled.
enum class CommandNeeds {
    kLaterVersion,  // its dialog or processing stage comes in a later version
    kNothing,       // always enabled
    kNoJob,         // no job running (it would close the project or start one)
    kProject,       // an open project
    kProjectNoJob,  // an open project and no job running (it starts a job or changes the project)
};
CommandNeeds RibbonCommandNeeds(RibbonCommand command);

// False for commands whose dialog or processing stage comes in a later
// version: their buttons stay in the ribbon, disabled.
bool RibbonCommandAvailable(RibbonCommand command);

// What the ribbon's buttons follow: whether a project is open and whether a
// job holds the engine context.
struct RibbonState {
    bool projectOpen = false;
    bool jobRunning = false;
    bool operator==(const RibbonState &) const = default;
};
// The main window's state now (no project without an engine context).
RibbonState CurrentRibbonState();

// Why the command's button is greyed in that state; empty when it is enabled.
wxString RibbonCommandRefusal(RibbonCommand command, const RibbonState &state);

// The button's translated help text, with the reason when the button is
// greyed in that state (by default only a command of a later version is).
wxString RibbonCommandHelp(const RibbonButtonSpec &button, const RibbonState &state = {true, false});
