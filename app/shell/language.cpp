#include "shell/language.h"

#include <wx/intl.h>

namespace varelto::app {
namespace {

struct LanguagePair {
    int stored;
    int toolkit;
};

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
    return kLanguageEnglish;
}

int SystemLanguage() { return StoredLanguage(wxLocale::GetSystemLanguage()); }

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
