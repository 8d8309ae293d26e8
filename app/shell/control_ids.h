// Control identifiers of the shell's dialogs, taken once from the toolkit's
// identifier counter at the first use.
#pragma once

#include <wx/defs.h>

namespace varelto::app {

struct ShellControlIds {
    wxWindowID aboutCaption, aboutContent, aboutPicture, aboutVersion, aboutLine;
    wxWindowID helpWebView;
    wxWindowID languageCaption, languageContent, languageBox, languageRadio[3], languageText[3], languageLine;
};

const ShellControlIds &ShellIds();

}  // namespace varelto::app
