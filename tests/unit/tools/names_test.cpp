/*
 * Checks the publishing tool's naming rules: which file names NameProblem refuses, how exclude
 * patterns match relative paths, TNameCodec's exact encoding into a named code page, SizeText's
 * units, MarketCodeProblem's limits and the exact text that FormatUpdateList writes. Refusal is
 * judged only by whether the returned problem text is empty.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "tools_fixture.h"
#include "uListPlaces.h"
#include "uListRecords.h"
#include "uListWriter.h"
#include "uNameCodec.h"
#include "uReleaseScan.h"

namespace {

// Refused are device names such as CON, NUL, COM1, LPT9, CONIN$ and CONOUT$ in any case, even with
// extensions, though COM0, COM10, CONIN and names merely beginning with one pass. Also refused are
// the characters Windows forbids, control bytes, a leading or trailing blank, a trailing dot, '%'
// and '#'.
TEST(NameProblem, RefusesWhatWindowsOrTheListCannotCarry)
{
    const struct {
        std::string Name;
        bool Refused;
    } cases[] = {
        {"Main.exe", false},      {"read me.txt", false},     {"a.b.c", false},       {".hidden", false},
        {"Con.txt.bak", true},    {"con", true},              {"NUL.txt", true},      {"com1", true},
        {"LPT9.log", true},       {"com0", false},            {"console.txt", false}, {"COM10", false},
        {"a:b", true},            {"a\\b", true},             {"a*b", true},          {"a?b", true},
        {"a|b", true},            {"a\"b", true},             {"<a>", true},          {"tab\there", true},
        {"sep\x01here", true},    {"line\nbreak", true},      {"trailing.", true},    {"trailing ", true},
        {" leading", true},       {Utf8(u8"说明.txt"), false}, {"100%.txt", true},     {"a#b", true},
        {"a+b (1) [x] {y} ~$z;", false}, {"CONIN$", true},      {"conout$.txt", true},  {"CONIN", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(!NameProblem(c.Name).empty(), c.Refused) << NameProblem(c.Name);
    }
}

// A pattern without '/' matches the last name at any depth, and a pattern with one matches the
// whole path. '*' and '?' stay inside one name, '**' crosses separators and can backtrack, and '?'
// takes one UTF-8 character. A leading "./" or "/", a trailing '/' and backslashes are normalised,
// and an empty pattern matches nothing.
TEST(MatchesExclude, PatternsByNameOrByPath)
{
    const struct {
        std::string Pattern;
        std::string Rel;
        bool Matches;
    } cases[] = {
        {"*.pdb", "Main.pdb", true},
        {"*.pdb", "sub/deep/Main.PDB", true},  // a name pattern applies at any depth, in either case
        {"*.pdb", "Main.pdb.txt", false},
        {"Logs", "Logs", true},
        {"Logs", "a/Logs", true},
        {"Logs", "Logs.txt", false},
        {"Logs/", "Logs", true},
        {"sub/*.dll", "sub/a.dll", true},
        {"sub/*.dll", "sub/x/a.dll", false},  // "*" stays within one name
        {"sub/**.dll", "sub/x/a.dll", true},
        {"**/a*/c", "a/ab/x/ab/c", true},   // "**" gives back what the later "*" cannot take
        {"**/a*/c", "a/ab/x/ab/d", false},
        {"./sub/a.dll", "sub/a.dll", true},
        {"/sub/a.dll", "sub/a.dll", true},
        {"sub\\a.dll", "sub/a.dll", true},
        {"?.txt", "a.txt", true},
        {"?.txt", "ab.txt", false},
        {"a?b", "a/b", false},
        {"", "a", false},
        {"*", "anything", true},
        {"?.txt", Utf8(u8"说.txt"), true},  // "?" is one character, not one byte
        {"??.txt", Utf8(u8"说.txt"), false},
        {"*?", Utf8(u8"说"), true},
        {Utf8(u8"说明*"), Utf8(u8"说明.txt"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Pattern + " ~ " + c.Rel);
        const std::string& rel = c.Rel;
        // rfind returns npos when there is no '/', and npos + 1 wraps to 0, so the whole path
        // becomes the name.
        const std::string name = rel.substr(rel.rfind('/') + 1);
        EXPECT_EQ(MatchesExclude(c.Pattern, rel, name), c.Matches);
    }
}

// Encode returns nothing rather than a substitute whenever a character lacks an exact mapping or
// the UTF-8 is cut off. Every encoded result must decode back to the same UTF-8, and Decode
// returns nothing for bytes it cannot read.
TEST(NameCodec, EncodesExactlyOrNotAtAll)
{
    const TNameCodec gb2312("GB2312");
    const struct {
        std::string Utf8;
        const char* Bytes;  // nullptr: cannot be encoded
    } cases[] = {
        {"Main.exe", "Main.exe"},
        {Utf8(u8"说明.txt"), "\xCB\xB5\xC3\xF7.txt"},
        {Utf8(u8"升级"), "\xC9\xFD\xBC\xB6"},
        {Utf8(u8"한국어.txt"), nullptr},  // Hangul syllables are not in GB2312
        {Utf8(u8"😀"), nullptr},
        {Utf8(u8"\u00A0"), nullptr},       // no best-fit blank
        {"\xC3", nullptr},                 // a cut UTF-8 sequence
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Utf8);
        const std::optional<std::string> bytes = gb2312.Encode(c.Utf8);
        ASSERT_EQ(bytes.has_value(), c.Bytes != nullptr);
        if (bytes) {
            EXPECT_EQ(*bytes, c.Bytes);
            EXPECT_EQ(gb2312.Decode(*bytes), c.Utf8);
        }
    }
    EXPECT_EQ(gb2312.Decode("\xFF\xFF"), std::nullopt);
}

// Code pages are named like CP1252 or GBK. An empty, unknown or unsupported name throws
// invalid_argument at construction.
TEST(NameCodec, OtherCodePagesAndUnknownNames)
{
    EXPECT_EQ(TNameCodec("CP1252").Encode(Utf8(u8"café.txt")), std::optional<std::string>("caf\xE9.txt"));
    EXPECT_EQ(TNameCodec("CP1252").Encode(Utf8(u8"说明")), std::nullopt);
    EXPECT_EQ(TNameCodec("GBK").Encode(Utf8(u8"说明")), std::optional<std::string>("\xCB\xB5\xC3\xF7"));
    for (const char* name : {"", "no-such-encoding", "CP99999"}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(TNameCodec{name}, std::invalid_argument);
    }
}

// Below 1024 the byte count is exact. Above it, the value is scaled by 1024 and shown with one
// decimal below 100, with none from 100 up. 102348 bytes is 99.9496 KB, shown as 99.9, while
// 102349 is 99.9502 and rounds to 100. 1048575 stays 1024 KB rather than becoming MB.
TEST(SizeText, ReadableUnits)
{
    const struct {
        std::uint64_t Bytes;
        const char* Text;
    } cases[] = {
        {0, "0 B"},          {1, "1 B"},          {1023, "1023 B"},     {1024, "1.0 KB"},
        {1536, "1.5 KB"},    {102348, "99.9 KB"}, {102349, "100 KB"}, {102400, "100 KB"},   {1048575, "1024 KB"},
        {1048576, "1.0 MB"}, {std::uint64_t{5} << 30, "5.0 GB"}, {(std::uint64_t{3} << 40) / 2, "1.5 TB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Bytes);
        EXPECT_EQ(SizeText(c.Bytes), c.Text);
    }
}

// A code must be nonempty, at most 64 characters long and not start with '.'. Slashes,
// backslashes, blanks, colons and '%' are refused, while '_', '-' and an inner '.' pass.
TEST(MarketCode, NamesAFileAndAUrl)
{
    const struct {
        std::string Code;
        bool Refused;
    } cases[] = {{"360", false}, {"baidu_2", false}, {"a-b.c", false}, {"", true},  {".hidden", true},
                 {"a/b", true},  {"a\\b", true},     {"a b", true},     {"a:b", true}, {"a%20", true},
                 {std::string(64, 'x'), false},      {std::string(65, 'x'), true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Code);
        EXPECT_EQ(!MarketCodeProblem(c.Code).empty(), c.Refused);
    }
}

// Records are numbered from 1 under [DownFiles], after a [System] section giving UpdateKind, with
// their fields joined by 0x01. A byte count forces an empty sixth field to be written before it,
// and a count given as 0 still appears. A record without a count ends after its last set field.
TEST(UpdateListText, FieldsJoinedByOneAndLinesEndingCrLf)
{
    const std::vector<TFileRcd> records = {{"Main.exe", "Main.exe", "1.0 KB", "1.2.0.5", "0123456789ABCDEF0123456789ABCDEF"},
                                           {"a.dll", "sub\\a.dll", "0 B", "", "D41D8CD98F00B204E9800998ECF8427E"},
                                           // An unsigned list's byte count keeps the SHA-256's place empty.
                                           {"b.dll", "b.dll", "1.5 KB", "", "0123", "", 1536},
                                           {"c.dll", "c.dll", "0 B", "", "4567", "89AB", 0},
                                           {"d.dll", "d.dll", "1 B", "", "CDEF", "0123"}};
    EXPECT_EQ(FormatUpdateList(2, records),
              "[System]\r\nUpdateKind=2\r\n\r\n[DownFiles]\r\n"
              "1=Main.exe\x01Main.exe\x01" "1.0 KB\x01" "1.2.0.5\x01" "0123456789ABCDEF0123456789ABCDEF\r\n"
              "2=a.dll\x01sub\\a.dll\x01" "0 B\x01\x01" "D41D8CD98F00B204E9800998ECF8427E\r\n"
              "3=b.dll\x01" "b.dll\x01" "1.5 KB\x01\x01" "0123\x01\x01" "1536\r\n"
              "4=c.dll\x01" "c.dll\x01" "0 B\x01\x01" "4567\x01" "89AB\x01" "0\r\n"
              "5=d.dll\x01" "d.dll\x01" "1 B\x01\x01" "CDEF\x01" "0123\r\n");
}

}  // namespace
