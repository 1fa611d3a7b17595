#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "platform/ini.h"
#include "platform/text.h"
#include "tools_fixture.h"
#include "uFileRcd.h"
#include "uListRecords.h"
#include "uNameCodec.h"
#include "uPublish.h"
#include "uPublishError.h"
#include "uReleaseScan.h"

namespace fs = std::filesystem;

namespace {

struct TFileSpec {
    std::string Rel;  // UTF-8, "/" between names
    std::string Content;
};

struct TReadBack {
    std::uint8_t Kind = 0;
    std::vector<TFileRcd> Records;
    std::vector<std::string> Invalid;
};

// The list as the updater reads it: the project's INI reader and entry parser.
TReadBack ReadBack(const fs::path& AList)
{
    const platform::IniFile list(Utf8Of(AList));
    EXPECT_TRUE(list.Loaded());
    TReadBack back;
    back.Kind = ReadUpdateKind(list);
    for (TListEntry& entry : ReadDownFiles(list)) {
        if (entry.Rcd) {
            back.Records.push_back(*entry.Rcd);
        } else {
            back.Invalid.push_back(entry.Reason);
        }
    }
    return back;
}

void ExpectSameRecords(const std::vector<TFileRcd>& AActual, const std::vector<TFileRcd>& AExpected)
{
    ASSERT_EQ(AActual.size(), AExpected.size());
    for (std::size_t i = 0; i < AActual.size(); ++i) {
        SCOPED_TRACE("record " + std::to_string(i) + " " + AExpected[i].Path);
        EXPECT_EQ(AActual[i].Name, AExpected[i].Name);
        EXPECT_EQ(AActual[i].Path, AExpected[i].Path);
        EXPECT_EQ(AActual[i].Size, AExpected[i].Size);
        EXPECT_EQ(AActual[i].Version, AExpected[i].Version);
        EXPECT_EQ(AActual[i].MD5, AExpected[i].MD5);
        EXPECT_EQ(AActual[i].Bytes, AExpected[i].Bytes);
    }
}

TFileRcd Expect(std::string AName, std::string APath, const std::string& AContent, std::string AVersion = "")
{
    TFileRcd rcd{std::move(AName), std::move(APath), SizeText(AContent.size()), std::move(AVersion),
                 Md5Hex(AContent)};
    rcd.Bytes = static_cast<std::int64_t>(AContent.size());
    return rcd;
}

std::string Pe(std::uint16_t a, std::uint16_t b, std::uint16_t c, std::uint16_t d, bool APlus = false)
{
    TPeLayout layout;
    layout.Version[0] = a;
    layout.Version[1] = b;
    layout.Version[2] = c;
    layout.Version[3] = d;
    layout.Plus = APlus;
    return BuildPe(layout);
}

TEST(MakeUpdateList, ReadsBackAsWritten)
{
    struct Case {
        const char* What;
        std::vector<TFileSpec> Files;
        std::vector<std::string> Excludes;
        int Kind;
        std::vector<TFileRcd> Expected;
    };
    const std::string block(1 << 20, 'x');
    const std::string noResources = [] {
        TPeLayout layout;
        layout.WithResources = false;
        return BuildPe(layout);
    }();
    const std::vector<Case> cases = {
        {"one file, digest of RFC 1321", {{"a.txt", "abc"}}, {}, 0,
         {{"a.txt", "a.txt", "3 B", "", "900150983CD24FB0D6963F7D28E17F72", "", 3}}},
        {"subdirectories, sorted by path bytes",
         {{"b.txt", "b"}, {"A/z.txt", "z"}, {"A/B/y.txt", "y"}, {"a.txt", "a"}, {"A/B/C/D/deep.txt", ""}},
         {}, 0,
         {Expect("deep.txt", "A\\B\\C\\D\\deep.txt", ""), Expect("y.txt", "A\\B\\y.txt", "y"),
          Expect("z.txt", "A\\z.txt", "z"), Expect("a.txt", "a.txt", "a"), Expect("b.txt", "b.txt", "b")}},
        {"GB2312 names, sorted by their bytes",
         {{Utf8(u8"说明.txt"), "notes"}, {Utf8(u8"插件/报表.dll"), "not a PE"}},
         {}, 0,
         {Expect("\xB1\xA8\xB1\xED.dll", "\xB2\xE5\xBC\xFE\\\xB1\xA8\xB1\xED.dll", "not a PE"),
          Expect("\xCB\xB5\xC3\xF7.txt", "\xCB\xB5\xC3\xF7.txt", "notes")}},
        {"empty file and read-block edges",
         {{"0", ""}, {"1", PseudoRandomBytes(1, 1)}, {"2", PseudoRandomBytes((1 << 20) - 1, 2)},
          {"3", PseudoRandomBytes(1 << 20, 3)}, {"4", PseudoRandomBytes((1 << 20) + 1, 4)},
          {"5", PseudoRandomBytes((3 << 20) + 7, 5)}},
         {}, 0,
         {Expect("0", "0", ""), Expect("1", "1", PseudoRandomBytes(1, 1)),
          Expect("2", "2", PseudoRandomBytes((1 << 20) - 1, 2)), Expect("3", "3", PseudoRandomBytes(1 << 20, 3)),
          Expect("4", "4", PseudoRandomBytes((1 << 20) + 1, 4)),
          Expect("5", "5", PseudoRandomBytes((3 << 20) + 7, 5))}},
        {"versions of executables, empty ones and other files",
         {{"Main.exe", Pe(1, 2, 3, 4)}, {"zero.dll", Pe(0, 0, 0, 0)}, {"bare.exe", noResources},
          {"data.bin", Pe(5, 6, 7, 8)}, {"x64/Upper.DLL", Pe(10, 0, 0, 1, true)}},
         {}, 0,
         {Expect("Main.exe", "Main.exe", Pe(1, 2, 3, 4), "1.2.3.4"), Expect("bare.exe", "bare.exe", noResources),
          Expect("data.bin", "data.bin", Pe(5, 6, 7, 8)),
          Expect("Upper.DLL", "x64\\Upper.DLL", Pe(10, 0, 0, 1, true), "10.0.0.1"),
          Expect("zero.dll", "zero.dll", Pe(0, 0, 0, 0))}},
        {"exclusions by name and by path",
         {{"keep.txt", "k"}, {"a.pdb", "p"}, {"sub/b.PDB", "p"}, {"Logs/x.log", "l"}, {"sub/skip.tmp", "s"},
          {"sub/keep.tmp2", "k2"}, {"other/sub/skip.tmp", "o"}},
         {"*.pdb", "logs", "sub/*.tmp"}, 0,
         {Expect("keep.txt", "keep.txt", "k"), Expect("skip.tmp", "other\\sub\\skip.tmp", "o"),
          Expect("keep.tmp2", "sub\\keep.tmp2", "k2")}},
        {"silent update", {{"a", "1"}}, {}, 1, {Expect("a", "a", "1")}},
        {"mandatory update", {{"a", "1"}}, {}, 2, {Expect("a", "a", "1")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        TScratchDir scratch;
        for (const TFileSpec& f : c.Files) {
            scratch.Write("release/" + f.Rel, f.Content);
        }
        TMakeOptions options;
        options.Release = scratch.At("release");
        options.MarketCode = "360";
        options.Kind = c.Kind;
        options.Excludes = c.Excludes;
        const TMakeResult result = MakeUpdateList(options);
        EXPECT_EQ(result.Output, scratch.At("360.dat"));  // the release folder's parent by default
        EXPECT_EQ(result.Files, c.Expected.size());
        const TReadBack back = ReadBack(result.Output);
        EXPECT_EQ(back.Kind, c.Kind);
        EXPECT_TRUE(back.Invalid.empty());
        ExpectSameRecords(back.Records, c.Expected);
        const std::string bytes = ReadBytes(result.Output);
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            if (bytes[i] == '\n') {
                ASSERT_TRUE(i > 0 && bytes[i - 1] == '\r') << "bare LF at " << i;
            }
        }
    }
}

TEST(MakeUpdateList, SameListWhateverTheThreadCount)
{
    TScratchDir scratch;
    for (int i = 0; i < 40; ++i) {
        // Appended piece by piece: "..." + a temporary string trips GCC 12's
        // false -Wrestrict in the MinGW release build.
        std::string rel = "release/d";
        rel.append(std::to_string(i % 3)).append("/f").append(std::to_string(i));
        scratch.Write(rel, PseudoRandomBytes(static_cast<std::size_t>(i) * 40000, static_cast<std::uint32_t>(i)));
    }
    std::string first;
    for (unsigned threads : {1u, 2u, 4u}) {
        SCOPED_TRACE(threads);
        TMakeOptions options;
        options.Release = scratch.At("release");
        options.MarketCode = "m";
        options.Hash.Threads = threads;
        const fs::path list = MakeUpdateList(options).Output;
        EXPECT_EQ(list, scratch.At("M.dat"));  // as the updater asks for it
        const std::string bytes = ReadBytes(list);
        if (first.empty()) {
            first = bytes;
            EXPECT_EQ(ReadBack(list).Records.size(), 40u);
        } else {
            EXPECT_EQ(bytes, first);
        }
    }
}

TEST(MakeUpdateList, TenThousandFiles)
{
    TScratchDir scratch;
    std::vector<TFileRcd> expected;
    for (int d = 0; d < 100; ++d) {
        for (int f = 0; f < 100; ++f) {
            const std::string dir = "d" + std::string(d < 10 ? "0" : "") + std::to_string(d);
            const std::string name = "f" + std::string(f < 10 ? "0" : "") + std::to_string(f) + ".dat";
            const std::string content = "file " + std::to_string(d * 100 + f);
            scratch.Write("release/" + dir + "/" + name, content);
            expected.push_back(Expect(name, dir + "\\" + name, content));
        }
    }
    TMakeOptions options;
    options.Release = scratch.At("release");
    options.MarketCode = "big";
    options.Output = scratch.At("out/BIG.dat");
    fs::create_directories(scratch.At("out"));
    const TMakeResult result = MakeUpdateList(options);
    EXPECT_EQ(result.Files, 10000u);
    // Keys 1 to 3497 take 16,378 bytes with their zero bytes; 3498 would pass
    // the 16,382 that the buffer holds besides its two closing zero bytes.
    EXPECT_EQ(result.Warnings, std::vector<std::string>{"the list has 10000 entries; an updater that reads keys"
                                                        " through the Win32 16 KiB buffer sees only the first 3497"});
    const TReadBack back = ReadBack(options.Output);
    EXPECT_TRUE(back.Invalid.empty());
    ExpectSameRecords(back.Records, expected);
}

TEST(MakeUpdateList, LaysOutTheUploadFolder)
{
    TScratchDir scratch;
    const std::vector<TFileSpec> files = {{"Main.exe", Pe(2, 0, 0, 1)},
                                          {Utf8(u8"插件/报表.dll"), "report"},
                                          {Utf8(u8"说明.txt"), ""}};
    for (const TFileSpec& f : files) {
        scratch.Write("release/" + f.Rel, f.Content);
    }
    scratch.Write("upload/old.txt", "left as it was");
    TMakeOptions options;
    options.Release = scratch.At("release");
    options.MarketCode = "360";
    options.Upload = scratch.At("upload");
    const TMakeResult result = MakeUpdateList(options);
    EXPECT_EQ(ReadBytes(scratch.At("upload/360.dat")), ReadBytes(result.Output));
    const TReadBack back = ReadBack(result.Output);
    ASSERT_EQ(back.Records.size(), files.size());
    for (const TFileSpec& f : files) {
        SCOPED_TRACE(f.Rel);
#ifdef _WIN32
        const fs::path copy = scratch.At("upload/" + f.Rel);
#else
        // Named by the bytes that the updater's %-escaped request stands for.
        const std::string bytes = *TNameCodec("GB2312").Encode(f.Rel);
        const fs::path copy = scratch.At("upload") / fs::path(bytes);
#endif
        EXPECT_EQ(ReadBytes(copy), f.Content);
        EXPECT_TRUE(fs::is_regular_file(copy));
    }
    EXPECT_EQ(ReadBytes(scratch.At("upload/old.txt")), "left as it was");
}

TEST(MakeUpdateList, WarnsAboutWhatIsRarelyMeant)
{
    const struct {
        const char* What;
        std::vector<std::string> Files;
        std::vector<std::string> Warnings;  // each the start of one warning, in file order
    } cases[] = {
        {"plain release", {"Main.exe", "sub/Note.txt.bak", "sub/Update.ini", "Data/Logs/x"}, {}},
        {"change notes listed", {"note.TXT", "sub/Note.txt"}, {"note.TXT: the updater fetches", "sub/Note.txt: the"}},
        {"client configuration", {"Update.ini", "proxy.ini"}, {"Update.ini: replaces", "proxy.ini: replaces"}},
        {"working folders, once each", {"Logs/1.log", "Logs/2.log", "backup/Main.exe"},
         {"Logs/: the updater's own", "backup/: the updater's own"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        TScratchDir scratch;
        for (const std::string& f : c.Files) {
            scratch.Write("release/" + f, f);
        }
        TMakeOptions options;
        options.Release = scratch.At("release");
        options.MarketCode = "360";
        const std::vector<std::string> warnings = MakeUpdateList(options).Warnings;
        ASSERT_EQ(warnings.size(), c.Warnings.size()) << (warnings.empty() ? "" : warnings[0]);
        for (std::size_t i = 0; i < warnings.size(); ++i) {
            EXPECT_EQ(warnings[i].rfind(c.Warnings[i], 0), 0u) << warnings[i];
        }
    }
}

struct TRefusal {
    const char* What;
    std::function<void(const TScratchDir&, TMakeOptions&)> Setup;
    std::string Message;  // part of the error text
};

// Each refusal is an error naming its cause, and the list already published
// stays as it was, with no temporary file left beside it.
void ExpectRefusals(const std::vector<TRefusal>& ACases)
{
    for (const TRefusal& c : ACases) {
        SCOPED_TRACE(c.What);
        TScratchDir scratch;
        scratch.Write("release/ok.txt", "ok");
        scratch.Write("out/360.dat", "the list published before");
        TMakeOptions options;
        options.Release = scratch.At("release");
        options.MarketCode = "360";
        options.Output = scratch.At("out/360.dat");
        c.Setup(scratch, options);
        try {
            MakeUpdateList(options);
            ADD_FAILURE() << "not refused";
        } catch (const TPublishError& e) {
            EXPECT_NE(std::string(e.what()).find(c.Message), std::string::npos) << e.what();
        }
        EXPECT_EQ(ReadBytes(scratch.At("out/360.dat")), "the list published before");
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(scratch.At("out"))) {
            left.push_back(Utf8Of(entry.path().filename()));
        }
        EXPECT_EQ(left, std::vector<std::string>{"360.dat"});
    }
}

TEST(MakeUpdateList, RefusesBadInput)
{
    const std::vector<TRefusal> cases = {
        {"a name the code page lacks",
         [](const TScratchDir& s, TMakeOptions&) { s.Write(Utf8(u8"release/sub/한국어.txt"), "x"); },
         "cannot be written in GB2312"},
        {"a name another code page lacks",
         [](const TScratchDir& s, TMakeOptions& o) {
             s.Write(Utf8(u8"release/说明.txt"), "x");
             o.Encoding = "CP1252";
         },
         Utf8(u8"说明.txt").c_str()},
        {"empty folder",
         [](const TScratchDir& s, TMakeOptions& o) {
             o.Release = s.Dir("empty");
         },
         "no files to publish"},
        {"every file excluded", [](const TScratchDir&, TMakeOptions& o) { o.Excludes = {"*"}; },
         "(after the exclusions)"},
        {"missing folder", [](const TScratchDir& s, TMakeOptions& o) { o.Release = s.At("nowhere"); },
         "does not exist"},
        {"release is a file", [](const TScratchDir& s, TMakeOptions& o) { o.Release = s.At("release/ok.txt"); },
         "is not a folder"},
        {"a Temp folder at the top, the updater's own",
         [](const TScratchDir& s, TMakeOptions&) { s.Write("release/temp/cache.bin", "x"); },
         "temp/: the updater's own working folder, which it refuses to install into (--exclude temp)"},
        {"a folder _forms at the top, the server's forms",
         [](const TScratchDir& s, TMakeOptions&) { s.Write("release/_Forms/0123.zst", "x"); },
         "_Forms/: the download server's folder of compressed copies and patches; a release file there would clash"
         " with them (--exclude _Forms)"},
        {"a file _forms at the top",
         [](const TScratchDir& s, TMakeOptions&) { s.Write("release/_forms", "x"); },
         "_forms: the name of the download server's folder of compressed copies and patches (--exclude _forms)"},
        {"list inside the release",
         [](const TScratchDir& s, TMakeOptions& o) { o.Output = s.At("release/sub/../360.dat"); },
         "inside the release folder"},
        {"list in a folder that does not exist",
         [](const TScratchDir& s, TMakeOptions& o) { o.Output = s.At("no/such/360.dat"); }, "cannot write the list"},
        {"list below a file",
         [](const TScratchDir& s, TMakeOptions& o) { o.Output = s.Write("file", "") / "360.dat"; },
         "cannot write the list"},
        {"list is a folder", [](const TScratchDir& s, TMakeOptions& o) { o.Output = s.Dir("x.dat"); },
         "is a folder"},
        {"update kind 3", [](const TScratchDir&, TMakeOptions& o) { o.Kind = 3; }, "update kind"},
        {"upload folder inside the release",
         [](const TScratchDir& s, TMakeOptions& o) { o.Upload = s.At("release/up"); }, "upload folder"},
        {"upload folder around the release",
         [](const TScratchDir& s, TMakeOptions& o) { o.Upload = s.Path(); }, "upload folder"},
        {"market code with a slash", [](const TScratchDir&, TMakeOptions& o) { o.MarketCode = "a/b"; },
         "market code"},
        {"unknown encoding", [](const TScratchDir&, TMakeOptions& o) { o.Encoding = "no-such"; },
         "unknown encoding"},
        {"a file growing while it is read",
         [](const TScratchDir&, TMakeOptions& o) {
             o.Hash.AfterFirstBlock = [](const THashJob& job) {
                 std::FILE* f = std::fopen(Utf8Of(job.File).c_str(), "ab");
                 std::fputs("more", f);
                 std::fclose(f);
             };
         },
         "ok.txt changed while it was read"},
        {"a file rewritten with the same size while it is read",
         [](const TScratchDir& s, TMakeOptions& o) {
             s.Write("release/big.bin", std::string(3 << 20, 'a'));
             o.Hash.AfterFirstBlock = [](const THashJob& job) {
                 if (job.Size == (3 << 20)) {
                     std::FILE* f = std::fopen(Utf8Of(job.File).c_str(), "r+b");
                     std::fputs("bbbb", f);
                     std::fclose(f);
                     fs::last_write_time(job.File, job.Time + std::chrono::seconds(2));
                 }
             };
         },
         "big.bin changed while it was read"},
    };
    ExpectRefusals(cases);
}

#ifndef _WIN32
// Names and file kinds that a Windows file system cannot hold at all.
TEST(MakeUpdateList, RefusesWhatOnlyPosixFoldersHold)
{
    const std::string longName(200, 'n');
    const std::vector<TRefusal> cases = {
        {"a colon", [](const TScratchDir& s, TMakeOptions&) { s.Write("release/sub/a:b.txt", "x"); },
         "sub/a:b.txt: ':'"},
        {"a backslash", [](const TScratchDir& s, TMakeOptions&) { s.Write("release/a\\b.txt", "x"); },
         "a\\b.txt: '\\'"},
        {"names that differ only in case",
         [](const TScratchDir& s, TMakeOptions&) {
             s.Write("release/Sub/Read.me", "1");
             s.Write("release/sub/READ.me", "2");
         },
         "differ only in case"},
        {"a device name", [](const TScratchDir& s, TMakeOptions&) { s.Write("release/con.txt", "x"); },
         "con.txt: the name of a Windows device"},
        {"a trailing dot on a folder", [](const TScratchDir& s, TMakeOptions&) { s.Write("release/v1./a", "x"); },
         "v1.: Windows drops"},
        {"every refused file is named",
         [](const TScratchDir& s, TMakeOptions&) {
             s.Write("release/x:1", "x");
             s.Write("release/y|2", "y");
         },
         "x:1: ':' cannot be in a file name (the updater refuses drive letters and streams)\n  y|2: '|'"},
        {"an entry past 2047 bytes",
         [longName](const TScratchDir& s, TMakeOptions&) {
             std::string rel = "release";
             for (int i = 0; i < 9; ++i) {
                 rel += "/" + longName;
             }
             s.Write(rel + "/" + longName, "x");
         },
         "bytes; the updater reads only 2047"},
        {"a pipe", [](const TScratchDir& s, TMakeOptions&) { mkfifo(s.At("release/pipe").c_str(), 0600); },
         "pipe: not a regular file"},
        {"a link to its own folder",
         [](const TScratchDir& s, TMakeOptions&) { fs::create_directory_symlink("..", s.Dir("release/a") / "up"); },
         "symbolic link loop: "},
        {"links to each other",
         [](const TScratchDir& s, TMakeOptions&) {
             fs::create_symlink("y", s.At("release/x"));
             fs::create_symlink("x", s.At("release/y"));
         },
         "symbolic link loop at "},
        {"a broken link",
         [](const TScratchDir& s, TMakeOptions&) { fs::create_symlink("gone", s.At("release/dangling")); },
         "dangling is a broken symbolic link"},
    };
    ExpectRefusals(cases);
}

// The digests are those that coreutils' md5sum prints for the same files.
TEST(MakeUpdateList, DigestsAgreeWithMd5sum)
{
    if (std::system("md5sum --version > /dev/null 2>&1") != 0) {
        GTEST_SKIP() << "no md5sum";
    }
    TScratchDir scratch;
    const std::size_t sizes[] = {0, 1, 55, 56, 64, (1 << 20) - 1, 1 << 20, (1 << 20) + 1, (5 << 20) + 3};
    std::string names;
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        scratch.Write("release/f" + std::to_string(i), PseudoRandomBytes(sizes[i], static_cast<std::uint32_t>(i)));
        names += " f" + std::to_string(i);
    }
    TMakeOptions options;
    options.Release = scratch.At("release");
    options.MarketCode = "360";
    MakeUpdateList(options);
    std::map<std::string, std::string> listed;
    for (const TFileRcd& rcd : ReadBack(scratch.At("360.dat")).Records) {
        listed[rcd.Path] = rcd.MD5;
    }
    const std::string command = "cd '" + Utf8Of(scratch.At("release")) + "' && md5sum" + names;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    ASSERT_TRUE(pipe);
    char line[256];
    std::size_t compared = 0;
    while (std::fgets(line, sizeof line, pipe.get())) {
        const std::string digest = platform::UpperAscii(std::string_view(line, 32));
        std::string name(line + 34);
        name.erase(name.find_last_not_of("\r\n") + 1);
        SCOPED_TRACE(name);
        EXPECT_EQ(listed[name], digest);
        ++compared;
    }
    EXPECT_EQ(compared, std::size(sizes));
}

TEST(MakeUpdateList, FollowsLinksToFilesAndFolders)
{
    TScratchDir scratch;
    scratch.Write("elsewhere/lib/x.dll", "x");
    scratch.Write("release/a.txt", "a");
    fs::create_directory_symlink(scratch.At("elsewhere/lib"), scratch.At("release/lib"));
    fs::create_symlink(scratch.At("release/a.txt"), scratch.At("release/b.txt"));
    TMakeOptions options;
    options.Release = scratch.At("release");
    options.MarketCode = "360";
    MakeUpdateList(options);
    ExpectSameRecords(ReadBack(scratch.At("360.dat")).Records,
                      {Expect("a.txt", "a.txt", "a"), Expect("b.txt", "b.txt", "a"), Expect("x.dll", "lib\\x.dll", "x")});
}

TEST(MakeUpdateList, UnreadableFilesAndFolders)
{
    if (geteuid() == 0) {
        GTEST_SKIP() << "permissions do not stop root";
    }
    ExpectRefusals({
        {"unreadable file",
         [](const TScratchDir& s, TMakeOptions&) { chmod(s.Write("release/secret", "x").c_str(), 0); },
         "cannot open secret: Permission denied"},
        {"unreadable folder",
         [](const TScratchDir& s, TMakeOptions&) {
             s.Write("release/locked/x", "x");
             chmod(s.At("release/locked").c_str(), 0);
         },
         "locked: Permission denied"},
    });
}
#endif

}  // namespace
