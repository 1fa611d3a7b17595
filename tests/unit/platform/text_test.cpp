/*
 * Pins down the platform text layer: code page 936 bytes to and from UTF-16 and UTF-8, ASCII-only
 * case folding and comparison that step over double-byte characters, the lead-byte test for a
 * chosen ANSI code page, hex checks, control-byte trimming and line splitting. Each test walks a
 * table of cases under SCOPED_TRACE so that a failure names its row. The lead-byte test changes a
 * process-wide code page and resets it with SetAnsiCodePage(0) before it ends.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/text.h"

using platform::Cp936FromUtf16;
using platform::Utf16FromCp936;
using platform::Utf8FromCp936;
using platform::IsAnsiLeadByte;
using platform::SetAnsiCodePage;

// Each row is checked in both directions, so the conversion must be lossless for these bytes. The
// first "title" row relies on the literal's compiled bytes and the second spells them out, so a
// build whose source encoding differs shows up as a mismatch between the two rows.
TEST(Text, Cp936ToUtf16AndBack)
{
    const struct {
        const char* name;
        std::string bytes;
        std::u16string text;
    } cases[] = {
        {"empty", "", u""},
        {"ascii", "Update.ini", u"Update.ini"},
        // The literal is compiled to GB2312; the expected text is UTF-16.
        {"title", "☆ 自动升级", u"\u2606 \u81EA\u52A8\u5347\u7EA7"},
        {"title bytes", "\xA1\xEE\x20\xD7\xD4\xB6\xAF\xC9\xFD\xBC\xB6", u"\u2606 \u81EA\u52A8\u5347\u7EA7"},
        {"full-width punctuation", "\xA3\xAC\xA3\xA1", u"\uFF0C\uFF01"},
        {"mixed", "a\xB4\xED\xCE\xF3" "b", u"a\u9519\u8BEFb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Utf16FromCp936(c.bytes), c.text);
        EXPECT_EQ(Cp936FromUtf16(c.text), c.bytes);
    }
}

// The form a server that names its files in UTF-8 is asked for; the
// expected bytes are written out, the literals being compiled to GB2312.
TEST(Text, Cp936ToUtf8)
{
    // Unlike the UTF-16 pair, this conversion can fail. The last two rows expect std::nullopt when
    // a lead byte has no valid second byte, whether the string ends after it or a blank follows.
    // The backslash row shows that a second byte below 0x80 belongs to its character and is not
    // taken as a separator.
    const struct {
        const char* name;
        std::string bytes;
        std::optional<std::string> utf8;  // nothing: no text of the code page
    } cases[] = {
        {"empty", "", ""},
        {"ascii kept byte for byte", "Plugins\\Report.dll\x01\x7F", "Plugins\\Report.dll\x01\x7F"},
        {"title", "\xA1\xEE\x20\xD7\xD4\xB6\xAF\xC9\xFD\xBC\xB6",
         "\xE2\x98\x86\x20\xE8\x87\xAA\xE5\x8A\xA8\xE5\x8D\x87\xE7\xBA\xA7"},
        {"path", "\xB2\xE5\xBC\xFE\\\xB1\xA8\xB1\xED.dll", "\xE6\x8F\x92\xE4\xBB\xB6\\\xE6\x8A\xA5\xE8\xA1\xA8.dll"},
        {"full-width punctuation", "\xA3\xAC\xA3\xA1", "\xEF\xBC\x8C\xEF\xBC\x81"},
        {"a GBK character beyond GB2312", "\x81\x40", "\xE4\xB8\x82"},
        {"a second byte that is a backslash", "\xD5\x5C" "a", "\xE8\xAA\xA0" "a"},
        {"a lone lead byte at the end", "a\xD6", std::nullopt},
        {"a lead byte before a blank", "\xD6 a", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing the optionals checks both that a result exists and what its bytes are.
        EXPECT_EQ(Utf8FromCp936(c.bytes), c.utf8);
    }
}

// A character missing from the code page is replaced by '?' rather than failing the whole
// conversion, whereas Utf8FromCp936 reports bad input as std::nullopt.
TEST(Text, CharactersOutsideTheCodePageBecomeQuestionMarks)
{
    EXPECT_EQ(Cp936FromUtf16(u"a\u0E01b"), "a?b");  // a Thai letter
}

// The rows expect only the bytes A-Z and a-z to change, and never the byte after a lead byte.
// After 0x81, the next byte keeps its value even when it is a letter or a backslash, and scanning
// resumes after it. So in "a\x81\x61b" the outer 'a' and 'b' still change case.
TEST(Text, AsciiCaseTouchesOnlyTheAsciiLetters)
{
    const struct {
        std::string text, lower, upper;
    } cases[] = {
        {"", "", ""},
        {"Update.INI", "update.ini", "UPDATE.INI"},
        {"@[`{", "@[`{", "@[`{"},  // the bytes around the letter ranges
        // GB2312 bytes, and Latin-1 letters of other code pages, keep their case.
        {"\xD6\xD0" "a\xC1\xE1Z", "\xD6\xD0" "a\xC1\xE1z", "\xD6\xD0" "A\xC1\xE1Z"},
        {"client.exe \xC9\xFD z", "client.exe \xC9\xFD z", "CLIENT.EXE \xC9\xFD Z"},
        // GBK characters whose second byte is an ASCII letter or a backslash:
        // that byte keeps its value.
        {"\x81\x61", "\x81\x61", "\x81\x61"},
        {"\x81\x41", "\x81\x41", "\x81\x41"},
        {"a\x81\x61" "b", "a\x81\x61" "b", "A\x81\x61" "B"},
        {"\x81\x5C" "a", "\x81\x5C" "a", "\x81\x5C" "A"},
        {"\x81\x81" "a", "\x81\x81" "a", "\x81\x81" "A"},
        {"\xFE\x5A" "Z", "\xFE\x5A" "z", "\xFE\x5A" "Z"},
        {"x\x81", "x\x81", "X\x81"},  // a lead byte at the end stays
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(platform::LowerAscii(c.text), c.lower);
        EXPECT_EQ(platform::UpperAscii(c.text), c.upper);
    }
}

// IsAnsiLeadByte reads the process-wide page that SetAnsiCodePage sets, so each row sets it before
// probing. The listed bytes sit at the edges of each page's lead ranges; for 932, 0x81-0x9F and
// 0xE0-0xFC lead while 0xA0-0xDF between them do not. Pages 1252 and 65001 report no lead byte
// among those listed.
TEST(Text, LeadBytesAreTheChosenCodePages)
{
    const struct {
        unsigned codePage;
        std::vector<unsigned char> lead;
        std::vector<unsigned char> single;
    } cases[] = {
        {936, {0x81, 0xA1, 0xFE}, {0x5C, 0x7F, 0x80, 0xFF}},
        {932, {0x81, 0x9F, 0xE0, 0xFC}, {0x80, 0xA0, 0xA1, 0xDF, 0xFD}},
        {949, {0x81, 0xFE}, {0x80, 0xFF}},
        {950, {0x81, 0xFE}, {0x80, 0xFF}},
        {1252, {}, {0x81, 0xA1, 0xFE}},
        {65001, {}, {0xC3, 0xE4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.codePage);
        SetAnsiCodePage(c.codePage);
        for (const unsigned char b : c.lead) {
            EXPECT_TRUE(IsAnsiLeadByte(b)) << int{b};
        }
        for (const unsigned char b : c.single) {
            EXPECT_FALSE(IsAnsiLeadByte(b)) << int{b};
        }
    }
    // Without this reset, later tests in the same binary would run under the last row's page
    // 65001.
    SetAnsiCodePage(0);
}

// An empty string counts as hex. The single-character rows sit one past each end of '0'-'9',
// 'A'-'F' and 'a'-'f'. A trailing blank, an embedded NUL or a byte above 0x7F each make the text
// fail.
TEST(Text, HexTextIsDigitsAndTheLettersAToFInEitherCase)
{
    const struct {
        std::string text;
        bool hex;
    } cases[] = {
        {"", true},
        {"0123456789abcdefABCDEF", true},
        // The bytes beside each range of digits and letters.
        {"/", false}, {":", false}, {"@", false}, {"G", false}, {"`", false}, {"g", false},
        {"d41d8cd98f00b204e9800998ecf8427e ", false},
        {std::string("a\0", 2), false},
        {"\xC1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(platform::IsHexText(c.text), c.hex);
    }
}

// Every row is checked in both argument orders, so the comparison must be symmetric. Bytes
// differing only by 0x20 match only when both are ASCII letters. The second byte of a double-byte
// character must match exactly, and an embedded NUL is compared like any other byte rather than
// ending the string.
TEST(Text, SameTextAsciiIgnoresOnlyTheCaseOfAsciiLetters)
{
    const struct {
        std::string a, b;
        bool same;
    } cases[] = {
        {"", "", true},
        {"Note.txt", "NOTE.TXT", true},
        {"d41d8cd98f00b204e9800998ecf8427e", "D41D8CD98F00B204E9800998ECF8427E", true},
        {"abc", "abcd", false},
        {"abc", "abd", false},
        {"@", "`", false},  // 0x40 and 0x60 differ by the case bit but are no letters
        {"[", "{", false},
        {"\xC1", "\xE1", false},
        {"\xD6\xD0", "\xD6\xD0", true},
        // The second byte of a double-byte character has no case.
        {"\x81\x61", "\x81\x41", false},
        {"\xC9\x61" "a", "\xC9\x61" "A", true},
        {"\xC9\x61" "a", "\xC9\x41" "A", false},
        {"\xC9\xFD", "\xC9\xFE", false},
        {"a\x81", "A\x81", true},
        {std::string("a\0b", 3), std::string("A\0B", 3), true},
        {std::string("a\0b", 3), "a", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a + " / " + c.b);
        EXPECT_EQ(platform::SameTextAscii(c.a, c.b), c.same);
        EXPECT_EQ(platform::SameTextAscii(c.b, c.a), c.same);
    }
}

// The copying and view forms must agree. Bytes above 0x20, including double-byte ones, stop the
// trim, so inner blanks survive.
TEST(Text, TrimControlRemovesBytesUpTo0x20AtBothEndsOnly)
{
    const struct {
        std::string text, trimmed;
    } cases[] = {
        {"", ""},
        {" \t\r\n", ""},
        {std::string("\0a b\0", 5), "a b"},
        {"\x01x\x01", "x"},
        {"\x7F x \x21", "\x7F x \x21"},  // DEL and "!" are above 0x20
        {"\x20\xD6\xD0\x20", "\xD6\xD0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(platform::TrimControl(c.text), c.trimmed);
        EXPECT_EQ(platform::TrimControlView(c.text), c.trimmed);
    }
    const auto isX = [](char c) { return c == 'x'; };
    // TrimView takes its predicate from the caller, so with isX only the outer runs of 'x' go,
    // while the inner 'x' and every blank stay.
    EXPECT_EQ(platform::TrimView("xx a x b xx", isX), " a x b ");
}

// A CR followed directly by LF ends one line, and any other CR or LF ends a line by itself. So
// "x\n\ry" yields x, an empty line and y, because LF then CR is not a pair. A final terminator
// opens no empty line, and an empty text has no lines.
TEST(Text, LinesEndAtCrLfLoneCrOrLoneLf)
{
    using Lines = std::vector<std::string>;
    const struct {
        const char* name;
        std::string text;
        Lines lines;
    } cases[] = {
        {"empty", "", {}},
        {"no end", "a", {"a"}},
        {"final end starts no line", "a\r\n", {"a"}},
        {"each kind", "a\r\nb\rc\nd", {"a", "b", "c", "d"}},
        {"empty lines kept", "\n\r\n\ra", {"", "", "", "a"}},
        {"CR CR LF: a lone CR then CR LF", "x\r\r\ny", {"x", "", "y"}},
        {"LF CR: two ends", "x\n\ry", {"x", "", "y"}},
        {"lone CRs before a far LF", "a\rb\rc\nd", {"a", "b", "c", "d"}},
        {"other control bytes stay", std::string("a\0\x01\tb", 5), {std::string("a\0\x01\tb", 5)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::SplitLines(c.text), c.lines);
    }
}
