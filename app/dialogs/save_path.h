// Paths chosen in save choosers. The GTK chooser hands back the name as
// typed; a name without an extension gets the one of the file type shown in
// the chooser, so "ortho" with "*.tif" chosen becomes "ortho.tif".
#pragma once

#include <string>

class wxFileDialog;
class wxString;

// `path` with ".ext" of the wildcard's type `filterIndex` (pattern "*.ext")
// appended when its file name has no extension; else `path` unchanged. A
// type outside the wildcard or a pattern that is no "*.ext" adds nothing.
std::string WithChosenExtension(const std::string &path, const std::string &wildcard, int filterIndex);
// The accepted chooser's path, UTF-8, completed as above.
std::string ChosenSavePath(const wxFileDialog &chooser);
