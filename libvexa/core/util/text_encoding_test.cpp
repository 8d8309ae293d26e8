/*
 * Runs the text helpers through known pairs: hex digits, UTF-8 against wide and ANSI text, the
 * strict charset converter, and the locale-bound m2w and w2m. The conversions that return a
 * pointer hand the caller a new C block, which the tests keep in Owned until scope end. Two
 * outside settings matter: the environment's locale decides whether the ANSI checks run, and the C
 * library's current locale, which the last test switches and then restores, decides what m2w
 * accepts.
 */
#include "vexa/util.h"

#include "text_encoding.h"

#include <clocale>
#include <langinfo.h>
#include <locale.h>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

// The converted strings are C blocks, so unique_ptr has to release them with free; its default
// delete would not match the allocation.
struct Freed {
    void operator()(void *p) const { std::free(p); }
};
template <typename T> using Owned = std::unique_ptr<T, Freed>;

// "ANSI" is UTF-8 when the environment's locale is UTF-8 or plain C/POSIX.
bool ansi_is_utf8()
{
    // The empty name reads the locale from the environment into a separate object, so the
    // process's current locale does not change.
    locale_t loc = newlocale(LC_CTYPE_MASK, "", locale_t(0));
    if (!loc) return true;
    // The codeset name belongs to the locale object, so it is copied before freelocale.
    const std::string cs = nl_langinfo_l(CODESET, loc);
    freelocale(loc);
    // The second name is what glibc calls plain ASCII, the codeset of the C/POSIX locale.
    return cs == "UTF-8" || cs == "ANSI_X3.4-1968";
}

TEST(HexCodec, Char2Hex)
{
    struct Case {
        unsigned char byte;
        const char *digits;
    } cases[] = {{0xAB, "AB"}, {0x05, "05"}, {0x00, "00"}, {0xFF, "FF"}, {0x9C, "9C"}};
    for (const auto &c : cases) {
        char out[3] = {'x', 'x', 'x'};
        EXPECT_EQ(Char2Hex(c.byte, out), c.digits[0]);
        EXPECT_EQ(std::string(out, 2), c.digits);
        EXPECT_EQ(out[2], 'x') << "no terminator is written";
    }
}

TEST(HexCodec, Hex2Char)
{
    // The value is expected both as the return and in the out byte. Lowercase is not a digit here,
    // so "4f" ends after the 4; "ABC" uses its first two digits only, and "G1" stops at once with
    // 0.
    struct Case {
        const char *in;
        unsigned char value;
    } cases[] = {{"4F", 0x4F}, {"4f", 4}, {"G1", 0}, {"00", 0}, {"FF", 0xFF}, {"7", 7}, {"", 0}, {"ABC", 0xAB}};
    for (const auto &c : cases) {
        // The preset differs from every expected value, so an expected 0 also proves that the byte
        // was written.
        unsigned char out = 0x55;
        EXPECT_EQ(Hex2Char(c.in, &out), c.value) << c.in;
        EXPECT_EQ(out, c.value) << c.in;
    }
    for (int b = 0; b < 256; ++b) {  // round trip
        // There is no terminator behind the two digits, so Hex2Char must not read past the second
        // one.
        char hex[2];
        Char2Hex(static_cast<unsigned char>(b), hex);
        unsigned char back = 0;
        EXPECT_EQ(Hex2Char(hex, &back), b);
    }
}

TEST(TextEncoding, Utf8AndWideRoundTrip)
{
    // Latin, Greek, CJK and a character outside the basic plane.
    const char *utf8 = "Vermessung \xC3\xBC\xCE\xB1 \xE6\xB8\xAC\xE9\x87\x8F \xF0\x9F\x93\xB7";
    const wchar_t expected[] = L"Vermessung \u00FC\u03B1 \u6E2C\u91CF \U0001F4F7";
    Owned<wchar_t> w(UTF8ToUnicode(utf8));
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(std::wstring(w.get()), expected);
    Owned<char> back(UnicodeToUTF8(w.get()));
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(back.get(), utf8);

    // The skip ends the test here, after the checks that do not depend on the locale.
    if (!ansi_is_utf8()) GTEST_SKIP() << "the environment's locale is not UTF-8";
    // With a UTF-8 locale, ANSI is UTF-8: the in-place pair keeps the text.
    char buf[64];
    // The text is 27 bytes plus the terminator, well inside the 64 bytes that the in-place pair
    // works on.
    std::strcpy(buf, utf8);
    ANSIToUTF8(buf);
    EXPECT_STREQ(buf, utf8);
    UTF8ToANSI(buf);
    EXPECT_STREQ(buf, utf8);
    Owned<wchar_t> wa(ANSIToUnicode(utf8));
    ASSERT_NE(wa, nullptr);
    EXPECT_EQ(std::wstring(wa.get()), expected);
    Owned<char> a(UnicodeToANSI(wa.get()));
    EXPECT_STREQ(a.get(), utf8);
}

TEST(TextEncoding, IllFormedInputAndEdgeCases)
{
    // Each longest start of a valid sequence becomes one U+FFFD. E6 B8 could have gone on, so the
    // two bytes give one mark; C0 can never start a sequence and ED may not be followed by A0, so
    // there each byte gives its own. The literal before "b" is split because b would otherwise be
    // read as a further hex digit of the escape.
    struct Case {
        const char *utf8;
        std::wstring wide;
    } cases[] = {
        {"", L""},
        {"a\xFF" "b", L"a\uFFFD" L"b"},              // byte that never starts a sequence
        {"\xC3", L"\uFFFD"},                        // truncated at the end
        {"\xE6\xB8" "x", L"\uFFFD" L"x"},             // truncated sequence, next byte kept
        {"\xC0\xAF", L"\uFFFD\uFFFD"},              // overlong form
        {"\xED\xA0\x80", L"\uFFFD\uFFFD\uFFFD"},    // encoded surrogate
        {"\xF4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
    };
    for (const auto &c : cases) {
        Owned<wchar_t> w(UTF8ToUnicode(c.utf8));
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(std::wstring(w.get()), c.wide) << c.utf8;
    }

    // Towards wide text a null input gives null; towards bytes, as the loop below shows, null is
    // treated like an empty string.
    EXPECT_EQ(UTF8ToUnicode(nullptr), nullptr);
    EXPECT_EQ(ANSIToUnicode(nullptr), nullptr);
    for (const wchar_t *w : {static_cast<const wchar_t *>(L""), static_cast<const wchar_t *>(nullptr)}) {
        Owned<char> s(UnicodeToUTF8(w));  // an empty new string, never NULL
        ASSERT_NE(s, nullptr);
        EXPECT_STREQ(s.get(), "");
        Owned<char> a(UnicodeToANSI(w));
        ASSERT_NE(a, nullptr);
        EXPECT_STREQ(a.get(), "");
    }
    // A lone surrogate and a value above U+10FFFF each become U+FFFD, which is EF BF BD in UTF-8,
    // while the x between them survives.
    const wchar_t invalid[] = {static_cast<wchar_t>(0xD800), L'x', static_cast<wchar_t>(0x110000), 0};
    Owned<char> s(UnicodeToUTF8(invalid));
    EXPECT_STREQ(s.get(), "\xEF\xBF\xBDx\xEF\xBF\xBD");
}

// The route for locales with another character set.
TEST(TextEncoding, CharsetConversionIsStrict)
{
    // E4 and B0 are single Latin-1 bytes that grow to two bytes each in UTF-8. The size passed
    // leaves out the terminator.
    const char latin1[] = "Gel\xE4nde \xB0";
    auto utf8 = varelto::convert_charset("UTF-8", "ISO-8859-1", latin1, sizeof latin1 - 1);
    ASSERT_TRUE(utf8);
    EXPECT_EQ(*utf8, "Gel\xC3\xA4nde \xC2\xB0");
    auto back = varelto::convert_charset("ISO-8859-1", "UTF-8", utf8->data(), utf8->size());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, latin1);
    const std::string cjk = "\xE6\xB8\xAC";  // not in Latin-1: no silent substitution
    EXPECT_FALSE(varelto::convert_charset("ISO-8859-1", "UTF-8", cjk.data(), cjk.size()));
    // Equal source and target sets still check the text, so a bad byte is refused and not just
    // copied.
    EXPECT_FALSE(varelto::convert_charset("UTF-8", "UTF-8", "\xFF", 1));
    EXPECT_FALSE(varelto::convert_charset("NO-SUCH-CHARSET", "UTF-8", "a", 1));
    const std::string big(100000, 'x');  // output buffer growth
    // The result is counted in bytes: with a 4-byte wchar_t, 100000 characters become 400000
    // bytes.
    auto wide = varelto::convert_charset("WCHAR_T", "UTF-8", big.data(), big.size());
    ASSERT_TRUE(wide);
    EXPECT_EQ(wide->size(), big.size() * sizeof(wchar_t));
    // Empty input succeeds with an empty string, which callers can tell apart from the empty
    // optional of a failure.
    auto empty = varelto::convert_charset("UTF-8", "ISO-8859-1", "", 0);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

// m2w and w2m follow the C library's current locale.
TEST(TextEncoding, LocaleMultibyte)
{
    // A later setlocale call may overwrite the returned name, so it is copied.
    const std::string saved = std::setlocale(LC_CTYPE, nullptr);
    ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    Owned<wchar_t> w(m2w("Gel\xC3\xA4nde"));
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(std::wstring(w.get()), L"Gel\u00E4nde");
    Owned<char> m(w2m(w.get()));
    EXPECT_STREQ(m.get(), "Gel\xC3\xA4nde");
    EXPECT_EQ(m2w(""), nullptr);  // converts to no characters
    EXPECT_EQ(w2m(L""), nullptr);
    EXPECT_EQ(m2w(nullptr), nullptr);
    EXPECT_EQ(m2w("\xFF"), nullptr);  // not convertible in this locale

    std::setlocale(LC_CTYPE, "C");
    EXPECT_EQ(m2w("Gel\xC3\xA4nde"), nullptr);
    Owned<wchar_t> ascii(m2w("abc"));
    EXPECT_EQ(std::wstring(ascii.get()), L"abc");
    // The locale is process-wide; left at "C" it would change the results of tests that run later.
    std::setlocale(LC_CTYPE, saved.c_str());
}

}  // namespace
