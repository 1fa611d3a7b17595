// The update list: entries, paths, the update kind and the "DownFiles" section.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include "platform/ini.h"
#include "uFileRcd.h"
#include "uShare.h"
#include "uWorkDirs.h"

using platform::IniFile;

namespace {

// A 32-character hex value used wherever an entry needs an MD5 field; its mixed case lets the
// exact comparisons in ExpectRecord show that the field keeps the case it was given.
const char* const kDigest = "0123456789ABCDEF0123456789abcdef";

// Fields joined by the list's separator 0x01.
std::string Join(std::initializer_list<std::string> AFields)
{
    std::string out;
    bool first = true;
    for (const std::string& field : AFields) {
        // No separator goes before the first field, so Join({"a", "b"}) is "a\x01b", and an empty
        // last field leaves a trailing 0x01 (Join({"a", ""}) is "a\x01"), which several cases
        // below rely on.
        if (!first) {
            out.push_back('\x01');
        }
        out += field;
        first = false;
    }
    return out;
}

// The length comes from the array, less only the terminating zero, so a NUL inside the literal
// survives: Bytes("a\0b") has three bytes, where a string built from the pointer would stop at
// "a".
template <std::size_t N>
std::string Bytes(const char (&AText)[N])
{
    return std::string(AText, N - 1);
}

// The five text fields of a record in list order; a default-constructed value stands for cases
// that are refused, whose fields are never compared.
struct Fields {
    std::string Name, Path, Size, Version, MD5;
};

// Only the five text fields are compared; the SHA256 and Bytes members are checked on their own
// where a test needs them.
void ExpectRecord(const TFileRcd& ARcd, const Fields& AExpected)
{
    EXPECT_EQ(ARcd.Name, AExpected.Name);
    EXPECT_EQ(ARcd.Path, AExpected.Path);
    EXPECT_EQ(ARcd.Size, AExpected.Size);
    EXPECT_EQ(ARcd.Version, AExpected.Version);
    EXPECT_EQ(ARcd.MD5, AExpected.MD5);
}

// The reason a record with fewer than five fields gives, with the count of fields that were seen:
// the value "Main.exe" alone yields "(1)", and an empty value "(0)".
std::string OutOfBounds(int ACount)
{
    return "List index out of bounds (" + std::to_string(ACount) + ")";
}

// The reason each refusal of a path gives.
std::string BadPath(const std::string& APath, TEntryProblem AProblem = TEntryProblem::UnsafePath)
{
    // Each problem maps to its own reason text, so a test can check both the Problem and the
    // Reason of an entry with one call.
    switch (AProblem) {
    case TEntryProblem::UnsafeName:
        return "文件路径[" + APath + "]含有不能作为文件名的名称(设备名、保留字符或末尾的点和空格)";
    case TEntryProblem::PathTooLong:
        return "文件路径[" + APath + "]过长,备份文件的路径超过系统限制";
    case TEntryProblem::ReservedPath:
        return "文件路径[" + APath + "]位于升级程序自用的Temp目录";
    // UnsafePath, the parameter's default, and any problem not named above give the text that asks
    // for a relative path below the program directory.
    default:
        return "文件路径[" + APath + "]非法,必须是程序目录下的相对路径";
    }
}

// An entry as the list gives it: the value of one "DownFiles" line, read
// through the INI reader and ReadDownFiles.
struct ListCase {
    const char* what;
    // The text that follows "key=" on the line, before the INI reader trims it or takes off its
    // quotes.
    std::string value;
    Fields expected;     // when the entry is valid
    std::string reason;  // when it is invalid
};

TEST(DownFilesEntry, ParsesAsTheListReadsIt)
{
    const std::string md5 = kDigest;
    const std::vector<ListCase> cases = {
        {"five fields", Join({"Main.exe", "Main.exe", "1024", "1.2.0.5", md5}),
         {"Main.exe", "Main.exe", "1024", "1.2.0.5", md5}, ""},
        {"trailing separator", Join({"Main.exe", "Main.exe", "1024", "1.2.0.5", md5, ""}),
         {"Main.exe", "Main.exe", "1024", "1.2.0.5", md5}, ""},
        {"empty last field", Join({"Main.exe", "Main.exe", "1024", "1.2.0.5", ""}), {}, OutOfBounds(4)},
        {"empty Name loses its separator", Join({"", "Main.exe", "1024", "1.2.0.5", md5}), {}, OutOfBounds(4)},
        {"empty Name with a sixth field shifts", Join({"", "A.exe", "A.exe", "1", "2.0", md5}),
         {"A.exe", "A.exe", "1", "2.0", md5}, ""},
        {"empty middle fields", Join({"a", "b", "", "", md5}), {"a", "b", "", "", md5}, ""},
        {"empty Path accepted", Join({"a", "", "1", "1.0", md5}), {"a", "", "1", "1.0", md5}, ""},
        {"fields trimmed", Join({" a\t", "  Sub\\b.dll ", " 12 KB ", "\t1.0 ", " " + md5 + " "}),
         {"a", "Sub\\b.dll", "12 KB", "1.0", md5}, ""},
        {"version 0.0.0.0 is empty", Join({"a", "b", "1", "  0.0.0.0 ", md5}), {"a", "b", "1", "", md5}, ""},
        {"version 0.0.0.00 stays", Join({"a", "b", "1", "0.0.0.00", md5}), {"a", "b", "1", "0.0.0.00", md5}, ""},
        {"version 0.0.0 stays", Join({"a", "b", "1", "0.0.0", md5}), {"a", "b", "1", "0.0.0", md5}, ""},
        {"fields past the seventh ignored", Join({"a", "b", "c", "d", "e", "f", "7", "h"}), {"a", "b", "c", "d", "e"},
         ""},
        {"GB2312 names pass through", Join({"\xD7\xD4\xB6\xAF.exe", "\xCE\xC4\\\xBC\xFE.dll", "1", "1", md5}),
         {"\xD7\xD4\xB6\xAF.exe", "\xCE\xC4\\\xBC\xFE.dll", "1", "1", md5}, ""},
        {"quoted value", "\"" + Join({"a", "b", "1", "1", md5}) + "\"", {"a", "b", "1", "1", md5}, ""},
        {"empty value", "", {}, OutOfBounds(0)},
        {"one field", "Main.exe", {}, OutOfBounds(1)},
        {"separators only", "\x01\x01\x01\x01\x01", {}, OutOfBounds(0)},
        {"blank fields inside", Join({"a", " ", " ", " ", "e"}), {"a", "", "", "", "e"}, ""},
        {"other separators are text", "a;b;c;d;e", {}, OutOfBounds(1)},
    };
    for (const ListCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case becomes a one-key DownFiles section, so the value passes through the INI
        // reader's trimming and quote removal before ReadDownFiles splits it; the "quoted value"
        // case depends on that.
        const IniFile list = IniFile::FromText("[DownFiles]\r\nkey=" + c.value + "\r\n");
        const std::vector<TListEntry> entries = ReadDownFiles(list);
        // Each key yields exactly one entry, valid or not, so a refused value still shows up with
        // its reason.
        ASSERT_EQ(entries.size(), 1u);
        if (c.reason.empty()) {
            ASSERT_NE(entries[0].Rcd, nullptr) << entries[0].Reason;
            EXPECT_EQ(entries[0].Reason, "");
            EXPECT_EQ(entries[0].Problem, TEntryProblem::None);
            ExpectRecord(*entries[0].Rcd, c.expected);
        } else {
            EXPECT_EQ(entries[0].Rcd, nullptr);
            EXPECT_EQ(entries[0].Reason, c.reason);
            EXPECT_EQ(entries[0].Problem, TEntryProblem::TooFewFields);
        }
    }
}

// The sixth and seventh fields, SHA-256 and the exact byte count, as the
// publisher writes them after the five that every reader knows.
TEST(DownFilesEntry, SeventhFieldIsTheExactByteCount)
{
    const std::string md5 = kDigest;
    // 64 hex characters, the length of a SHA-256 digest; here the parser only has to keep the
    // field as text.
    const std::string sha(64, 'A');
    // Only the sixth and seventh fields vary, so each case checks nothing but the SHA-256 text and
    // the byte count.
    const auto entry = [&md5](std::string ASha, std::string ABytes) {
        return Join({"a", "b", "1.5 KB", "1.0", md5, std::move(ASha), std::move(ABytes)});
    };
    const struct {
        const char* what;
        std::string value;
        // -1 means the count is unknown: five or six fields, or an empty or blank seventh field.
        std::int64_t bytes;  // of a valid entry
        std::string sha;
        std::string bad;     // the refused field, for an invalid entry
    } cases[] = {
        {"five fields: unknown", Join({"a", "b", "1.5 KB", "1.0", md5}), -1, "", ""},
        {"six fields: unknown", Join({"a", "b", "1.5 KB", "1.0", md5, sha}), -1, sha, ""},
        {"unsigned list: empty SHA-256 before it", entry("", "1536"), 1536, "", ""},
        {"signed list", entry(sha, "1536"), 1536, sha, ""},
        {"empty seventh field: unknown", entry(sha, "") + "\x01" "x", -1, sha, ""},
        {"blank seventh field: unknown", entry(sha, " \t "), -1, sha, ""},
        {"trimmed", entry("", " 12\t"), 12, "", ""},
        {"an empty file", entry("", "0"), 0, "", ""},
        {"leading zeros", entry("", "007"), 7, "", ""},
        {"the largest", entry("", "9223372036854775807"), 9223372036854775807, "", ""},
        {"an eighth field ignored", entry("", "5") + "\x01" "junk", 5, "", ""},
        {"one past the largest", entry("", "9223372036854775808"), 0, "", "9223372036854775808"},
        {"far too many digits", entry("", std::string(40, '9')), 0, "", std::string(40, '9')},
        {"display text", entry("", "12 KB"), 0, "", "12 KB"},
        {"a sign", entry("", "-1"), 0, "", "-1"},
        {"a plus sign", entry("", "+5"), 0, "", "+5"},
        {"hexadecimal", entry("", "0x10"), 0, "", "0x10"},
        {"an exponent", entry("", "1e3"), 0, "", "1e3"},
        {"a blank inside", entry("", "1 024"), 0, "", "1 024"},
        {"full-width digits", entry("", "\xA3\xB1\xA3\xB2"), 0, "", "\xA3\xB1\xA3\xB2"},
    };
    // The seventh field must be plain decimal digits that fit in a signed 64-bit value:
    // 9223372036854775807 (2^63 - 1) passes and one more is refused. An empty seventh field is
    // followed by "\x01x", because as the last field its trailing 0x01 would be trimmed away
    // together with the field itself.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const IniFile list = IniFile::FromText("[DownFiles]\r\nkey=" + c.value + "\r\n");
        const std::vector<TListEntry> entries = ReadDownFiles(list);
        ASSERT_EQ(entries.size(), 1u);
        if (c.bad.empty()) {
            ASSERT_NE(entries[0].Rcd, nullptr) << entries[0].Reason;
            ExpectRecord(*entries[0].Rcd, {"a", "b", "1.5 KB", "1.0", md5});
            EXPECT_EQ(entries[0].Rcd->SHA256, c.sha);
            EXPECT_EQ(entries[0].Rcd->Bytes, c.bytes);
        } else {
            // Kept, its count absent: the caller decides whether that makes
            // the entry invalid.
            ASSERT_NE(entries[0].Rcd, nullptr);
            EXPECT_EQ(entries[0].Rcd->Bytes, -1);
            EXPECT_EQ(entries[0].Problem, TEntryProblem::BadBytes);
            // The reason names the Path field "b", not the Name "a", together with the refused
            // text as it stood before any conversion.
            EXPECT_EQ(entries[0].Reason, "文件[b]的字节数[" + c.bad + "]非法,必须是十进制数字");
        }
    }
    // A refused path is said first.
    const TListEntry both = ParseFileRcd(Join({"a", "..\\b", "1", "1", md5, "", "x"}));
    EXPECT_EQ(both.Problem, TEntryProblem::UnsafePath);
    EXPECT_EQ(both.Reason, BadPath("..\\b"));
}

// Entry texts handed to ParseFileRcd as they are, without the list's trimming.
struct TextCase {
    const char* what;
    std::string text;
    int fields;  // fields seen, up to five
    Fields expected;
};

TEST(ParseFileRcd, EndsFieldsAtEveryLineEndAndAtTheSeparator)
{
    // Without the list's trimming, a leading 0x01 is an empty Name. CR, LF and CR LF each end a
    // field just as 0x01 does, and a separator followed by a line end makes an empty field between
    // them. A final line end starts no new field, so four fields stay four. A NUL ends the text
    // after three fields. Control bytes below 0x20 are trimmed from the ends of fields, while 0x7F
    // and GB2312 bytes are kept.
    const std::vector<TextCase> cases = {
        {"0x01 separators", Join({"a", "b", "c", "d", "e"}), 5, {"a", "b", "c", "d", "e"}},
        {"leading 0x01 is an empty Name", "\x01" + Join({"b", "c", "d", "e"}), 5, {"", "b", "c", "d", "e"}},
        {"CR LF, CR and LF end lines", "a\r\nb\rc\nd\x01" "e", 5, {"a", "b", "c", "d", "e"}},
        {"final line end starts no line", "a\x01" "b\x01" "c\x01" "d\x01", 4, {}},
        {"final CR LF starts no line", "a\nb\nc\nd\r\n", 4, {}},
        {"0x01 then LF: an empty line", "a\x01\nb\x01" "c\x01" "d", 5, {"a", "", "b", "c", "d"}},
        {"CR then 0x01: an empty line", "a\r\x01" "b\x01" "c\x01" "d", 5, {"a", "", "b", "c", "d"}},
        {"LF CR: two line ends", "a\n\rb\x01" "c\x01" "d", 5, {"a", "", "b", "c", "d"}},
        {"a lone line end is one empty line", "\r\n", 1, {}},
        {"empty text", "", 0, {}},
        {"NUL ends the text", Bytes("a\x01" "b\x01" "c\0\x01" "d\x01" "e"), 3, {}},
        {"control bytes trimmed", "\x02" "a\x1f\x01" "b\x01" "c\x01" "d\x01" "e\x7f", 5, {"a", "b", "c", "d", "e\x7f"}},
        {"GB2312 bytes are not trimmed", "\xA1\xA1\x01" "b\x01" "c\x01" "d\x01" "e", 5, {"\xA1\xA1", "b", "c", "d", "e"}},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.what);
        const TListEntry entry = ParseFileRcd(c.text);
        // Five seen fields mean a record; any fewer must report TooFewFields with the count that
        // was seen.
        if (c.fields == 5) {
            ASSERT_NE(entry.Rcd, nullptr) << entry.Reason;
            EXPECT_EQ(entry.Reason, "");
            ExpectRecord(*entry.Rcd, c.expected);
        } else {
            EXPECT_EQ(entry.Rcd, nullptr);
            EXPECT_EQ(entry.Problem, TEntryProblem::TooFewFields);
            EXPECT_EQ(entry.Reason, OutOfBounds(c.fields));
        }
    }
}

TEST(CheckFilePath, ComponentsOfAtMost255Utf16UnitsAndBackupPathsWithinMaxPath)
{
    const std::string name255(255, 'a');
    // Each "\xCE\xC4" is one character and one UTF-16 unit, so 255 of them (510 bytes) still pass:
    // the limit counts units after conversion, not bytes.
    std::string gbk255;
    for (int i = 0; i < 255; ++i) {
        gbk255 += "\xCE\xC4";  // 510 bytes, 255 UTF-16 units
    }
    const struct {
        const char* what;
        std::string path;
        bool safe;
    } cases[] = {
        {"255 letters", name255, true},
        {"256 letters", name255 + "b", false},
        {"256 letters deeper", "dir\\" + name255 + "b\\x", false},
        {"255 GBK characters", gbk255, true},
        {"256 GBK characters", gbk255 + "\xCE\xC4", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A component that is too long is reported as UnsafeName, the same problem as a device
        // name or a refused character.
        EXPECT_EQ(PathProblem(c.path), c.safe ? TEntryProblem::None : TEntryProblem::UnsafeName);
    }

    // Read for an installation: the directory, "Backup\\", the path and the
    // terminating zero, 260 at most. Without one, length is no reason.
    const TWorkDirs dirs("C:\\Program Files\\App\\");  // 21 units
    // With the 21-unit directory: 21 + 7 for "Backup\\" + 231 + 1 for the terminating zero = 260,
    // so 231 units fit and 232 do not. GBK characters count one unit each, just as letters do.
    const struct {
        const char* what;
        std::size_t length;  // of the path, in units
        bool gbk;
        bool fits;
    } limits[] = {
        {"231 letters fit", 231, false, true},
        {"232 letters are one too many", 232, false, false},
        {"231 GBK characters fit", 231, true, true},
        {"232 GBK characters are one too many", 232, true, false},
    };
    for (const auto& c : limits) {
        SCOPED_TRACE(c.what);
        // Components of 99 characters, each followed by "\\".
        std::string path;
        // A backslash at every hundredth position keeps each component at 99 units, far below 255,
        // so only the total length can make the path fail; the backslashes count toward that
        // length.
        for (std::size_t i = 0; i < c.length; ++i) {
            path += i % 100 == 99 ? "\\" : (c.gbk ? "\xCE\xC4" : "b");
        }
        const IniFile list = IniFile::FromText("[DownFiles]\n1=" + Join({"x", path, "1", "1", kDigest}) + "\n");
        // Given the directories, ReadDownFiles also checks the backup path's length; without them,
        // as in the second call, the same path is accepted.
        const std::vector<TListEntry> below = ReadDownFiles(list, dirs);
        ASSERT_EQ(below.size(), 1u);
        EXPECT_EQ(below[0].Problem, c.fits ? TEntryProblem::None : TEntryProblem::PathTooLong) << path.size();
        EXPECT_EQ(below[0].Rcd != nullptr, c.fits);
        EXPECT_EQ(below[0].Reason, c.fits ? "" : BadPath(path, TEntryProblem::PathTooLong));
        const std::vector<TListEntry> anywhere = ReadDownFiles(list);
        ASSERT_EQ(anywhere.size(), 1u);
        EXPECT_EQ(anywhere[0].Problem, TEntryProblem::None);
    }
    // A directory that leaves no room refuses every path but the empty one.
    const TWorkDirs deep(std::string(252, 'd') + "\\");
    // 252 'd' plus a backslash is 253 units; with "Backup\\" and the terminating zero that already
    // makes 261, beyond 260, so even "a" fails, while the empty path is accepted whatever the
    // length.
    const std::vector<TListEntry> entries = ReadDownFiles(
        IniFile::FromText("[DownFiles]\n1=" + Join({"x", "a", "1", "1", kDigest}) + "\n2=" +
                          Join({"x", "", "1", "1", kDigest}) + "\n"),
        deep);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].Problem, TEntryProblem::PathTooLong);
    EXPECT_EQ(entries[1].Problem, TEntryProblem::None);
}

TEST(CheckFilePath, KeepsPathsBelowTheirDirectory)
{
    struct Case {
        const char* path;
        TEntryProblem problem;
    };
    // ".." is refused only as a whole component, so "a..b" and "..a" pass, while "b.." ends in
    // dots and is UnsafeName. A colon anywhere is UnsafePath. "Temp" is reserved only as the first
    // component, in any case. Device names fail with or without an extension, but COM0, LPT10 and
    // CONSOLE pass. A 0x7C after a lead byte is the second byte of a character, but every 0x5C and
    // "/" still splits components.
    const Case cases[] = {
        {"", TEntryProblem::None},
        {"Main.exe", TEntryProblem::None},
        {"Plugins\\Report.dll", TEntryProblem::None},
        {"Plugins/Report.dll", TEntryProblem::None},
        {"a\\b\\c\\d.txt", TEntryProblem::None},
        {".\\Main.exe", TEntryProblem::UnsafeName},  // "." alone
        {"a..b", TEntryProblem::None},
        {"a\\..b\\c", TEntryProblem::None},
        {"a\\b..\\c", TEntryProblem::UnsafeName},  // Windows drops the dots at the end
        {"..a", TEntryProblem::None},
        {"Note.txt", TEntryProblem::None},
        {"Temp\\Apply.jnl", TEntryProblem::ReservedPath},  // the updater's own working folder
        {"tEMP/0123.part", TEntryProblem::ReservedPath},
        {"Temp.txt", TEntryProblem::None},
        {"Temps\\a.txt", TEntryProblem::None},
        {"Data\\Temp\\a.txt", TEntryProblem::None},
        {"\xCE\xC4\\\xBC\xFE.dll", TEntryProblem::None},
        {"..", TEntryProblem::UnsafePath},
        {"..\\Main.exe", TEntryProblem::UnsafePath},
        {"../Main.exe", TEntryProblem::UnsafePath},
        {"a\\..\\..\\Main.exe", TEntryProblem::UnsafePath},
        {"a/../../Main.exe", TEntryProblem::UnsafePath},
        {"a\\..", TEntryProblem::UnsafePath},
        {"a\\..\\b", TEntryProblem::UnsafePath},
        {"...\\Main.exe", TEntryProblem::UnsafePath},
        {".. \\Main.exe", TEntryProblem::UnsafePath},
        {". .\\Main.exe", TEntryProblem::UnsafePath},
        {"\\Windows\\evil.dll", TEntryProblem::UnsafePath},
        {"/etc/passwd", TEntryProblem::UnsafePath},
        {"\\\\server\\share\\x.dll", TEntryProblem::UnsafePath},
        {"\\\\?\\C:\\x.dll", TEntryProblem::UnsafePath},
        {"//server/share/x.dll", TEntryProblem::UnsafePath},
        {"C:\\Windows\\evil.dll", TEntryProblem::UnsafePath},
        {"C:evil.dll", TEntryProblem::UnsafePath},
        {"c:/evil.dll", TEntryProblem::UnsafePath},
        {"Main.exe:stream", TEntryProblem::UnsafePath},
        // Devices, with or without an extension, as any component.
        {"CON", TEntryProblem::UnsafeName},
        {"con.txt", TEntryProblem::UnsafeName},
        {"Plugins\\Nul.dll", TEntryProblem::UnsafeName},
        {"aux\\x.dll", TEntryProblem::UnsafeName},
        {"PRN .log", TEntryProblem::UnsafeName},
        {"COM1", TEntryProblem::UnsafeName},
        {"lpt9.txt\\x", TEntryProblem::UnsafeName},
        {"CONIN$", TEntryProblem::UnsafeName},
        {"conout$.dat", TEntryProblem::UnsafeName},
        {"COM0", TEntryProblem::None},
        {"LPT10", TEntryProblem::None},
        {"CONSOLE.txt", TEntryProblem::None},
        {"xCON", TEntryProblem::None},
        {"CON_\\a", TEntryProblem::None},
        // Characters Windows refuses in names.
        {"a*.dll", TEntryProblem::UnsafeName},
        {"a?.dll", TEntryProblem::UnsafeName},
        {"say\"hi\".txt", TEntryProblem::UnsafeName},
        {"a<b", TEntryProblem::UnsafeName},
        {"a>b", TEntryProblem::UnsafeName},
        {"a|b", TEntryProblem::UnsafeName},
        {"\x81\x7C.dll", TEntryProblem::None},  // 0x7C second byte of a double-byte character
        {"a\x02" "b", TEntryProblem::UnsafeName},
        {"a\tb", TEntryProblem::UnsafeName},
        {"dir\x1F\\b", TEntryProblem::UnsafeName},
        // Names Windows would change: a dot or blank at the end.
        {".", TEntryProblem::UnsafeName},
        {"a\\.\\b", TEntryProblem::UnsafeName},
        {"Main.", TEntryProblem::UnsafeName},
        {"Main.exe \\x", TEntryProblem::UnsafeName},
        {"dir.\\Main.exe", TEntryProblem::UnsafeName},
        {"dir \\Main.exe", TEntryProblem::UnsafeName},
        {".hidden", TEntryProblem::None},
        {"a b.txt", TEntryProblem::None},
        // Every 0x5C and "/" separates, also after a byte that leads a
        // character of code page 936: in 1252 "\xA1\\CON" is the device CON.
        {"\xA1\\CON", TEntryProblem::UnsafeName},
        {"\x81\\nul.txt", TEntryProblem::UnsafeName},
        {"Plugins\\\xFE\\Com1\\x.dll", TEntryProblem::UnsafeName},
        {"\x81/CON", TEntryProblem::UnsafeName},  // no second byte is below 0x40
        {"\xA1\\lpt3 .log", TEntryProblem::UnsafeName},
        {"\x81\\x.", TEntryProblem::UnsafeName},
        {"\xA1\\..\\Main.exe", TEntryProblem::UnsafePath},
        // GB2312 names are whole (no second byte 0x5C), and a GBK character
        // ending in 0x5C is cut into pieces that are still names.
        {"\xD6\xD0\xCE\xC4\\CON_\xB0\xA1.txt", TEntryProblem::None},
        {"\x81\x5C" "abc.dll", TEntryProblem::None},
        {"\xC7\x5C\\Main.exe", TEntryProblem::None},
        {"\x81\x5C\x81\x7C.dll", TEntryProblem::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const bool safe = c.problem == TEntryProblem::None;
        // PathProblem gives the classification alone; CheckFilePath gives a yes or no plus the
        // reason text, and the two must agree for every case.
        EXPECT_EQ(PathProblem(c.path), c.problem);
        std::string reason;
        EXPECT_EQ(CheckFilePath(c.path, reason), safe);
        EXPECT_EQ(reason, safe ? "" : BadPath(c.path, c.problem));

        // The same path inside a list entry: refused entries carry the reason.
        const TListEntry entry = ParseFileRcd(Join({"x", c.path, "1", "1", kDigest}));
        EXPECT_EQ(entry.Rcd != nullptr, safe);
        EXPECT_EQ(entry.Problem, c.problem);
        EXPECT_EQ(entry.Reason, safe ? "" : BadPath(c.path, c.problem));
    }
    // A NUL would cut the path short of what was checked.
    std::string reason;
    // Bytes keeps the NUL, so the check sees all three bytes and refuses them; the same letters
    // without the NUL pass.
    EXPECT_FALSE(CheckFilePath(Bytes("a\0b"), reason));
    EXPECT_TRUE(CheckFilePath("ab", reason));
}

TEST(UpdateKind, KeepsTheLowEightBits)
{
    struct Case {
        std::string text;  // the whole list
        std::uint8_t kind;
    };
    // The value is read as a 32-bit integer that may carry a 0x, 0X or $ hex prefix, and only its
    // low eight bits are kept: 257 is 0x101 and gives 1, -1 is 0xFFFFFFFF and gives 255, and -255
    // is 0xFFFFFF01 and gives 1. Text that does not parse, trailing letters, 2147483648 (above the
    // largest int32) and an empty value give 0. Section and key names match in any case, and the
    // quotes and blanks around the value are removed.
    const Case cases[] = {
        {"[System]\nUpdateKind=0\n", kUpdateKindNormal},
        {"[System]\nUpdateKind=1\n", kUpdateKindSilent},
        {"[System]\nUpdateKind=2\n", kUpdateKindMandatory},
        {"[System]\nUpdateKind=0x01\n", 1},
        {"[System]\nUpdateKind=0X02\n", 2},
        {"[System]\nUpdateKind=$2\n", 2},
        {"[System]\nUpdateKind=257\n", 1},
        {"[System]\nUpdateKind=258\n", 2},
        {"[System]\nUpdateKind=-1\n", 255},
        {"[System]\nUpdateKind=-255\n", 1},
        {"[System]\nUpdateKind=$FFFFFF02\n", 2},
        {"[System]\nUpdateKind=abc\n", 0},
        {"[System]\nUpdateKind=1abc\n", 0},
        {"[System]\nUpdateKind=2147483648\n", 0},
        {"[System]\nUpdateKind=\n", 0},
        {"[System]\nUpdateKind= \"1\" \n", 1},
        {"[system]\nupdatekind=2\n", 2},
        {"[System]\n;UpdateKind=1\n", 0},
        {"[DownFiles]\nUpdateKind=1\n", 0},
        {"", 0},
        {"no INI text at all", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ReadUpdateKind(IniFile::FromText(c.text)), c.kind);
    }
}

TEST(DownFiles, BadListsGiveNoEntries)
{
    // Neither a missing or empty DownFiles section, nor keys before any section, nor lines without
    // "=", nor a section whose name only starts with "DownFiles" yields an entry; neither do
    // arbitrary bytes.
    const std::string cases[] = {
        "",
        "no INI text at all",
        "[System]\nUpdateKind=1\n",
        "[DownFiles]\n",
        "[DownFiles]\n; only a comment\nno equals sign\n",
        "[DownFilesX]\nk=" + Join({"a", "b", "c", "d", "e"}) + "\n",
        Bytes("\x00\x01\x02\xff\xfe[DownFiles\n=\x01\x01"),
        "k=" + Join({"a", "b", "c", "d", "e"}) + "\n[DownFiles]\n",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(ReadDownFiles(IniFile::FromText(text)).empty());
    }
}

TEST(DownFiles, InvalidEntriesAreReportedAndTheRestRead)
{
    // Sections match in any case, so the keys under "[downfiles]" are read as well and those under
    // "[Other]" are not. The key "1" is repeated, the line without "=" is skipped, and "4=" gives
    // an empty value.
    const IniFile list = IniFile::FromText(
        "[System]\n"
        "UpdateKind=2\n"
        "[DownFiles]\n"
        "1=" + Join({"Main.exe", "Main.exe", "1024", "1.2.0.5", kDigest}) + "\n"
        "2=" + Join({"Broken", "x"}) + "\n"
        "3=" + Join({"Evil", "..\\..\\Windows\\evil.dll", "1", "1", kDigest}) + "\n"
        "no equals sign\n"
        "4=\n"
        "1=" + Join({"Note.txt", "Note.txt", "10", "0.0.0.0", kDigest}) + "\n"
        "[Other]\n"
        "5=" + Join({"Other", "Other", "1", "1", kDigest}) + "\n"
        "[downfiles]\n"
        "6=" + Join({"Report", "Plugins\\Report.dll", "2048", "2.0", kDigest}) + "\n");
    EXPECT_EQ(ReadUpdateKind(list), kUpdateKindMandatory);
    const std::vector<TListEntry> entries = ReadDownFiles(list);
    // Six entries in file order: the keys 1, 2, 3, 4, the second 1, and 6.
    ASSERT_EQ(entries.size(), 6u);

    const struct {
        const char* path;  // nullptr: invalid
        TEntryProblem problem;
        std::string reason;
    } expected[] = {
        {"Main.exe", TEntryProblem::None, ""},
        {nullptr, TEntryProblem::TooFewFields, OutOfBounds(2)},
        {nullptr, TEntryProblem::UnsafePath, BadPath("..\\..\\Windows\\evil.dll")},
        {nullptr, TEntryProblem::TooFewFields, OutOfBounds(0)},
        {"Note.txt", TEntryProblem::None, ""},  // a repeated key keeps its own entry
        {"Plugins\\Report.dll", TEntryProblem::None, ""},
    };
    for (std::size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(entries[i].Reason, expected[i].reason);
        EXPECT_EQ(entries[i].Problem, expected[i].problem);
        if (expected[i].path == nullptr) {
            EXPECT_EQ(entries[i].Rcd, nullptr);
        } else {
            ASSERT_NE(entries[i].Rcd, nullptr);
            EXPECT_EQ(entries[i].Rcd->Path, expected[i].path);
        }
    }
    EXPECT_EQ(entries[4].Rcd->Version, "");
}

TEST(DownFiles, EachValueIsTrimmedAndTheKeyIgnored)
{
    // The key is ignored and only the value counts. Blanks, control bytes and 0x01 are trimmed
    // from both ends, "=" inside the value is kept, and once the quotes are removed a leading 0x01
    // inside them is trimmed too. The 3,000 separators give zero fields because the value is cut
    // at 2,047 bytes before the "x" is reached, and what is left is trimmed to nothing.
    const struct {
        const char* what;
        std::string line;  // key=value
        std::string path;  // "" when invalid
        std::string reason;
    } cases[] = {
        {"separators at both ends trimmed", "k=\x01\x01" + Join({"a", "b", "c", "d", kDigest}) + "\x01\x01", "b", ""},
        {"control bytes trimmed", "k= \t\x02" + Join({"a", "p", "", "0.0.0.0", kDigest}) + "\x1f ", "p", ""},
        {"a key with blanks", " key 1 =" + Join({"a", "q", "c", "d", "e"}), "q", ""},
        {"\"=\" inside the value", "k=" + Join({"a=b", "c==d", "e", "f", "g"}), "c==d", ""},
        {"quoted, a separator inside the quotes", "k=\"\x01" + Join({"a", "b", "c", "d", "e"}) + "\"", "b", ""},
        {"only \"=\"", "k==", "", OutOfBounds(1)},
        {"separators only", "k=" + std::string(3000, '\x01') + "x", "", OutOfBounds(0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<TListEntry> entries = ReadDownFiles(IniFile::FromText("[DownFiles]\n" + c.line + "\n"));
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].Reason, c.reason);
        if (c.reason.empty()) {
            ASSERT_NE(entries[0].Rcd, nullptr);
            EXPECT_EQ(entries[0].Rcd->Path, c.path);
        }
    }
}

TEST(NoteFile, IsKnownByTheFileNamePartInAnyCase)
{
    // The cases show a match on the last path component alone, in any case: a trailing backslash
    // leaves an empty name, and "Note .txt" with its blank does not match.
    const struct {
        const char* path;
        bool note;
    } cases[] = {
        {"Note.txt", true},         {"NOTE.TXT", true},      {"note.txt", true},       {"sub\\Note.txt", true},
        {"a\\b\\nOtE.TxT", true},   {"Note.txt.bak", false}, {"MyNote.txt", false},    {"Note.txt\\x", false},
        {"sub\\", false},            {"", false},             {"Note .txt", false},     {"Notes.txt", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(IsNoteFile(c.path), c.note);
    }
}

TEST(DownFiles, LargeListIsReadWholeAndInOrder)
{
    // 10,000 entries: far more than the 16 KiB key buffer of the Win32
    // functions would list.
    const int count = 10000;
    std::string text = "[System]\r\nUpdateKind=0\r\n[DownFiles]\r\n";
    for (int i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        text += "File" + n + "=" + Join({"F" + n + ".dll", "Dir" + std::to_string(i % 7) + "\\F" + n + ".dll", n, "1.0." + n, kDigest}) + "\r\n";
    }
    const std::vector<TListEntry> entries = ReadDownFiles(IniFile::FromText(text));
    // Every entry is read, in file order; the index i matches the key's number, which the Path,
    // Size and Version checks confirm.
    ASSERT_EQ(entries.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        ASSERT_NE(entries[i].Rcd, nullptr) << i << ": " << entries[i].Reason;
        ASSERT_EQ(entries[i].Rcd->Path, "Dir" + std::to_string(i % 7) + "\\F" + n + ".dll");
        ASSERT_EQ(entries[i].Rcd->Size, n);
        ASSERT_EQ(entries[i].Rcd->Version, "1.0." + n);
    }
}

TEST(DownFiles, LongEntryIsSeenThrough2047Bytes)
{
    // The value is cut before the split: a name long enough pushes the digest
    // out of sight, and the entry loses fields.
    // value = name, 0x01, "p", 0x01, "1", 0x01, "1", 0x01, digest: name + 39 bytes.
    struct Case {
        std::size_t nameLength;
        int fields;
        std::string md5;
    };
    const std::string digest = kDigest;
    // The value is the name plus 39 bytes: four separators, "p", "1", "1" and the 32-byte digest.
    // A name of 2008 gives exactly 2,047; 2009 cuts one digest byte, leaving 31; 2027 cuts 19,
    // leaving 13. A name of 2040 leaves "name\x01p\x01" "1\x01" "1\x01", whose trailing separator
    // is trimmed, so four fields remain; 2041 ends at the last "1", also four fields; 5000 leaves
    // only the name.
    const Case cases[] = {
        {100, 5, digest},
        {2008, 5, digest},                   // exactly 2,047 bytes
        {2009, 5, digest.substr(0, 31)},     // the digest's last byte is cut
        {2027, 5, digest.substr(0, 13)},
        {2040, 4, ""},                       // the separator before the digest is trimmed
        {2041, 4, ""},
        {5000, 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nameLength);
        const std::string value = Join({std::string(c.nameLength, 'n'), "p", "1", "1", kDigest});
        const std::vector<TListEntry> entries = ReadDownFiles(IniFile::FromText("[DownFiles]\nk=" + value + "\n"));
        ASSERT_EQ(entries.size(), 1u);
        if (c.fields == 5) {
            ASSERT_NE(entries[0].Rcd, nullptr) << entries[0].Reason;
            // A digest that is cut short is still accepted as the MD5 text; this test checks only
            // how long the field ends up.
            EXPECT_EQ(entries[0].Rcd->MD5, c.md5);
        } else {
            EXPECT_EQ(entries[0].Rcd, nullptr);
            EXPECT_EQ(entries[0].Reason, OutOfBounds(c.fields));
        }
    }
}

}  // namespace
