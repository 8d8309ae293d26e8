/*
 * Reserves a set of window ids on the first call and returns that same read-only set on later
 * ones.
 */
#include "shell/control_ids.h"

#include <wx/window.h>

namespace varelto::app {

const ShellControlIds &ShellIds()
{
    static const ShellControlIds ids = [] {
        ShellControlIds s{};
        // A field left out of this list would keep the 0 from the initialiser above.
        for (wxWindowID *id : {&s.aboutCaption, &s.aboutContent, &s.aboutPicture, &s.aboutVersion, &s.aboutLine,
                               &s.helpWebView, &s.languageCaption, &s.languageContent, &s.languageBox,
                               &s.languageRadio[0], &s.languageRadio[1], &s.languageRadio[2], &s.languageText[0],
                               &s.languageText[1], &s.languageText[2], &s.languageLine})
            *id = wxWindow::NewControlId();
        return s;
    }();
    return ids;
}

}  // namespace varelto::app
