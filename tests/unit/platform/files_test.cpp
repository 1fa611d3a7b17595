#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "platform/files.h"
#include "platform/md5.h"
#include "platform/pump.h"
#include "platform/sha256.h"
#include "platform/text.h"
#include "scratch_dir.h"

using namespace platform;

namespace {

struct PathCase {
    const char* path;
    const char* dir;
    const char* name;
};

#ifdef _WIN32
// "\" and ":" separate; "/" does not; the GBK character 95 5C ends in a byte
// that looks like "\" but is none.
const PathCase kPathCases[] = {
    {"C:\\dir\\f.exe", "C:\\dir\\", "f.exe"},
    {"f.exe", "", "f.exe"},
    {"dir\\", "dir\\", ""},
    {"C:f.exe", "C:", "f.exe"},
    {"a\\b/c", "a\\", "b/c"},
    {"\\\\srv\\share\\x", "\\\\srv\\share\\", "x"},
    {"\x95\x5C.txt", "", "\x95\x5C.txt"},
    {"d\\\x95\x5C\\f", "d\\\x95\x5C\\", "f"},
    {"升级\\文件.txt", "升级\\", "文件.txt"},
    {"", "", ""},
};
#else
// "/" and "\" separate, so paths of the system's form work natively.
const PathCase kPathCases[] = {
    {"/a/b/c.txt", "/a/b/", "c.txt"},
    {"C:\\dir\\f.exe", "C:\\dir\\", "f.exe"},
    {"f.exe", "", "f.exe"},
    {"dir/", "dir/", ""},
    {"a\\b/c", "a\\b/", "c"},
    {"C:f.exe", "", "C:f.exe"},
    {"升级/文件.txt", "升级/", "文件.txt"},
    {"", "", ""},
};
#endif

}  // namespace

TEST(Paths, ExtractFilePathAndName)
{
    for (const PathCase& c : kPathCases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(ExtractFilePath(c.path), c.dir);
        EXPECT_EQ(ExtractFileName(c.path), c.name);
        EXPECT_EQ(ExtractFilePath(c.path) + ExtractFileName(c.path), c.path);
    }
}

TEST(Paths, NativePathAndSeparator)
{
#ifdef _WIN32
    EXPECT_EQ(PathSeparator(), '\\');
    EXPECT_EQ(NativePath("a\\b/c"), "a\\b/c");
#else
    EXPECT_EQ(PathSeparator(), '/');
    EXPECT_EQ(NativePath("a\\b/c\\"), "a/b/c/");
#endif
}

TEST(Paths, ModuleFileNameIsThisTestProgram)
{
    const std::string self = ModuleFileName();
    EXPECT_TRUE(FileExists(self)) << self;
    const std::string name = ExtractFileName(self);
    EXPECT_TRUE(name == "platform_test" || name == "platform_test.exe") << self;
}

class Files : public ::testing::Test {
protected:
    ScratchDir dir_;
};

TEST_F(Files, ExistenceTellsFilesFromDirectories)
{
    WriteFileBytes(dir_ / "f", "x");
    ASSERT_TRUE(ForceDirectories(dir_ / "d"));
    struct {
        std::string path;
        bool file;
        bool directory;
    } cases[] = {
        {dir_ / "f", true, false},
        {dir_ / "d", false, true},
        {dir_ / "missing", false, false},
        {dir_.Path(), false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(FileExists(c.path), c.file);
        EXPECT_EQ(DirectoryExists(c.path), c.directory);
    }
}

TEST_F(Files, ForceDirectoriesCreatesEveryMissingParent)
{
    // The system's "\" form works in both builds.
    const std::string deep = dir_ / "a\\b\\c\\";
    EXPECT_FALSE(DirectoryExists(dir_ / "a"));
    EXPECT_TRUE(ForceDirectories(deep));
    EXPECT_TRUE(DirectoryExists(dir_ / "a\\b\\c"));
    EXPECT_TRUE(ForceDirectories(deep)) << "an existing directory is success";
}

// The files of a pass share a few directories: a maker looks at each once,
// and one it found or made is taken to stay.
TEST_F(Files, ADirectoryMakerLooksAtEachDirectoryOnce)
{
    DirectoryMaker dirs;
    EXPECT_TRUE(dirs.Force(dir_ / "a\\b\\"));
    EXPECT_TRUE(DirectoryExists(dir_ / "a\\b"));
    ASSERT_TRUE(std::filesystem::remove(NativePath(dir_ / "a\\b")));
    EXPECT_TRUE(dirs.Force(dir_ / "a\\b\\"));
    EXPECT_FALSE(DirectoryExists(dir_ / "a\\b")) << "looked at again";
    EXPECT_TRUE(dirs.Force(dir_ / "a\\c\\"));
    EXPECT_TRUE(DirectoryExists(dir_ / "a\\c"));
    WriteFileBytes(dir_ / "file", "x");
    EXPECT_FALSE(dirs.Force(dir_ / "file\\sub\\"));
}

TEST_F(Files, ForceDirectoriesFailsBelowAFileWithItsCause)
{
    WriteFileBytes(dir_ / "file", "x");
    EXPECT_FALSE(ForceDirectories(dir_ / "file\\sub"));
    EXPECT_NE(LastErrorCode(), 0u);
    EXPECT_FALSE(LastErrorText().empty());
    EXPECT_FALSE(ForceDirectories(""));
}

TEST_F(Files, CopyFileOverReplacesTheWholeTarget)
{
    WriteFileBytes(dir_ / "src", "new");
    WriteFileBytes(dir_ / "dst", "old and longer");
    ASSERT_TRUE(CopyFileOver(dir_ / "src", dir_ / "dst")) << LastErrorText();
    EXPECT_EQ(ReadFileBytes(dir_ / "dst"), "new");
    EXPECT_EQ(ReadFileBytes(dir_ / "src"), "new");
    ASSERT_TRUE(CopyFileOver(dir_ / "src", dir_ / "fresh")) << LastErrorText();
    EXPECT_EQ(ReadFileBytes(dir_ / "fresh"), "new");
}

TEST_F(Files, FailedCopiesLeaveTheTargetAsItWas)
{
    WriteFileBytes(dir_ / "src", "new");
    WriteFileBytes(dir_ / "dst", "old");
    EXPECT_FALSE(CopyFileOver(dir_ / "missing", dir_ / "dst"));
    EXPECT_EQ(LastErrorCode(), 2u) << "file not found is 2 in both builds";
    EXPECT_EQ(ReadFileBytes(dir_ / "dst"), "old");

    SetReadOnly(dir_ / "dst", true);
#ifdef _WIN32
    // Wine keeps the read-only attribute as Unix permission bits, which a
    // process running as root writes through: only Windows itself refuses.
#else
    EXPECT_FALSE(CopyFileOver(dir_ / "src", dir_ / "dst")) << "a read-only target is not replaced";
    EXPECT_FALSE(LastErrorText().empty());
    EXPECT_EQ(ReadFileBytes(dir_ / "dst"), "old");
#endif

    EXPECT_TRUE(ClearReadOnly(dir_ / "dst"));
    EXPECT_TRUE(CopyFileOver(dir_ / "src", dir_ / "dst")) << LastErrorText();
    EXPECT_EQ(ReadFileBytes(dir_ / "dst"), "new");

    EXPECT_FALSE(CopyFileOver(dir_ / "src", dir_ / "nodir\\dst"));
}

// The copy fails after its temporary file exists: natively a source whose
// read fails (EIO), on Windows a source another handle holds without sharing.
TEST_F(Files, CopyFailingMidwayLeavesTheTargetWholeAndNoTemporaryFile)
{
    WriteFileBytes(dir_ / "dst", "old content");
#ifdef _WIN32
    WriteFileBytes(dir_ / "src", "new");
    const std::string src = dir_ / "src";
    HANDLE held = CreateFileA(src.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const std::vector<std::string> expected{"dst", "src"};
#else
    const std::string src = "/proc/self/mem";
    const std::vector<std::string> expected{"dst"};
#endif
    EXPECT_FALSE(CopyFileOver(src, dir_ / "dst"));
    EXPECT_NE(LastErrorCode(), 0u);
#ifdef _WIN32
    CloseHandle(held);
#endif
    EXPECT_EQ(ReadFileBytes(dir_ / "dst"), "old content");
    EXPECT_EQ(DirectoryNames(dir_.Path()), expected);
}

std::string Md5Hex(const std::string& ABytes)
{
    Md5 md5;
    md5.Update(ABytes.data(), ABytes.size());
    return md5.FinishHex();
}

// What is put in place is what was digested on the way: another digest
// leaves the target as it was, and a source written over once the copy has
// it open is refused (natively, where the writer gets in) or cannot be
// written (Windows: the copy shares it for reading only).
TEST_F(Files, ACheckedCopyPutsInPlaceOnlyTheBytesItDigested)
{
    const std::string checked(300000, 'c');
    const std::string changed = "changed";
    const struct {
        const char* name;
        DigestKind kind;
        std::string expected;
        bool writeOver;
        bool copied;
        std::string digest;
    } cases[] = {
        {"MD5 in lower case", DigestKind::Md5, LowerAscii(Md5Hex(checked)), false, true, Md5Hex(checked)},
        {"SHA-256", DigestKind::Sha256, HexOf(Sha256Of(checked)), false, true, HexOf(Sha256Of(checked))},
        {"another digest", DigestKind::Md5, Md5Hex("other"), false, false, Md5Hex(checked)},
        {"no digest", DigestKind::Sha256, "", false, false, HexOf(Sha256Of(checked))},
#ifdef _WIN32
        {"written over once open", DigestKind::Md5, Md5Hex(checked), true, true, Md5Hex(checked)},
#else
        {"written over once open", DigestKind::Md5, Md5Hex(checked), true, false, Md5Hex(changed)},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFileBytes(dir_ / "src", checked);
        WriteFileBytes(dir_ / "dst", "old");
        bool wrote = false;
        SetCheckedCopyHook([&] {
            if (c.writeOver) {
                std::ofstream out(NativePath(dir_ / "src"), std::ios::binary | std::ios::trunc);
                wrote = out.is_open() && (out << changed).good();
            }
        });
        const CheckedCopy copy = CopyCheckedFile(dir_ / "src", dir_ / "dst", c.kind, c.expected);
        SetCheckedCopyHook({});
#ifdef _WIN32
        EXPECT_FALSE(wrote);
#else
        EXPECT_EQ(wrote, c.writeOver);
#endif
        EXPECT_EQ(copy.Copied, c.copied);
        EXPECT_EQ(copy.Digest, c.digest);
        EXPECT_TRUE(ReadFileBytes(dir_ / "dst") == (c.copied ? checked : "old"));
        if (!c.copied) {
            EXPECT_EQ(LastErrorCode(), kDigestMismatchCode);
        }
        EXPECT_EQ(DirectoryNames(dir_.Path()), (std::vector<std::string>{"dst", "src"}));
    }
    WriteFileBytes(dir_ / "dst", "old");
    EXPECT_FALSE(CopyCheckedFile(dir_ / "missing", dir_ / "dst", DigestKind::Md5, Md5Hex("")).Copied);
    EXPECT_NE(LastErrorCode(), kDigestMismatchCode);
    EXPECT_EQ(ReadFileBytes(dir_ / "dst"), "old");
}

TEST_F(Files, SuccessfulCopiesLeaveNoTemporaryFile)
{
    WriteFileBytes(dir_ / "src", std::string(200000, 'n'));
    WriteFileBytes(dir_ / "dst", "old");
    ASSERT_TRUE(CopyFileOver(dir_ / "src", dir_ / "dst")) << LastErrorText();
    ASSERT_TRUE(CopyFileOver(dir_ / "src", dir_ / "new")) << LastErrorText();
    EXPECT_EQ(ReadFileBytes(dir_ / "dst"), std::string(200000, 'n'));
    EXPECT_EQ(DirectoryNames(dir_.Path()), (std::vector<std::string>{"dst", "new", "src"}));
}

bool IsReadOnly(const std::string& path)
{
#ifdef _WIN32
    const DWORD attrs = GetFileAttributesA(path.c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY) != 0;
#else
    struct stat st {};
    return ::stat(NativePath(path).c_str(), &st) == 0 && (st.st_mode & S_IWUSR) == 0;
#endif
}

// The copy takes the source's read-only state, or none when plain (what the
// next update needs to replace it); the target's own state never matters
// once it may be replaced.
TEST_F(Files, ACopyIsReadOnlyOnlyWhenItsSourceIsAndItIsNotPlain)
{
    const struct {
        const char* name;
        bool readOnlySource;
        CopyAttributes attributes;
        bool readOnlyCopy;
    } cases[] = {
        {"a writable source", false, CopyAttributes::OfSource, false},
        {"a read-only source", true, CopyAttributes::OfSource, true},
        {"a read-only source, plain", true, CopyAttributes::Plain, false},
        {"a writable source, plain", false, CopyAttributes::Plain, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* target : {"dst", "fresh"}) {
            SCOPED_TRACE(target);
            if (FileExists(dir_ / target)) {
                ASSERT_TRUE(ClearReadOnly(dir_ / target));
                WriteFileBytes(dir_ / target, "old");
            }
            if (FileExists(dir_ / "src")) {
                SetReadOnly(dir_ / "src", false);
            }
            WriteFileBytes(dir_ / "src", c.name);
            SetReadOnly(dir_ / "src", c.readOnlySource);
            ASSERT_TRUE(CopyFileOver(dir_ / "src", dir_ / target, c.attributes)) << LastErrorText();
            EXPECT_EQ(ReadFileBytes(dir_ / target), c.name);
            EXPECT_EQ(IsReadOnly(dir_ / target), c.readOnlyCopy);
            EXPECT_EQ(IsReadOnly(dir_ / "src"), c.readOnlySource);
        }
        ClearReadOnly(dir_ / "fresh");
        std::remove(NativePath(dir_ / "fresh").c_str());
    }
    SetReadOnly(dir_ / "src", false);
    ClearReadOnly(dir_ / "dst");
}

// What a killed copy leaves is what the next start removes: while the copy
// runs, its bytes lie beside the target under a name IsCopyTemporaryName
// knows; afterwards only the target is there.
TEST_F(Files, ACopyUnderWayLiesBesideItsTargetUnderATemporaryName)
{
    const std::string big(3 << 20, 'b');
    WriteFileBytes(dir_ / "src", big);
    std::vector<std::string> seen;
    std::uint64_t ticks = 0;
    {
        // A clock that moves with every look: the pump runs between pieces.
        const ThreadPump pump(
            [&] {
                for (const std::string& name : DirectoryNames(dir_.Path())) {
                    if (name != "src" && std::find(seen.begin(), seen.end(), name) == seen.end()) {
                        seen.push_back(name);
                    }
                }
            },
            1, [&] { return ++ticks; });
        ASSERT_TRUE(CopyFileOver(dir_ / "src", dir_ / "dst")) << LastErrorText();
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(IsCopyTemporaryName(seen[0])) << seen[0];
    EXPECT_TRUE(ReadFileBytes(dir_ / "dst") == big);
    EXPECT_EQ(DirectoryNames(dir_.Path()), (std::vector<std::string>{"dst", "src"}));
}

// A file being written is moved over its target as MoveFileTo moves a closed
// one, whatever its mode: whole, under the new name only, replacing what was
// there. One that cannot be moved stays whole under its name, closed.
TEST_F(Files, AnOpenFileMovesOverItsTargetAsAClosedOneWould)
{
    const struct {
        const char* name;
        OutputFile::Mode mode;
    } modes[] = {{"truncate", OutputFile::Mode::Truncate},
                 {"movable", OutputFile::Mode::Movable},
                 {"append", OutputFile::Mode::Append}};
    for (const auto& m : modes) {
        SCOPED_TRACE(m.name);
        for (const bool existing : {true, false}) {
            SCOPED_TRACE(existing ? "over a file" : "to a new name");
            if (existing) {
                WriteFileBytes(dir_ / "dst", "old and longer");
            } else {
                DeleteFileAt(dir_ / "dst");
            }
            OutputFile out(dir_ / "part", m.mode);
            out.Write("new", 3);
            ASSERT_TRUE(out.MoveTo(dir_ / "dst")) << LastErrorText();
            EXPECT_EQ(ReadFileBytes(dir_ / "dst"), "new");
            EXPECT_EQ(DirectoryNames(dir_.Path()), std::vector<std::string>{"dst"});
        }
        OutputFile out(dir_ / "part", m.mode);
        out.Write("kept", 4);
        EXPECT_FALSE(out.MoveTo(dir_ / "nodir\\dst"));
        EXPECT_NE(LastErrorCode(), 0u);
        EXPECT_EQ(ReadFileBytes(dir_ / "part"), "kept");
        EXPECT_TRUE(DeleteFileAt(dir_ / "part")) << "closed";
    }
}

TEST_F(Files, MoveFileToRespectsReplace)
{
    WriteFileBytes(dir_ / "a", "A");
    WriteFileBytes(dir_ / "b", "B");
    EXPECT_FALSE(MoveFileTo(dir_ / "a", dir_ / "b", false));
    EXPECT_EQ(ReadFileBytes(dir_ / "a"), "A");
    EXPECT_EQ(ReadFileBytes(dir_ / "b"), "B");

    EXPECT_TRUE(MoveFileTo(dir_ / "a", dir_ / "b", true)) << LastErrorText();
    EXPECT_FALSE(FileExists(dir_ / "a"));
    EXPECT_EQ(ReadFileBytes(dir_ / "b"), "A");

    EXPECT_TRUE(MoveFileTo(dir_ / "b", dir_ / "c.exe", false)) << LastErrorText();
    EXPECT_EQ(ReadFileBytes(dir_ / "c.exe"), "A");
    EXPECT_FALSE(MoveFileTo(dir_ / "b", dir_ / "d", true)) << "the source is gone";

#ifndef _WIN32
    // As on Windows (which Wine running as root does not show): a read-only
    // target is not replaced.
    WriteFileBytes(dir_ / "ro", "RO");
    SetReadOnly(dir_ / "ro", true);
    EXPECT_FALSE(MoveFileTo(dir_ / "c.exe", dir_ / "ro", true));
    EXPECT_EQ(ReadFileBytes(dir_ / "ro"), "RO");
    EXPECT_TRUE(ClearReadOnly(dir_ / "ro"));
    EXPECT_TRUE(MoveFileTo(dir_ / "c.exe", dir_ / "ro", true)) << LastErrorText();
    EXPECT_EQ(ReadFileBytes(dir_ / "ro"), "A");
#endif
}

TEST_F(Files, DeleteFileAt)
{
    WriteFileBytes(dir_ / "f", "x");
    EXPECT_TRUE(DeleteFileAt(dir_ / "f"));
    EXPECT_FALSE(FileExists(dir_ / "f"));
    EXPECT_FALSE(DeleteFileAt(dir_ / "f"));
    EXPECT_EQ(LastErrorCode(), 2u);
}

TEST_F(Files, ReadWholeFileTakesEveryByteOrReportsFailure)
{
    // Past the first read's chunk, with NUL and CR LF bytes that a text mode
    // would drop or change.
    std::string big;
    for (int i = 0; big.size() < 200000; ++i) {
        big += std::to_string(i);
        big += std::string("\0\r\n\x1A\xD6\xD0", 6);
    }
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {{"empty", ""}, {"one byte", "x"}, {"large", big}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFileBytes(dir_ / "f", c.bytes);
        std::string read = "stale";
        ASSERT_TRUE(ReadWholeFile(dir_ / "f", read));
        EXPECT_EQ(read.size(), c.bytes.size());
        EXPECT_TRUE(read == c.bytes);
    }
    std::string read = "stale";
    EXPECT_FALSE(ReadWholeFile(dir_ / "missing", read));
    EXPECT_EQ(read, "");
    EXPECT_FALSE(ReadWholeFile(dir_.Path(), read));
}

TEST_F(Files, OutputFileTruncatesOrAppends)
{
    const std::string path = dir_ / "out";
    {
        OutputFile f(path);
        f.Write("hello world", 11);
        f.Close();
    }
    {
        OutputFile f(path, OutputFile::Mode::Truncate);
        f.Write("abc", 3);
    }  // the destructor closes
    EXPECT_EQ(ReadFileBytes(path), "abc");
    {
        OutputFile f(path, OutputFile::Mode::Append);
        f.Write("def", 3);
        EXPECT_EQ(ReadFileBytes(path), "abcdef") << "each write reaches the system at once";
        f.Write("", 0);
        f.Close();
        EXPECT_THROW(f.Write("x", 1), OsError);
    }
    {
        OutputFile f(dir_ / "new", OutputFile::Mode::Append);
        f.Write("1", 1);
    }
    EXPECT_EQ(ReadFileBytes(dir_ / "new"), "1");
}

TEST_F(Files, OutputFileInAMissingDirectoryThrowsWithTheCause)
{
    const std::string path = dir_ / "missing\\out";
    try {
        OutputFile f(path);
        FAIL() << "opened " << path;
    } catch (const OsError& e) {
        EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
        EXPECT_NE(e.Code(), 0u);
    }
}

#ifndef _WIN32
// Links can be made natively only: under Wine a link made by the program is
// a stub (nothing is created) and junctions fail, so the rule is shown here
// with real symbolic links; the Windows reading of links lives in IsLinkAt.
class LinkFreeTree : public Files {
protected:
    void SetUp() override
    {
        Files::SetUp();
        outside_ = dir_ / "outside/";
        tree_ = dir_ / "program/";
        ASSERT_TRUE(ForceDirectories(outside_ + "sub"));
        ASSERT_TRUE(ForceDirectories(tree_ + "Update"));
        WriteFileBytes(outside_ + "target.txt", "outside");
        WriteFileBytes(tree_ + "own.txt", "own");
        // A link to a directory, one to a file, and one inside a real directory.
        ASSERT_EQ(::symlink(outside_.c_str(), (tree_ + "dirlink").c_str()), 0);
        ASSERT_EQ(::symlink((outside_ + "target.txt").c_str(), (tree_ + "filelink.txt").c_str()), 0);
        ASSERT_EQ(::symlink(outside_.c_str(), (tree_ + "Update/sub").c_str()), 0);
        SetLinkFreeTree(tree_);
    }
    void TearDown() override
    {
        SetLinkFreeTree("");
        Files::TearDown();
    }
    std::string outside_, tree_;
};

TEST_F(LinkFreeTree, NothingIsWrittenThroughALinkBelowTheTree)
{
    const std::string src = tree_ + "own.txt";
    const struct {
        const char* what;
        std::function<bool()> op;
    } cases[] = {
        {"copy into a linked directory", [&] { return CopyFileOver(src, tree_ + "dirlink/new.txt"); }},
        {"copy over a file link", [&] { return CopyFileOver(src, tree_ + "filelink.txt"); }},
        {"copy into a link deeper down", [&] { return CopyFileOver(src, tree_ + "Update/sub/new.txt"); }},
        {"copy from a file link", [&] { return CopyFileOver(tree_ + "filelink.txt", tree_ + "copy.txt"); }},
        {"directories in a linked directory", [&] { return ForceDirectories(tree_ + "dirlink/a/b"); }},
        {"move into a linked directory", [&] { return MoveFileTo(src, tree_ + "dirlink/moved.txt", true); }},
        {"move a file link", [&] { return MoveFileTo(tree_ + "filelink.txt", tree_ + "x.txt", false); }},
        {"delete through a linked directory", [&] { return DeleteFileAt(tree_ + "dirlink/target.txt"); }},
        {"delete a file link", [&] { return DeleteFileAt(tree_ + "filelink.txt"); }},
        {"attributes through a link", [&] { return ClearReadOnly(tree_ + "filelink.txt"); }},
        {"open for writing through a link",
         [&] {
             try {
                 OutputFile f(tree_ + "dirlink/log.txt", OutputFile::Mode::Append);
                 return true;
             } catch (const OsError& e) {
                 EXPECT_EQ(e.Code(), kLinkRefusedCode);
                 return false;
             }
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(c.op());
        EXPECT_EQ(LastErrorCode(), kLinkRefusedCode);
        // Outside and the links as they were.
        EXPECT_EQ(DirectoryNames(outside_), (std::vector<std::string>{"sub", "target.txt"}));
        EXPECT_EQ(ReadFileBytes(outside_ + "target.txt"), "outside");
        EXPECT_EQ(ReadFileBytes(tree_ + "own.txt"), "own");
        EXPECT_EQ(DirectoryNames(tree_),
                  (std::vector<std::string>{"Update", "dirlink", "filelink.txt", "own.txt"}));
    }
}

TEST_F(LinkFreeTree, OrdinaryPathsTheTreesOwnLinksAndPathsOutsidePass)
{
    EXPECT_TRUE(ForceDirectories(tree_ + "Update/a/b"));
    EXPECT_TRUE(CopyFileOver(tree_ + "own.txt", tree_ + "Update/a/b/c.txt"));
    EXPECT_TRUE(MoveFileTo(tree_ + "Update/a/b/c.txt", tree_ + "Update/d.txt", false));
    EXPECT_TRUE(DeleteFileAt(tree_ + "Update/d.txt"));
    // Outside the tree the rule does not look.
    EXPECT_TRUE(CopyFileOver(tree_ + "own.txt", outside_ + "sub/copied.txt"));
    // The tree reached through a link of its own path: its own links do not count.
    const std::string alias = dir_ / "alias";
    ASSERT_EQ(::symlink(tree_.c_str(), alias.c_str()), 0);
    SetLinkFreeTree(alias + "/");
    EXPECT_TRUE(CopyFileOver(alias + "/own.txt", alias + "/Update/e.txt"));
    EXPECT_FALSE(CopyFileOver(alias + "/own.txt", alias + "/dirlink/e.txt"));
    // Either separator names the same components.
    SetLinkFreeTree(tree_);
    EXPECT_TRUE(CrossesLinkBelowTree(tree_ + "Update\\sub\\x"));
    EXPECT_TRUE(CrossesLinkBelowTree(tree_ + "dirlink"));
    EXPECT_FALSE(CrossesLinkBelowTree(tree_ + "own.txt"));
    SetLinkFreeTree("");
    EXPECT_TRUE(CopyFileOver(tree_ + "own.txt", tree_ + "dirlink/free.txt")) << "the rule lifted";
}

// A 0x5C after a byte that leads a double-byte character of code page 936 is
// a separator where the system's code page has no such character (1252):
// the link named by the bytes before it is found whatever the code page.
TEST_F(LinkFreeTree, ALinkNamedWithAByteThatMayLeadACharacterIsFound)
{
    const struct {
        const char* name;
        std::string link;
    } cases[] = {
        {"0xA1, a GB2312 lead byte", "\xA1"},
        {"0x81, a GBK and Shift-JIS lead byte", "\x81"},
        {"a whole GB2312 character before the separator", "a\xB0\xA1"},
        {"a lead byte ending a longer name", "dir\xFE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(::symlink(outside_.c_str(), (tree_ + c.link).c_str()), 0);
        EXPECT_TRUE(CrossesLinkBelowTree(tree_ + c.link + "\\new.txt"));
        EXPECT_TRUE(CrossesLinkBelowTree(tree_ + c.link + "\\a\\b.txt"));
        EXPECT_FALSE(CrossesLinkBelowTree(tree_ + c.link + "x\\new.txt"));
        ASSERT_EQ(::unlink((tree_ + c.link).c_str()), 0);
    }
}
#endif
