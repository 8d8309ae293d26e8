// Identifiers of the main window's commands that no ribbon button carries,
// taken once from the toolkit's identifier counter.
#pragma once

// Save the open project (Ctrl+S).
extern const int ID_SAVE_PROJECT;
