// The program's resource folder: the folder of the running executable, which
// holds icons/, welcome/, doc/, datum/ and the catalogues
// (<lang>/LC_MESSAGES/internat.mo). Never the working folder.
#pragma once

#include <wx/string.h>

namespace varelto::app {

// Absolute, without a trailing slash.
wxString ResourceFolder();
// A file below the resource folder ("icons/varelto.png").
wxString ResourceFile(const wxString &relative);
// Points the lookups at another folder (tests); empty goes back to the
// executable's folder.
void SetResourceFolder(const wxString &folder);

}  // namespace varelto::app
