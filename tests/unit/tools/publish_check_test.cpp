/*
 * Tests the publishing tool's command line through RunCli, mostly its check command, which
 * compares a program folder with an update list entry by entry. Check prints one line per entry
 * followed by a counts line. It exits 0 when all entries match, 1 when some differ or are missing,
 * and 2 when any error occurs. CheckFixture publishes release 2.0 with make, writing 360.dat into
 * the scratch folder beside release, and copies release to installed. Each test runs a table of
 * cases, resetting or rewriting its input before every run. The last test covers make's options,
 * output and the errors for argument parsing.
 */
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/text.h"
#include "tools_fixture.h"
#include "uPublishCli.h"
#include "uReleaseScan.h"

namespace fs = std::filesystem;

namespace {

// Splits output at each newline with getline. A final newline adds no empty element, and an empty
// text gives an empty vector.
std::vector<std::string> LinesOf(const std::string& AText)
{
    std::vector<std::string> lines;
    std::istringstream in(AText);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// A published release 2.0 and a program folder that got it.
class CheckFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        FScratch.Write("release/Main.exe", "main 2.0");
        FScratch.Write("release/sub/b.dll", "b 2.0");
        FScratch.Write(Utf8(u8"release/说明.txt"), "notes 2.0");
        // No output path is given, so make puts 360.dat in the scratch folder; List() depends on
        // that place. A failed make stops SetUp, so the test body does not run.
        const TRun made = RunCli({"make", Utf8Of(FScratch.At("release")), "360"});
        ASSERT_EQ(made.Code, 0) << made.Err;
        // The copy is made after make so that every file in installed matches the published list
        // until a case changes one.
        fs::copy(FScratch.At("release"), FScratch.At("installed"), fs::copy_options::recursive);
    }

    // The list and the folder are handed to RunCli as UTF-8 strings, like any command-line value.
    std::string List() const { return Utf8Of(FScratch.At("360.dat")); }
    std::string Installed() const { return Utf8Of(FScratch.At("installed")); }

    TScratchDir FScratch;
};

TEST_F(CheckFixture, ReportsEachFileAndAnExitCodeForScripts)
{
    // A non-ASCII name checks that check reports names in UTF-8 while the list stores paths with
    // backslashes.
    const std::string notes = Utf8(u8"说明.txt");
    const struct {
        const char* What;
        std::function<void(const TScratchDir&)> Change;
        std::vector<std::string> Lines;
        int Code;
    } cases[] = {
        {"as published", [](const TScratchDir&) {},
         {"matches  Main.exe", "matches  sub\\b.dll", "matches  " + notes, "3 match, 0 differ, 0 missing, 0 errors"},
         0},
        {"an extra file is not the list's business", [](const TScratchDir& s) { s.Write("installed/extra", "x"); },
         {"matches  Main.exe", "matches  sub\\b.dll", "matches  " + notes, "3 match, 0 differ, 0 missing, 0 errors"},
         0},
        {"an old file", [](const TScratchDir& s) { s.Write("installed/sub/b.dll", "b 1.0"); },
         {"matches  Main.exe", "differs  sub\\b.dll", "matches  " + notes, "2 match, 1 differ, 0 missing, 0 errors"},
         1},
        {"a missing file and an old one",
         [](const TScratchDir& s) {
             // Removing Main.exe makes it missing. Emptying the notes file makes it differ by
             // size: "notes 2.0" is 9 bytes, so the report reads "0 bytes, the list says 9".
             fs::remove(s.At("installed/Main.exe"));
             s.Write(Utf8(u8"installed/说明.txt"), "");
         },
         {"missing  Main.exe", "matches  sub\\b.dll", "differs  " + notes + ": 0 bytes, the list says 9",
          "1 match, 1 differ, 1 missing, 0 errors"},
         1},
        {"a folder where a file belongs",
         [](const TScratchDir& s) {
             fs::remove(s.At("installed/Main.exe"));
             // A folder where a file belongs counts as an error, and one error lifts the exit code
             // to 2 although the other two files still match.
             s.Dir("installed/Main.exe");
         },
         {"error  Main.exe: not a file", "matches  sub\\b.dll", "matches  " + notes,
          "2 match, 0 differ, 0 missing, 1 errors"},
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        // Every case changes installed, so it is rebuilt from release first; otherwise the old
        // b.dll from one case would carry into the next.
        fs::remove_all(FScratch.At("installed"));
        fs::copy(FScratch.At("release"), FScratch.At("installed"), fs::copy_options::recursive);
        c.Change(FScratch);
        const TRun run = RunCli({"check", List(), Installed()});
        EXPECT_EQ(run.Code, c.Code) << run.Err;
        EXPECT_EQ(LinesOf(run.Out), c.Lines);
    }
}

TEST_F(CheckFixture, ListsAsTheUpdaterReadsThem)
{
    // "main 2.0" is 8 bytes, which agrees with the "8 B" third field and the "8" seventh field in
    // the cases below; its MD5 is the fifth field.
    const std::string md5Main = Md5Hex("main 2.0");
    const struct {
        const char* What;
        std::string Entries;  // the [DownFiles] lines
        std::vector<std::string> Lines;
        int Code;
    } cases[] = {
        {"digest in lower case", "1=Main.exe\x01Main.exe\x01" "8 B\x01\x01" + platform::LowerAscii(md5Main) + "\r\n",
         {"matches  Main.exe"}, 0},
        {"a digest of another form never matches", "1=Main.exe\x01Main.exe\x01" "8 B\x01\x01" "nonsense\r\n",
         {"differs  Main.exe"}, 1},
        {"an entry of four fields is an error, the others are checked",
         "1=Main.exe\x01Main.exe\x01" "8 B\x01" + md5Main + "\r\n2=b.dll\x01sub/b.dll\x01" "5 B\x01\x01" +
             Md5Hex("b 2.0") + "\r\n",
         {"error  entry 1: fewer than five fields (List index out of bounds (4))", "matches  sub/b.dll"}, 2},
        {"a path that leaves the program folder", "1=x\x01..\\x\x01" "1 B\x01\x01" + md5Main + "\r\n",
         {"error  entry 1: its path leaves the program folder"}, 2},
        {"a path naming a device", "1=x\x01sub\\aux.txt\x01" "1 B\x01\x01" + md5Main + "\r\n",
         {"error  entry 1: its path names no file Windows keeps as written (a device such as CON, a character"
          " Windows refuses, a dot or blank at the end of a name, or a name over 255 characters)"},
         2},
        {"an empty path", "1=x\x01\x01" "1 B\x01\x01" + md5Main + "\r\n", {"error  entry 1 has an empty path"}, 2},
        {"the byte count agrees", "1=Main.exe\x01Main.exe\x01" "8 B\x01\x01" + md5Main + "\x01\x01" "8\r\n",
         {"matches  Main.exe"}, 0},
        {"another byte count differs unread", "1=Main.exe\x01Main.exe\x01" "8 B\x01\x01" + md5Main + "\x01\x01" "9\r\n",
         {"differs  Main.exe: 8 bytes, the list says 9"}, 1},
        {"the same byte count, another digest", "1=Main.exe\x01Main.exe\x01" "8 B\x01\x01" + Md5Hex("main 2.1") +
             "\x01\x01" "8\r\n",
         {"differs  Main.exe"}, 1},
        {"a byte count that is no number", "1=Main.exe\x01Main.exe\x01" "8 B\x01\x01" + md5Main + "\x01\x01" "8 B\r\n",
         {"error  entry 1: its byte count (seventh field) is not a decimal number"}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        // Each case replaces the list with a hand-written one: a [System] header and the given
        // [DownFiles] lines. Fields are separated by \x01. Literals split as "\x01" "8" keep the
        // digit out of the hex escape, which would otherwise take it in.
        FScratch.Write("edited.dat", "[System]\r\nUpdateKind=0\r\n[DownFiles]\r\n" + c.Entries);
        const TRun run = RunCli({"check", Utf8Of(FScratch.At("edited.dat")), Installed()});
        EXPECT_EQ(run.Code, c.Code) << run.Err;
        std::vector<std::string> lines = LinesOf(run.Out);
        ASSERT_FALSE(lines.empty());
        // Only the per-entry lines are compared; the ASSERT ensures a counts line exists before it
        // is dropped.
        lines.pop_back();  // the counts
        EXPECT_EQ(lines, c.Lines);
    }
}

TEST_F(CheckFixture, ErrorsEndWithCodeTwo)
{
    // The list has a [System] section but no [DownFiles], so check reports that it lists no files
    // instead of checking an empty set.
    FScratch.Write("empty.dat", "[System]\r\nUpdateKind=1\r\n");
    const struct {
        const char* What;
        std::vector<std::string> Args;
        const char* Err;
    } cases[] = {
        {"no list", {"check", Utf8Of(FScratch.At("none.dat")), Installed()}, "cannot open"},
        {"a list without entries", {"check", Utf8Of(FScratch.At("empty.dat")), Installed()}, "lists no files"},
        {"no program folder", {"check", List(), Utf8Of(FScratch.At("none"))}, "does not exist"},
        {"one value", {"check", List()}, "check takes a list file and a program folder"},
        {"an option of make", {"check", List(), Installed(), "--kind", "1"}, "unknown option --kind"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        const TRun run = RunCli(c.Args);
        EXPECT_EQ(run.Code, 2);
        EXPECT_NE(run.Err.find(c.Err), std::string::npos) << run.Err;
    }
}

TEST(PublishCli, CommandLine)
{
    TScratchDir scratch;
    scratch.Write("rel/a.txt", "a");
    // The pdb is there so that the -x *.pdb exclusion in the last case leaves only a.txt: 1 file
    // of 1 byte.
    scratch.Write("rel/a.pdb", "p");
    const std::string rel = Utf8Of(scratch.At("rel"));
    const std::string out = Utf8Of(scratch.At("o.dat"));
    const struct {
        const char* What;
        std::vector<std::string> Args;
        int Code;
        const char* Text;  // in the output (code 0) or the error text
    } cases[] = {
        {"help", {"--help"}, 0, "Example: "},
        {"nothing", {}, 2, "no command given"},
        {"unknown command", {"publish"}, 2, "unknown command 'publish'"},
        {"kind out of range", {"make", rel, "360", "--kind", "5"}, 2, "--kind takes a number from 0 to 2, not '5'"},
        {"kind not a number", {"make", rel, "360", "-k", "1x"}, 2, "not '1x'"},
        {"option without value", {"make", rel, "360", "--output"}, 2, "--output needs a value"},
        {"jobs zero", {"make", rel, "360", "--jobs=0"}, 2, "--jobs takes a number from 1 to 64"},
        {"one value", {"make", rel}, 2, "make takes a release folder and a market code"},
        {"bad input", {"make", Utf8Of(scratch.At("none")), "360"}, 2, "does not exist"},
        {"made", {"make", rel, "360", "-o", out, "-x", "*.pdb", "--kind=2", "-j", "1"}, 0, "1 files, 1 bytes, update kind 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        const TRun run = RunCli(c.Args);
        EXPECT_EQ(run.Code, c.Code) << run.Err;
        // A successful run is judged by its standard output, a failed one by its error text.
        EXPECT_NE((c.Code == 0 ? run.Out : run.Err).find(c.Text), std::string::npos) << run.Out << run.Err;
    }
    // The updater upper-cases the market code before it asks for its list.
    EXPECT_NE(RunCli({"make", rel, "baidu", "-o", out}).Err.find("warning: the updater asks for BAIDU.dat; publish o.dat"),
              std::string::npos);
    // Without -o, make names the list after the upper-cased market code and writes it into the
    // scratch folder beside rel.
    EXPECT_EQ(RunCli({"make", rel, "baidu"}).Code, 0);
    EXPECT_TRUE(fs::is_regular_file(scratch.At("BAIDU.dat")));
}

}  // namespace
