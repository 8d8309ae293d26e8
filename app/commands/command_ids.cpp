/*
 * Draws the save command's identifier from wxWidgets' counter once, at static initialisation.
 */
#include "commands/command_ids.h"

#include <wx/defs.h>
#include <wx/utils.h>

const int ID_SAVE_PROJECT = wxNewId();
