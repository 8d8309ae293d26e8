// User-interface languages. The store and the dialogs speak in the language
// numbers the program has always stored (131 simplified Chinese, 138
// traditional Chinese, 177 English, and the Chinese variants around them);
// the toolkit installed here numbers its languages differently, so every
// crossing goes through the explicit table of language.cpp.
#pragma once

#include <wx/string.h>

namespace varelto::app {

inline constexpr int kLanguageSimplifiedChinese = 131;
inline constexpr int kLanguageTraditionalChinese = 138;
inline constexpr int kLanguageEnglish = 177;

// The toolkit's language (a wxLanguage value) for a stored language number,
// or wxLANGUAGE_UNKNOWN for a number outside the table.
int ToolkitLanguage(int stored);
// The stored number for a toolkit language; languages outside the table
// (neither Chinese nor English) give English's number, which is what they
// normalise to anyway.
int StoredLanguage(int toolkit);
// The system language as a stored number.
int SystemLanguage();

}  // namespace varelto::app

// 131 for the simplified group (130, 131, 134..137), 138 for the traditional
// group (132, 133, 138, 139), 177 for anything else.
int NormalizeLanguage(int code);
// "zh_CN", "zh_TW" or "en" for the normalised code.
wxString LanguageCodeText(int code);
