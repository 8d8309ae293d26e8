/*
 * Translates between stored language numbers and the toolkit's through one table, searched in
 * either direction. The system language passes through it to become a stored number; normalising
 * then folds the variants into three languages, which the code text builds on.
 */
#include "shell/language.h"

#include <cstdlib>

#include <wx/intl.h>

namespace varelto::app {
namespace {

struct LanguagePair {
    int stored;
    int toolkit;
};

// Has to list every number that NormalizeLanguage groups as Chinese, or that number would have no
// toolkit language.
constexpr LanguagePair kLanguages[] = {
    {130, wxLANGUAGE_CHINESE},
    {131, wxLANGUAGE_CHINESE_CHINA},
    {132, wxLANGUAGE_CHINESE_HONGKONG},
    {133, wxLANGUAGE_CHINESE_MACAU},
    {134, wxLANGUAGE_CHINESE_SIMPLIFIED_EXPLICIT},
    {135, wxLANGUAGE_CHINESE_SIMPLIFIED_HONGKONG},
    {136, wxLANGUAGE_CHINESE_SIMPLIFIED_MACAO},
    {137, wxLANGUAGE_CHINESE_SINGAPORE},
    {138, wxLANGUAGE_CHINESE_TAIWAN},
    {139, wxLANGUAGE_CHINESE_TRADITIONAL_EXPLICIT},
    {177, wxLANGUAGE_ENGLISH},
};

}  // namespace

int ToolkitLanguage(int stored)
{
    for (const LanguagePair &p : kLanguages)
        if (p.stored == stored) return p.toolkit;
    return wxLANGUAGE_UNKNOWN;
}

int StoredLanguage(int toolkit)
{
    for (const LanguagePair &p : kLanguages)
        if (p.toolkit == toolkit) return p.stored;
    // Also the answer for wxLANGUAGE_UNKNOWN.
    return kLanguageEnglish;
}

int SystemLanguage()
{
    int language = wxLocale::GetSystemLanguage();
    if (language == wxLANGUAGE_UNKNOWN || language == wxLANGUAGE_DEFAULT) {
        // The toolkit knows only languages whose locale is installed; the
        // user's choice is in the environment all the same.
        for (const char *name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
            const char *value = std::getenv(name);
            if (!value || !*value) continue;
            // Cuts the encoding and modifier: "zh_TW.UTF-8" becomes "zh_TW".
            wxString tag = wxString::FromUTF8(value).BeforeFirst('.').BeforeFirst('@');
            if (const wxLanguageInfo *info = wxLocale::FindLanguageInfo(tag)) language = info->Language;
            // The first variable that is not empty decides, even if its tag is unknown; the result
            // is then English.
            break;
        }
    }
    // Not normalised: a variant such as 139 can come back.
    return StoredLanguage(language);
}

}  // namespace varelto::app

int NormalizeLanguage(int code)
{
    switch (code) {
    case 130: case 131: case 134: case 135: case 136: case 137:
        return varelto::app::kLanguageSimplifiedChinese;
    case 132: case 133: case 138: case 139:
        return varelto::app::kLanguageTraditionalChinese;
    default:
        return varelto::app::kLanguageEnglish;
    }
}

wxString LanguageCodeText(int code)
{
    switch (NormalizeLanguage(code)) {
    case varelto::app::kLanguageSimplifiedChinese: return "zh_CN";
    case varelto::app::kLanguageTraditionalChinese: return "zh_TW";
    default: return "en";
    }
}
