// Text conversions between the locale's character set ("ANSI"), UTF-8 and
// wide text (wchar_t, UTF-32 here), plus a two-digit hexadecimal byte codec.
//
// "ANSI" is the character set of the user's locale as the environment names
// it (LC_ALL, LC_CTYPE, LANG). On our systems that is UTF-8, and then the
// ANSI <-> UTF-8 conversions leave the bytes as they are. A bare "C"/POSIX
// environment (services, containers) is treated as UTF-8 too: paths and
// names on Linux are UTF-8 in practice, and treating them as ASCII would
// throw away every non-ASCII name. Other character sets go through iconv.
//
// Ill-formed UTF-8 and invalid code points become U+FFFD, as the platform
// conversions the engine's callers were written against do.

#include "vexa/util.h"

#include "text_encoding.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <optional>
#include <string>
#include <strings.h>

namespace varelto {

std::optional<std::string> convert_charset(const char *to, const char *from, const char *in, size_t in_bytes)
{
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string out(in_bytes * 4 + 16, '\0');
    char *src = const_cast<char *>(in);
    size_t src_left = in_bytes;
    size_t done = 0;
    bool ok = true;
    bool flushing = false;  // after the input: write any closing shift sequence
    for (;;) {
        char *dst = out.data() + done;
        size_t dst_left = out.size() - done;
        const size_t rc = flushing ? iconv(cd, nullptr, nullptr, &dst, &dst_left)
                                   : iconv(cd, &src, &src_left, &dst, &dst_left);
        done = out.size() - dst_left;
        if (rc != static_cast<size_t>(-1)) {
            if (flushing) break;
            flushing = true;
            continue;
        }
        if (errno != E2BIG) {  // EILSEQ, or EINVAL for a sequence cut at the end
            ok = false;
            break;
        }
        out.resize(out.size() * 2);
    }
    iconv_close(cd);
    if (!ok) return std::nullopt;
    out.resize(done);
    return out;
}

size_t copy_utf8_cut(char *field, size_t size, std::string_view text)
{
    size_t n = text.size();
    if (n >= size) {
        n = size - 1;
        // Back off continuation bytes so that no character is cut in half.
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    }
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
    return n;
}

}  // namespace varelto

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The locale's character set, or nullptr when it is UTF-8.
const char *ansi_charset()
{
    static const std::string charset = [] {
        std::string cs;
        if (locale_t loc = newlocale(LC_CTYPE_MASK, "", locale_t(0))) {
            if (const char *name = nl_langinfo_l(CODESET, loc)) cs = name;
            freelocale(loc);
        }
        if (cs.empty() || strcasecmp(cs.c_str(), "ANSI_X3.4-1968") == 0 || strcasecmp(cs.c_str(), "UTF-8") == 0 ||
            strcasecmp(cs.c_str(), "UTF8") == 0)
            return std::string();
        return cs;
    }();
    return charset.empty() ? nullptr : charset.c_str();
}

std::wstring decode_utf8(const char *text)
{
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    std::wstring out;
    out.reserve(std::strlen(text));
    while (*s) {
        const unsigned char b = *s;
        if (b < 0x80) {
            out.push_back(static_cast<wchar_t>(b));
            ++s;
            continue;
        }
        int need = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        char32_t cp = 0;
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            cp = b & 0x0F;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;  // no surrogates
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            cp = b & 0x07;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
        }
        ++s;
        if (need == 0) {
            out.push_back(static_cast<wchar_t>(kReplacement));
            continue;
        }
        bool ok = true;
        for (int i = 0; i < need; ++i, lo = 0x80, hi = 0xBF) {
            if (*s < lo || *s > hi) {  // also stops at the terminator
                ok = false;
                break;
            }
            cp = (cp << 6) | (*s & 0x3F);
            ++s;
        }
        // A broken sequence becomes one U+FFFD; the byte that broke it starts anew.
        out.push_back(static_cast<wchar_t>(ok ? cp : kReplacement));
    }
    return out;
}

std::string encode_utf8(const wchar_t *text)
{
    std::string out;
    for (; *text; ++text) {
        char32_t cp = static_cast<char32_t>(*text);
        if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacement;
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

wchar_t *new_wide(const std::wstring &w)
{
    auto *out = static_cast<wchar_t *>(std::calloc(w.size() + 1, sizeof(wchar_t)));
    if (out) std::wmemcpy(out, w.data(), w.size());
    return out;
}

char *new_narrow(const std::string &s)
{
    auto *out = static_cast<char *>(std::calloc(s.size() + 2, 1));  // terminator plus one spare byte
    if (out) std::memcpy(out, s.data(), s.size());
    return out;
}

std::optional<std::wstring> ansi_to_wide(const char *text)
{
    const char *cs = ansi_charset();
    if (!cs) return decode_utf8(text);
    auto bytes = varelto::convert_charset("WCHAR_T", cs, text, std::strlen(text));
    if (!bytes) return std::nullopt;
    std::wstring w(bytes->size() / sizeof(wchar_t), L'\0');
    std::memcpy(w.data(), bytes->data(), w.size() * sizeof(wchar_t));
    return w;
}

std::optional<std::string> wide_to_ansi(const wchar_t *text)
{
    const char *cs = ansi_charset();
    if (!cs) return encode_utf8(text);
    return varelto::convert_charset(cs, "WCHAR_T", reinterpret_cast<const char *>(text), std::wcslen(text) * sizeof(wchar_t));
}

}  // namespace

extern "C" {

char Char2Hex(unsigned char byte, char *out)
{
    static const char digits[] = "0123456789ABCDEF";
    const char high = digits[byte >> 4];
    if (out) {
        out[0] = high;
        out[1] = digits[byte & 0x0F];
    }
    return high;
}

unsigned char Hex2Char(const char *in, unsigned char *out)
{
    unsigned char value = 0;
    if (out) *out = 0;
    for (int i = 0; in && i < 2; ++i) {
        const char c = in[i];
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            break;
        value = static_cast<unsigned char>((value << 4) + digit);
        if (out) *out = value;
    }
    return value;
}

wchar_t *UTF8ToUnicode(const char *text)
{
    if (!text) return nullptr;
    return new_wide(decode_utf8(text));
}

wchar_t *ANSIToUnicode(const char *text)
{
    if (!text) return nullptr;
    auto w = ansi_to_wide(text);
    return w ? new_wide(*w) : nullptr;
}

char *UnicodeToUTF8(const wchar_t *text)
{
    return new_narrow(text ? encode_utf8(text) : std::string());
}

char *UnicodeToANSI(const wchar_t *text)
{
    if (!text) return new_narrow(std::string());
    auto s = wide_to_ansi(text);
    return new_narrow(s ? *s : std::string());
}

void ANSIToUTF8(char *text)
{
    if (!text || !ansi_charset()) return;  // UTF-8 already
    auto w = ansi_to_wide(text);
    if (!w) {
        text[0] = '\0';
        return;
    }
    // The caller's buffer holds the longer UTF-8 form.
    const std::string s = encode_utf8(w->c_str());
    std::memcpy(text, s.c_str(), s.size() + 1);
}

void UTF8ToANSI(char *text)
{
    if (!text || !ansi_charset()) return;  // UTF-8 already
    const std::wstring w = decode_utf8(text);
    auto s = wide_to_ansi(w.c_str());
    // The size of the caller's buffer is unknown: a result longer than the
    // text it replaces would overflow it, so it counts as a failure.
    if (!s || s->size() > std::strlen(text)) {
        text[0] = '\0';
        return;
    }
    std::memcpy(text, s->c_str(), s->size() + 1);
}

wchar_t *m2w(const char *text)
{
    if (!text) return nullptr;
    const size_t n = std::mbstowcs(nullptr, text, 0);
    if (n == 0 || n == static_cast<size_t>(-1)) return nullptr;
    auto *out = static_cast<wchar_t *>(std::calloc(n + 1, sizeof(wchar_t)));
    if (!out) return nullptr;
    std::mbstowcs(out, text, n + 1);
    return out;
}

char *w2m(const wchar_t *text)
{
    if (!text) return nullptr;
    const size_t n = std::wcstombs(nullptr, text, 0);
    if (n == 0 || n == static_cast<size_t>(-1)) return nullptr;
    auto *out = static_cast<char *>(std::calloc(n + 1, 1));
    if (!out) return nullptr;
    std::wcstombs(out, text, n + 1);
    return out;
}

}  // extern "C"
