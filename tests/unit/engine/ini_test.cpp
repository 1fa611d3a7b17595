// The INI reader against the Win32 profile-string rules.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <fstream>
#include <string>
#include <vector>

#include "platform/ini.h"

using platform::IniFile;

namespace {

// A string literal with its NUL bytes, without the terminating one.
template <std::size_t N>
std::string Bytes(const char (&AText)[N])
{
    // N counts the literal's terminating NUL, so N - 1 keeps every byte before it, embedded NULs
    // included. A std::string built from the pointer alone would stop at the first NUL, and the
    // NUL and binary cases below need those bytes.
    return std::string(AText, N - 1);
}

// One ReadString case. text is the whole content handed to FromText, section and key are the names
// looked up, and what labels the case in failure traces.
struct StringCase {
    const char* what;
    std::string text;
    const char* section;
    const char* key;
    std::string expected;  // "<def>" when the default must come back
};

// Each case parses its own text and reads one key with the default "<def>". An expected "<def>"
// therefore means the lookup found nothing, while "" means the key exists with an empty value.
TEST(IniReadString, FollowsProfileRules)
{
    // Only ASCII letters fold case. In the double-byte rows, a lead byte such as 0x81 takes the
    // next byte into its character, so a following 'a' keeps its case. ASCII letters before and
    // after that pair still fold.
    const std::vector<StringCase> cases = {
        {"plain", "[Config]\nDownUrl=http://h/u/\n", "Config", "DownUrl", "http://h/u/"},
        {"names without regard to case", "[CONFIG]\ndownurl=x\n", "config", "DOWNURL", "x"},
        {"blanks around name and value", "  [ Config ]  \n \t DownUrl \t=  x y \t\n", "Config", "DownUrl", "x y"},
        {"blanks inside a key name stay", "[S]\nDown Url=1\n", "S", "Down Url", "1"},
        {"blanks inside a key name must match", "[S]\nDown Url=1\n", "S", "DownUrl", "<def>"},
        {"text after the first =", "[S]\nk=a=b=c\n", "S", "k", "a=b=c"},
        {"double quotes removed", "[S]\nk=\"a b\"\n", "S", "k", "a b"},
        {"single quotes removed", "[S]\nk='a b'\n", "S", "k", "a b"},
        {"only one pair removed", "[S]\nk=\"\"a\"\"\n", "S", "k", "\"a\""},
        {"quotes removed after the blanks", "[S]\nk=  \" a \"  \n", "S", "k", " a "},
        {"mismatched quotes stay", "[S]\nk=\"a'\n", "S", "k", "\"a'"},
        {"opening quote alone stays", "[S]\nk=\"abc\n", "S", "k", "\"abc"},
        {"a lone quote stays", "[S]\nk=\"\n", "S", "k", "\""},
        {"empty quotes give empty", "[S]\nk=\"\"\n", "S", "k", ""},
        {"empty value is not the default", "[S]\nk=\n", "S", "k", ""},
        {"comment line", "[S]\n;k=1\nk=2\n", "S", "k", "2"},
        {"indented comment line", "[S]\n  ;k=1\n", "S", "k", "<def>"},
        {"; inside a value stays", "[S]\nk=1 ;two\n", "S", "k", "1 ;two"},
        {"# is no comment", "[S]\n#k=1\n", "S", "#k", "1"},
        {"line without = is no key", "[S]\nk\nk2=v\n", "S", "k", "<def>"},
        {"line without = does not end the section", "[S]\njunk line\nk2=v\n", "S", "k2", "v"},
        {"repeated key: first wins", "[S]\nk=1\nk=2\n", "S", "k", "1"},
        {"repeated section continues the first", "[S]\na=1\n[T]\nb=2\n[s]\nc=3\n", "S", "c", "3"},
        {"repeated section keeps first key", "[S]\nk=1\n[S]\nk=2\n", "S", "k", "1"},
        {"key before any section", "k=1\n[S]\n", "S", "k", "<def>"},
        {"missing section", "[S]\nk=1\n", "T", "k", "<def>"},
        {"missing key", "[S]\nk=1\n", "S", "j", "<def>"},
        {"key of another section", "[S]\nk=1\n[T]\nj=2\n", "S", "j", "<def>"},
        {"CR LF line ends", "[S]\r\nk=1\r\nj=2\r\n", "S", "j", "2"},
        {"lone CR line ends", "[S]\rk=1\rj=2\r", "S", "k", "1"},
        {"mixed line ends", "[S]\rk=1\nj=2\r\nl=3", "S", "l", "3"},
        {"no line end at the end", "[S]\nk=last", "S", "k", "last"},
        {"header up to the last ]", "[a]b]\nk=1\n", "a]b", "k", "1"},
        {"text after ] ignored", "[S] junk\nk=1\n", "S", "k", "1"},
        {"[ without ] is ignored", "[S]\n[T\nk=1\n", "S", "k", "1"},
        {"empty section name", "[]\nk=1\n", "", "k", "1"},
        {"UTF-8 byte-order mark skipped", "\xEF\xBB\xBF[Config]\nDownUrl=x\n", "Config", "DownUrl", "x"},
        {"DOS end-of-file byte is a blank", "[S]\nk=1\x1a\n\x1a", "S", "k", "1"},
        {"0x01 is no blank", "[S]\nk=\x01" "a\x01\n", "S", "k", "\x01" "a\x01"},
        {"value ends at NUL", Bytes("[S]\nk=ab\0cd\n"), "S", "k", "ab"},
        {"key ends at NUL", Bytes("[S]\nk\0x=1\n"), "S", "k", "1"},
        {"GB2312 bytes pass through", "[S]\nk=\xD7\xD4\xB6\xAF\n", "S", "k", "\xD7\xD4\xB6\xAF"},
        {"GB2312 bytes do not fold", "[S]\n\xC4\xE3=1\n", "S", "\xC4\xC3", "<def>"},
        // A second byte in the letters' range is part of its character.
        {"a double-byte key's second byte keeps its case", "[S]\n\x81" "a=1\n", "S", "\x81" "A", "<def>"},
        {"a double-byte section's second byte keeps its case", "[\x81" "a]\nk=1\n", "\x81" "A", "k", "<def>"},
        {"ASCII around a double-byte character folds", "[x\x81" "ay]\nk\x81" "az=1\n", "X\x81" "aY", "K\x81" "aZ", "1"},
        {"empty text", "", "S", "k", "<def>"},
        {"binary junk", Bytes("\x00\xff[\x01=\n\r]\x00="), "S", "k", "<def>"},
    };
    // SCOPED_TRACE attaches the case label to every failure in the loop body, so a failing row is
    // named and the remaining rows still run.
    for (const StringCase& c : cases) {
        SCOPED_TRACE(c.what);
        const IniFile ini = IniFile::FromText(c.text);
        EXPECT_EQ(ini.ReadString(c.section, c.key, "<def>"), c.expected);
    }
}

// A value shorter than 2047 bytes comes back whole, and a longer one is cut to its first 2047
// bytes. The cut neither runs into the next line nor changes the entry that ReadSectionValues
// reports for the key.
TEST(IniReadString, ValueSeenThrough2047Bytes)
{
    struct Case {
        std::size_t length;
        bool quoted;
        // How many bytes of the generated value are expected back.
        std::size_t seen;
    };
    // The quoted rows show that the quotes never appear in the result and do not shorten it. 2048
    // quoted letters still give the first 2047 letters, and 100 quoted letters give all 100.
    const Case cases[] = {
        {2046, false, 2046}, {2047, false, 2047}, {2048, false, 2047}, {10000, false, 2047},
        {2047, true, 2047},  {2048, true, 2047},  {100, true, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + (c.quoted ? " quoted" : ""));
        std::string value;
        for (std::size_t i = 0; i < c.length; ++i) {
            // Letters only, so no blank, quote, ; or = is in the value, and trimming and quote
            // removal cannot change it.
            value.push_back(static_cast<char>('a' + i % 26));
        }
        const std::string shown = c.quoted ? "\"" + value + "\"" : value;
        const IniFile ini = IniFile::FromText("[S]\nk=" + shown + "\nnext=1\n");
        EXPECT_EQ(ini.ReadString("S", "k", ""), value.substr(0, c.seen));
        // The key after the long line still reads 1, which shows the over-long value ended at its
        // own line end.
        EXPECT_EQ(ini.ReadString("S", "next", ""), "1");
        // Exactly two entries, k and next, so the long value produced no extra line. The first
        // entry carries the same cut value that ReadString gives.
        ASSERT_EQ(ini.ReadSectionValues("S").size(), 2u);
        EXPECT_EQ(ini.ReadSectionValues("S")[0], "k=" + value.substr(0, c.seen));
    }
}

// Anything unparsable, out of range or missing yields the default. The default is -77, which no
// case parses to.
TEST(IniReadInteger, TakesDecimalOrDollarOrZeroXHexElseTheDefault)
{
    struct Case {
        std::string value;  // "<none>": the key is missing
        std::int32_t expected;
    };
    const std::int32_t def = -77;
    // Hex after $ or 0x is read as a 32-bit pattern, so $FFFFFFFF gives -1. Extra leading zeros
    // are accepted, but $100000000 needs a ninth significant digit and falls to the default.
    // Quotes come off before parsing. That leaves a leading blank, which is accepted, or a
    // trailing one, which is not: "\" 5\"" gives 5 and "\"5 \"" the default. Decimal must fit the
    // int32 range, from -2147483648 to 2147483647.
    const Case cases[] = {
        {"0", 0},
        {"12", 12},
        {"+12", 12},
        {"-12", -12},
        {"007", 7},
        {"-0", 0},
        {"2147483647", 2147483647},
        {"-2147483648", INT32_MIN},
        {"2147483648", def},
        {"-2147483649", def},
        {"99999999999", def},
        {"$1F", 31},
        {"$1f", 31},
        {"$7FFFFFFF", 2147483647},
        {"$FFFFFFFF", -1},
        {"$000000000001", 1},
        {"$100000000", def},
        {"$", def},
        {"$G", def},
        {"0x01", 1},
        {"0X1f", 31},
        {"0xFFFFFFFF", -1},
        {"0x", def},
        {"0X", def},
        {"0x-1", def},
        {"x10", def},
        {"-$10", def},
        {"\" 5\"", 5},
        {"\"5 \"", def},
        {"5;comment", def},
        {"1.0", def},
        {"1e3", def},
        {"--1", def},
        {"+", def},
        {"-", def},
        {"", def},
        {"abc", def},
        {"<none>", def},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("value [" + c.value + "]");
        const std::string text = c.value == "<none>" ? "[S]\n" : "[S]\nn=" + c.value + "\n";
        const IniFile ini = IniFile::FromText(text);
        EXPECT_EQ(ini.ReadInteger("S", "n", def), c.expected);
    }
}

// ReadBool reads the value as an integer. A parsed non-zero number is true and a parsed zero is
// false. Text that is no number, such as true, yes or empty, gives back the default.
TEST(IniReadBool, IsAnIntegerNotZero)
{
    struct Case {
        const char* value;
        bool def;
        bool expected;
    };
    // The true and empty values run once with each default, which shows the default itself comes
    // back and not a fixed false.
    const Case cases[] = {
        {"0", true, false},      {"1", false, true},     {"-1", false, true},     {"$10", false, true},
        {"0x0", true, false},    {"true", false, false}, {"true", true, true},    {"yes", false, false},
        {"", true, true},        {"", false, false},     {"2", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("value [") + c.value + "] default " + (c.def ? "true" : "false"));
        const IniFile ini = IniFile::FromText(std::string("[Proxy]\nUse=") + c.value + "\n");
        EXPECT_EQ(ini.ReadBool("Proxy", "Use", c.def), c.expected);
    }
    // With no Proxy section at all, the default true comes back too.
    EXPECT_TRUE(IniFile::FromText("").ReadBool("Proxy", "Use", true));
}

// Lines of repeated headers are merged case-insensitively in file order. Comment lines and lines
// without = are skipped, quotes are stripped from values, and blanks around names are trimmed.
TEST(IniSections, ListKeysAndValuesInFileOrder)
{
    const IniFile ini = IniFile::FromText(
        "[Files]\n"
        "b=2\n"
        "; comment\n"
        "A = \"1\"\n"
        "no equals sign\n"
        "b=3\n"
        "[Other]\n"
        "x=9\n"
        "[FILES]\n"
        "c='4'\n"
        "[Empty]\n");
    // "files" matches both [Files] and [FILES], whose keys follow in order. The duplicate b is
    // listed twice, and A has lost the blanks around it.
    EXPECT_EQ(ini.ReadSection("files"), (std::vector<std::string>{"b", "A", "b", "c"}));
    // Each line keeps its own value: a repeated key loses no line.
    EXPECT_EQ(ini.ReadSectionValues("Files"), (std::vector<std::string>{"b=2", "A=1", "b=3", "c=4"}));
    // ReadString still takes the first of the two b lines.
    EXPECT_EQ(ini.ReadString("Files", "b", ""), "2");

    EXPECT_TRUE(ini.SectionExists("other"));
    // A header with nothing under it counts as an existing section with an empty key list. A
    // missing section gives empty lists as well, but SectionExists tells the two apart.
    EXPECT_TRUE(ini.SectionExists("Empty"));
    EXPECT_TRUE(ini.ReadSection("Empty").empty());
    EXPECT_FALSE(ini.SectionExists("Missing"));
    EXPECT_TRUE(ini.ReadSection("Missing").empty());
    EXPECT_TRUE(ini.ReadSectionValues("Missing").empty());
}

TEST(IniSections, ListEveryKeyBeyondThe16KiBBuffer)
{
    // 10,000 keys of about 10 bytes each are six times what the Win32
    // key-name buffer holds.
    std::string text = "[Big]\n";
    // Each line is "Key" plus up to four digits, "=v", the same digits and a newline, so about 10
    // to 16 bytes.
    const int count = 10000;
    for (int i = 0; i < count; ++i) {
        text += "Key" + std::to_string(i) + "=v" + std::to_string(i) + "\n";
    }
    text += "[After]\nk=1\n";
    const IniFile ini = IniFile::FromText(text);
    const std::vector<std::string> keys = ini.ReadSection("Big");
    const std::vector<std::string> lines = ini.ReadSectionValues("Big");
    // ASSERT stops at the first mismatch, so a broken listing reports once rather than thousands
    // of times in the loop below.
    ASSERT_EQ(keys.size(), static_cast<std::size_t>(count));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(keys[i], "Key" + std::to_string(i));
        ASSERT_EQ(lines[i], "Key" + std::to_string(i) + "=v" + std::to_string(i));
    }
    // key9999 exercises case-folded lookup at the far end of the section. The [After] read shows
    // the big section ended at its header.
    EXPECT_EQ(ini.ReadString("Big", "key9999", ""), "v9999");
    EXPECT_EQ(ini.ReadString("After", "k", ""), "1");
}

TEST(IniSections, LoneCrLineEndsThroughALargeFile)
{
    // A file with lone CR line ends and no LF at all.
    std::string text = "[S]\r";
    // The count of 50,000 comes out only if every lone CR ends a line. Otherwise the section would
    // read as far fewer keys.
    for (int i = 0; i < 50000; ++i) {
        text.append("k").append(std::to_string(i)).append("=").append(std::to_string(i)).append("\r");
    }
    const IniFile ini = IniFile::FromText(text);
    EXPECT_EQ(ini.ReadSection("S").size(), 50000u);
    // Parsing the last key as an integer shows the final line was read to its end with its CR
    // removed.
    EXPECT_EQ(ini.ReadInteger("S", "k49999", -1), 49999);
}

// Each test gets a fresh directory under the system temp path, named from the test's name plus a
// random number, so repeated or parallel runs do not share files. TearDown removes it whatever the
// test left behind.
class IniFileOnDisk : public ::testing::Test {
protected:
    void SetUp() override
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = std::filesystem::temp_directory_path() /
               (std::string("update-ini-") + info->name() + "-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override
    {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        std::filesystem::remove_all(dir_, ec);
    }
    // Writes the bytes verbatim in binary mode, replacing any earlier file of that name, and
    // returns the full path. The stream is closed when Write returns, so the content is on disk
    // before the caller reads it.
    std::string Write(const std::string& name, const std::string& bytes)
    {
        const std::filesystem::path path = dir_ / name;
        std::ofstream out(path, std::ios::binary);
        out << bytes;
        return path.string();
    }
    std::filesystem::path dir_;
};

TEST_F(IniFileOnDisk, ReadsTheFileOnce)
{
    // Blanks around the value and CR LF line ends are written, so the expected value also shows
    // trimming of a file read from disk.
    const std::string path = Write("Update.ini", "[Config]\r\nDownUrl = http://127.0.0.1:8080/up/ \r\n");
    const IniFile ini(path);
    EXPECT_TRUE(ini.Loaded());
    // Changing the file afterwards changes nothing: it was read once.
    Write("Update.ini", "[Config]\r\nDownUrl=other\r\n");
    EXPECT_EQ(ini.ReadString("Config", "DownUrl", ""), "http://127.0.0.1:8080/up/");
}

TEST_F(IniFileOnDisk, PathWithBackslashes)
{
    // The system's paths use "\" between directories in both builds.
    std::filesystem::create_directories(dir_ / "Update");
    Write("Update/List.dat", "[System]\r\nUpdateKind=1\r\n");
    const IniFile ini(dir_.string() + "\\Update\\List.dat");
    EXPECT_TRUE(ini.Loaded());
    EXPECT_EQ(ini.ReadInteger("System", "UpdateKind", 0), 1);
}

TEST_F(IniFileOnDisk, MissingFileReadsAsDefaults)
{
    // Loaded() reports whether the file was read. A missing file still yields an object whose
    // reads all return their defaults.
    const IniFile ini((dir_ / "Missing.ini").string());
    EXPECT_FALSE(ini.Loaded());
    EXPECT_EQ(ini.ReadString("Config", "DownUrl", "def"), "def");
    EXPECT_EQ(ini.ReadInteger("Config", "Port", 1080), 1080);
    EXPECT_FALSE(ini.SectionExists("Config"));
}

TEST_F(IniFileOnDisk, EmptyFileIsLoaded)
{
    // An empty file exists, so it counts as loaded even though every read gives the default.
    const IniFile ini(Write("Empty.ini", ""));
    EXPECT_TRUE(ini.Loaded());
    EXPECT_EQ(ini.ReadString("Config", "DownUrl", "def"), "def");
}

TEST_F(IniFileOnDisk, LargeFileIsReadWhole)
{
    // Larger than any read chunk: the last key must be there.
    std::string text = "[S]\n";
    for (int i = 0; i < 20000; ++i) {
        // Lines run from 24 to 28 bytes, so the 20,000 lines come to roughly half a megabyte.
        text.append("k").append(std::to_string(i)).append("=").append(20, 'x').append("\n");
    }
    // No newline after last, so the final key also exercises end of file without a line end. The
    // 20,000 keys plus last give 20001.
    text += "last=yes";
    const IniFile ini(Write("Big.ini", text));
    EXPECT_EQ(ini.ReadSection("S").size(), 20001u);
    EXPECT_EQ(ini.ReadString("S", "last", ""), "yes");
}

// The parser accepts leading blanks but not trailing ones, takes $ hex but not 0x (unlike
// ReadInteger), and leaves out unchanged when it fails. The 12345 sentinel checks that last rule.
TEST(ParseDecimalOrDollarHex, ReportsWhetherTextIsANumber)
{
    struct Case {
        const char* text;
        bool ok;
        std::int32_t value;
    };
    const Case cases[] = {
        {"42", true, 42}, {"  42", true, 42}, {"42 ", false, 0}, {"$ff", true, 255},
        {"0x10", false, 0}, {"", false, 0}, {"   ", false, 0}, {"-2147483648", true, INT32_MIN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("[") + c.text + "]");
        std::int32_t out = 12345;
        EXPECT_EQ(platform::ParseDecimalOrDollarHex(c.text, out), c.ok);
        EXPECT_EQ(out, c.ok ? c.value : 12345);
    }
}

}  // namespace
