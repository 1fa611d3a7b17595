// The run sequence and the local update, in-process against a local HTTP
// server: the check and its box, the silent update from the command line to
// the immediate end, the two passes that back up and copy the staged files,
// the progress messages, and the start of the client.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "EngineFixture.h"
#include "scratch_dir.h"
#include "uDM.h"

namespace {

namespace fs = std::filesystem;

// The exit code expected from a run that ends at once after its update, such as a silent update or
// each start of the journal test.
const std::uint32_t kEnd = 4194304;

class RunSequenceTest : public EngineFixture {
protected:
    // Clears the progress form factory, wizard runner and arguments before the base teardown, so
    // no hook is left for the next test.
    void TearDown() override
    {
        SetProgressFormFactory({});
        SetWizardRunner({});
        platform::SetArgs(0, nullptr);
        EngineFixture::TearDown();
    }

    // argv_ points into the strings of args_ and ends with nullptr; the count includes the program
    // name.
    void SetArgs(const std::vector<std::string>& AArgs)
    {
        args_.assign(1, "Update.exe");
        args_.insert(args_.end(), AArgs.begin(), AArgs.end());
        argv_.clear();
        for (std::string& a : args_) {
            argv_.push_back(a.data());
        }
        argv_.push_back(nullptr);
        platform::SetArgs(static_cast<int>(args_.size()), argv_.data());
    }

    // A data module with its directories and manager, the files to update
    // set by hand: records of the manager's list, as the reader makes them.
    std::unique_ptr<TDM> ModuleWith(std::uint8_t AKind, const std::vector<std::string>& AFiles)
    {
        auto dm = std::make_unique<TDM>();
        // InitDirs sets up the directories and the manager used below.
        dm->InitDirs();
        TUpdateManager& manager = *dm->FUpdateManager;
        manager.FUpdateKind = AKind;
        for (const std::string& path : AFiles) {
            // The record fields are filled as the list reader would fill them, with the path given
            // twice.
            manager.FFileRcds.Add(std::make_unique<TFileRcd>(TFileRcd{path, path, "1", "", ""}));
            // FUpdateFiles takes the record just added at index Count() - 1, which FFileRcds keeps
            // owning.
            manager.FUpdateFiles.Add(*manager.FFileRcds[manager.FFileRcds.Count() - 1]);
        }
        return dm;
    }

    // The Windows attribute, or the owner's write bit natively.
    static bool IsReadOnly(const std::string& APath)
    {
#ifdef _WIN32
        // A missing file yields INVALID_FILE_ATTRIBUTES and counts as not read-only.
        const DWORD attributes = GetFileAttributesA(APath.c_str());
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
#else
        return (fs::status(APath).permissions() & fs::perms::owner_write) == fs::perms::none;
#endif
    }

private:
    std::vector<std::string> args_;
    std::vector<char*> argv_;
};

// ---------------------------------------------------------------------------
// Progress of the local update

TEST_F(RunSequenceTest, TheProgressWindowHearsEachFileOfBothPassesExceptInASilentUpdate)
{
    // Each pass sends one work message per listed file with its index 0, 1, 2, whether or not the
    // file is staged. The first pass closes with END and the second with CLOSE, giving eight
    // messages for kinds 0 and 2. Kind 1, the silent update, makes no form, sends nothing and
    // leaves FProgressWnd at 0.
    const TRecorded work0{WM_PROC_PROGRESS, 0, UM_PROGRESS_WORK, ""};
    const TRecorded work1{WM_PROC_PROGRESS, 1, UM_PROGRESS_WORK, ""};
    const TRecorded work2{WM_PROC_PROGRESS, 2, UM_PROGRESS_WORK, ""};
    const TRecorded end{WM_PROC_PROGRESS, 0, UM_PROGRESS_END, ""};
    const TRecorded close{WM_PROC_PROGRESS, 0, UM_PROGRESS_CLOSE, ""};
    const struct {
        const char* name;
        std::uint8_t kind;
        int windows;
        std::vector<TRecorded> messages;
    } cases[] = {
        {"normal", 0, 1, {work0, work1, work2, end, work0, work1, work2, close}},
        {"mandatory", 2, 1, {work0, work1, work2, end, work0, work1, work2, close}},
        {"silent", 1, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TRecordingWindow form;
        int made = 0;
        // Counts the forms made and hands back the recording window, so the test can check one
        // form per update.
        SetProgressFormFactory([&](TDM&) {
            ++made;
            return form.Handle();
        });
        auto dm = ModuleWith(c.kind, {"a.dll", "b.dll", "c.dll"});
        dm->UpdateLocalFiles();
        EXPECT_EQ(made, c.windows);
        EXPECT_EQ(dm->FProgressWnd, c.windows ? form.Handle() : platform::Hwnd{0});
        EXPECT_EQ(form.Messages, c.messages);
    }
}

// The factory's exception reaches the caller, yet a.dll already holds the staged content, so the
// copy does not depend on the form.
TEST_F(RunSequenceTest, BothPassesRunWhenTheFormCannotBeMade)
{
    WriteProgramFile("Update\\a.dll", "new");
    SetProgressFormFactory([](TDM&) -> platform::Hwnd { throw std::runtime_error("no window"); });
    auto dm = ModuleWith(0, {"a.dll"});
    EXPECT_THROW(dm->UpdateLocalFiles(), std::runtime_error);
    EXPECT_EQ(ReadProgramFile("a.dll"), "new");
    // Removes the copied file so no later test finds an a.dll it did not write.
    fs::remove(ProgramPath("a.dll"));
}

// ---------------------------------------------------------------------------
// The two passes

TEST_F(RunSequenceTest, BacksUpWhatItReplacesAndCopiesEveryStagedFile)
{
    // Installed: Main.exe, readme.txt (read-only). Staged: Main.exe,
    // sub\new.dll, readme.txt; missing.dll is listed but not staged.
    WriteProgramFile("Main.exe", "main 1.0");
    WriteProgramFile("readme.txt", "readme 1.0");
    // The read-only readme.txt makes its replacement fail.
    SetReadOnly(ProgramPath("readme.txt"), true);
    ASSERT_TRUE(IsReadOnly(ProgramPath("readme.txt")));
    WriteProgramFile("Update\\Main.exe", "main 2.0");
    WriteProgramFile("Update\\sub\\new.dll", "new in 2.0");
    WriteProgramFile("Update\\readme.txt", "readme 2.0");
    // Kind 1 makes no progress form; missing.dll is listed but has no staged copy.
    auto dm = ModuleWith(1, {"Main.exe", "sub\\new.dll", "missing.dll", "readme.txt"});

    dm->UpdateLocalFiles();

    // A file that existed beforehand gets a backup with its old content; sub\new.dll had nothing
    // to back up. readme.txt is backed up but keeps its old content because the copy over it
    // failed, and no .~upd file remains beside any path.
    const struct {
        const char* path;
        std::string installed;  // "-": no file
        std::string backup;
    } expected[] = {
        {"Main.exe", "main 2.0", "main 1.0"},
        {"sub\\new.dll", "new in 2.0", "-"},
        {"missing.dll", "-", "-"},
        {"readme.txt", "readme 1.0", "readme 1.0"},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.path);
        EXPECT_EQ(ProgramFileExists(e.path) ? ReadProgramFile(e.path) : "-", e.installed);
        const std::string backup = std::string("Backup\\") + e.path;
        EXPECT_EQ(ProgramFileExists(backup) ? ReadProgramFile(backup) : "-", e.backup);
        EXPECT_FALSE(ProgramFileExists(std::string(e.path) + ".~upd"));
    }
    // The read-only file was not replaced, said so, and is writable now.
    EXPECT_FALSE(IsReadOnly(ProgramPath("readme.txt")));
    const std::string staged = ProgramDir + "Update\\readme.txt";
    std::string failure;
    // The last failure trace is kept. It must end with "]:" and the staged path, and the log must
    // hold the same text without the marker and blank.
    for (const std::string& t : Traces) {
        if (t.find("文件更新失败[") != std::string::npos) {
            failure = t;
        }
    }
    ASSERT_FALSE(failure.empty());
    // Taking staged.size() + 2 characters from the end yields "]:" followed by the staged path.
    EXPECT_EQ(failure.substr(failure.size() - staged.size() - 2), "]:" + staged);
    EXPECT_NE(LogText(*dm->FUpdateManager->FUpdate->FLog).find(failure.substr(std::string("☆ ").size())),
              std::string::npos);
    EXPECT_TRUE(HasTrace("正在备份文件:" + ProgramDir + "Main.exe"));
    EXPECT_TRUE(HasTrace("正在更新文件:" + ProgramDir + "Update\\sub\\new.dll"));
    EXPECT_FALSE(HasTrace("正在更新文件:" + ProgramDir + "Update\\missing.dll"));
}

// A directory where Backup\Main.exe belongs makes the backup copy fail, but the update goes on and
// Main.exe still gets the new content.
TEST_F(RunSequenceTest, AFailedBackupIsLoggedAndTheFileStillReplaced)
{
    WriteProgramFile("Main.exe", "main 1.0");
    WriteProgramFile("Update\\Main.exe", "main 2.0");
    // A folder where the backup belongs: the copy to it fails.
    fs::create_directories(ProgramPath("Backup\\Main.exe\\inside"));
    auto dm = ModuleWith(1, {"Main.exe"});

    dm->UpdateLocalFiles();

    EXPECT_EQ(ReadProgramFile("Main.exe"), "main 2.0");
    const std::string prefix = "文件备份失败[";
    const std::string suffix = "]:" + ProgramDir + "Main.exe";
    std::string failure;
    for (const std::string& t : Traces) {
        // rfind at position 0 is a prefix test; the marker and blank are cut off before comparing
        // with the log.
        if (t.rfind("☆ " + prefix, 0) == 0) {
            failure = t.substr(std::string("☆ ").size());
        }
    }
    ASSERT_FALSE(failure.empty());
    // Longer than prefix plus suffix means a cause was written between the brackets.
    ASSERT_GT(failure.size(), prefix.size() + suffix.size());  // the cause is named
    EXPECT_EQ(failure.substr(failure.size() - suffix.size()), suffix);
    const std::string log = LogText(*dm->FUpdateManager->FUpdate->FLog);
    // In the log the failure text follows an error label and a blank.
    EXPECT_NE(log.find("错误 " + failure), std::string::npos) << log;
}

TEST_F(RunSequenceTest, AnEntryThatLeavesTheProgramIsNeverTouched)
{
    // The first entry's path climbs out of the program directory. CheckUpdate returns false and
    // that entry is never fetched or written, while ok.dll is still fetched and installed.
    Server->Set("M1.dat", ListText(1, {Entry("..\\outside.dll", "x"), Entry("ok.dll", "ok")}));
    Server->Set("outside.dll", "x");
    Server->Set("ok.dll", "ok");
    TDM dm;
    dm.InitDirs();
    dm.FMarketCode = "M1";
    EXPECT_FALSE(dm.CheckUpdate());
    EXPECT_EQ(ReadProgramFile("ok.dll"), "ok");
    // ProgramPath("") ends in a separator, so the first parent_path only drops the empty last
    // part; the second reaches the directory that "..\outside.dll" would name.
    EXPECT_FALSE(fs::exists(fs::path(ProgramPath("")).parent_path().parent_path() / "outside.dll"));
    EXPECT_EQ(Server->Requests(), (std::vector<std::string>{"M1.dat", "Note.txt", "ok.dll"}));
    EXPECT_TRUE(HasTrace("升级文件非法,文件解析失败,原因:文件路径[..\\outside.dll]非法,必须是程序目录下的相对路径"));
    fs::remove(ProgramPath("ok.dll"));
}

// ---------------------------------------------------------------------------
// The run from the command line

TEST_F(RunSequenceTest, AnUnsuccessfulCheckIsShownOnlyWhenAskedFor)
{
    // An empty list means no update. With the flag off nothing is shown. With it on, one box
    // appears, owned by FCallerWnd 77, with OK and an error icon.
    Server->Set("M1.dat", ListText(0, {}));
    for (bool flag : {false, true}) {
        SCOPED_TRACE(flag);
        Boxes.clear();
        TDM dm;
        dm.InitDirs();
        dm.FMarketCode = "M1";
        dm.FCallerWnd = 77;
        dm.FShowNoUpdate = flag;
        EXPECT_FALSE(dm.CheckUpdate());
        if (!flag) {
            EXPECT_TRUE(Boxes.empty());
            continue;
        }
        ASSERT_EQ(Boxes.size(), 1u);
        EXPECT_EQ(Boxes[0].text, "没有需要升级的文件!");
        EXPECT_EQ(Boxes[0].caption, "系统升级");
        EXPECT_EQ(Boxes[0].owner, platform::Hwnd{77});
        EXPECT_EQ(Boxes[0].style, platform::kMbOk | platform::kMbIconError);
    }
}

TEST_F(RunSequenceTest, ASilentUpdateRunsToTheImmediateEnd)
{
    // readme.txt already matches its listed content and its staged copy, so it is never fetched.
    WriteProgramFile("Main.exe", "main 1.0");
    WriteProgramFile("readme.txt", "same");
    // The list path sub\new.dll is requested as sub/new.dll.
    Server->Set("M1.dat", ListText(1, {Entry("Main.exe", "main 2.0"), Entry("readme.txt", "same"),
                                       Entry("sub\\new.dll", "new")}));
    Server->Set("Main.exe", "main 2.0");
    Server->Set("sub/new.dll", "new");
    WriteProgramFile("Update\\readme.txt", "same");
    int wizards = 0;
    // A silent run must not reach the wizard, and a progress form would throw, so both counts
    // prove the update ran without either.
    SetWizardRunner([&](TDM&) { ++wizards; });
    SetProgressFormFactory([](TDM&) -> platform::Hwnd { throw std::logic_error("a window in a silent update"); });
    // The sixth value "1" asks for a report of an unsuccessful check, which produces the one box
    // checked below.
    SetArgs({"1234", "m1", "0", "", "", "1"});

    EXPECT_EQ(ExitCodeOf([] { RunApplication(); }), kEnd);

    EXPECT_EQ(ReadProgramFile("Main.exe"), "main 2.0");
    EXPECT_EQ(ReadProgramFile("sub\\new.dll"), "new");
    EXPECT_EQ(ReadProgramFile("Backup\\Main.exe"), "main 1.0");
    EXPECT_EQ(Server->Requests(), (std::vector<std::string>{"M1.dat", "Note.txt", "Main.exe", "sub/new.dll"}));
    EXPECT_EQ(wizards, 0);
    // Asked for a report: the check reports nothing to do, with no text.
    ASSERT_EQ(Boxes.size(), 1u);
    EXPECT_EQ(Boxes[0].caption, "系统升级");
    EXPECT_EQ(Boxes[0].text, "");
}

// Kind 0 with a file to update hands the module to the wizard runner, which sees the update list.
// RunApplication then returns 0 without the exit hook and with no box.
TEST_F(RunSequenceTest, FilesToUpdateGoToTheWizardAndEndNormally)
{
    Server->Set("M1.dat", ListText(0, {Entry("Main.exe", "main 2.0")}));
    std::vector<std::string> seen;
    SetWizardRunner([&](TDM& ADM) { seen = ADM.FUpdateManager->FUpdateFiles.Paths(); });
    SetArgs({"1234", "m1"});
    // The inner EXPECT checks the return value; -1 from ExitCodeOf shows no exit was asked for.
    EXPECT_EQ(ExitCodeOf([] { EXPECT_EQ(RunApplication(), 0); }), -1);
    EXPECT_EQ(seen, std::vector<std::string>{"Main.exe"});
    EXPECT_TRUE(Boxes.empty());
}

// ---------------------------------------------------------------------------
// Across starts: the apply journal

// True when a temporary file of a copy is left anywhere below the program.
bool CopyTemporaryLeft(const std::string& ADir)
{
    // With the error_code overloads an unreadable directory ends the walk instead of throwing, and
    // the walk then reports nothing left.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(ADir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (platform::IsCopyTemporaryName(it->path().filename().string())) {
            return true;
        }
    }
    return false;
}

// Five starts share the server, files and journal in order. Temp\Apply.jnl holds one tab-separated
// line per entry: a letter, a count, the MD5 of the listed content and the path. While a.dll stays
// read-only its count rises 1, 2, 3, and the fourth start drops it and leaves no journal. b.dll,
// done on the first start, leaves the journal after it. After the first start the staged a.dll is
// reused and not fetched again. b.dll, edited before the last start, keeps the edited text.
TEST_F(RunSequenceTest, ALockedFileIsRetriedOnThreePassesThenDroppedAndAnEditedFileIsLeftAlone)
{
    Server->Set("M1.dat", ListText(1, {Entry("a.dll", "a2"), Entry("b.dll", "b2")}));
    Server->Set("a.dll", "a2");
    Server->Set("b.dll", "b2");
    WriteProgramFile("a.dll", "a1");
    const struct {
        const char* name;
        bool locked;         // a.dll cannot be replaced during this start
        std::string editB;   // written over b.dll before the start
        std::vector<std::string> fetched;  // after the list
        std::string journal;               // "" none
        std::string a, b;
        const char* logged;
    } starts[] = {
        {"first start: a.dll is locked", true, "", {"Note.txt", "a.dll", "b.dll"},
         "P\t1\t" + Md5Of("a2") + "\ta.dll\r\nD\t1\t" + Md5Of("b2") + "\tb.dll\r\n", "a1", "b2", nullptr},
        // Its staged copy is whole and checked: copied again, not fetched.
        {"second start: a.dll is tried again", true, "", {"Note.txt"}, "P\t2\t" + Md5Of("a2") + "\ta.dll\r\n", "a1", "b2",
         "上次升级未完成,重新更新文件:a.dll"},
        {"third start: a.dll is tried again", true, "", {"Note.txt"}, "P\t3\t" + Md5Of("a2") + "\ta.dll\r\n", "a1", "b2",
         "上次升级未完成,重新更新文件:a.dll"},
        {"fourth start: a.dll is dropped", true, "", {}, "", "a1", "b2", "文件多次更新失败,不再重试:a.dll"},
        {"b.dll changed by hand is left alone", false, "my settings", {}, "", "a1", "my settings", nullptr},
    };
    for (const auto& s : starts) {
        SCOPED_TRACE(s.name);
        if (!s.editB.empty()) {
            WriteProgramFile("b.dll", s.editB);
        }
        // A file is locked by the read-only attribute for the whole start, then made writable
        // before its content is read.
        SetReadOnly(ProgramPath("a.dll"), s.locked);
        Server->ClearRequests();
        Traces.clear();
        SetArgs({"1234", "m1"});

        EXPECT_EQ(ExitCodeOf([] { RunApplication(); }), kEnd);

        std::vector<std::string> requests{"M1.dat"};
        requests.insert(requests.end(), s.fetched.begin(), s.fetched.end());
        EXPECT_EQ(Server->Requests(), requests);
        // A missing journal is compared as "".
        EXPECT_EQ(ProgramFileExists("Temp\\Apply.jnl") ? ReadProgramFile("Temp\\Apply.jnl") : "", s.journal);
        SetReadOnly(ProgramPath("a.dll"), false);
        EXPECT_EQ(ReadProgramFile("a.dll"), s.a);
        EXPECT_EQ(ReadProgramFile("b.dll"), s.b);
        if (s.logged) {
            EXPECT_TRUE(HasTrace(s.logged)) << s.logged;
        }
        // No copy temporary may remain after any start.
        EXPECT_FALSE(CopyTemporaryLeft(ProgramPath("")));
    }
}

TEST_F(RunSequenceTest, ARunEndedBetweenDownloadAndCopyIsRepairedByTheNextAndLeavesNoJournal)
{
    Server->Set("M1.dat", ListText(0, {Entry("a.dll", "a2"), Entry("sub\\new.dll", "n2")}));
    Server->Set("a.dll", "a2");
    Server->Set("sub/new.dll", "n2");
    WriteProgramFile("a.dll", "a1");
    // The first run is killed once every file is staged, as its copy pass
    // begins; the second runs the queue to its end.
    bool killed = false;
    // The wizard runner downloads the files itself. On the first run only, FOnUpdateLocal is
    // replaced by an exit with kEnd, so that run ends after staging and before copying, leaving
    // old a.dll, its staged copy and the journal.
    SetWizardRunner([&](TDM& ADM) {
        if (!killed) {
            killed = true;
            // The replacement is set on the first run's manager only, so the second run's manager
            // does not carry it.
            ADM.FUpdateManager->FOnUpdateLocal = [] { throw ExitCalled{kEnd}; };
        }
        ADM.FUpdateManager->FUpdate->DoDownload();
    });
    SetArgs({"1234", "m1"});
    EXPECT_EQ(ExitCodeOf([] { RunApplication(); }), kEnd);
    EXPECT_EQ(ReadProgramFile("a.dll"), "a1");
    EXPECT_EQ(ReadProgramFile("Update\\a.dll"), "a2");
    EXPECT_TRUE(ProgramFileExists("Temp\\Apply.jnl"));

    // The second run finds the journal, copies both files, returns normally, and removes the
    // journal and its .new file.
    EXPECT_EQ(ExitCodeOf([] { RunApplication(); }), -1);
    EXPECT_EQ(ReadProgramFile("a.dll"), "a2");
    EXPECT_EQ(ReadProgramFile("sub\\new.dll"), "n2");
    EXPECT_TRUE(HasTrace("上次升级未完成,重新更新文件:a.dll"));
    EXPECT_FALSE(ProgramFileExists("Temp\\Apply.jnl"));
    EXPECT_FALSE(ProgramFileExists("Temp\\Apply.jnl.new"));
    EXPECT_FALSE(CopyTemporaryLeft(ProgramPath("")));
}

#ifndef _WIN32
// Natively a "program" is a script that leaves a mark where it was started.
TEST_F(RunSequenceTest, TheClientStartedIsTheCallersElseTheDefault)
{
    // The file the started script writes; its content tells which client ran.
    const std::string mark = ProgramPath("client-started");
    // Writes a shell script that echoes AWho into the mark file, then adds owner execute so it can
    // be started.
    auto script = [&](const std::string& APath, const std::string& AWho) {
        WriteProgramFile(APath, "#!/bin/sh\necho " + AWho + " > '" + mark + "'\n");
        fs::permissions(ProgramPath(APath), fs::perms::owner_exec, fs::perm_options::add);
    };
    script("sub/caller.sh", "caller");
    script("Client.exe", "default");
    // ShowWizard starts FClientExe when it names an existing file. Otherwise, including for an
    // empty name, it starts Client.exe in the program directory.
    const struct {
        const char* name;
        std::string clientExe;
        std::string started;
    } cases[] = {
        {"the caller's client", ProgramPath("sub/caller.sh"), "caller"},
        {"a missing client: the default", ProgramPath("sub/gone.exe"), "default"},
        {"no client named: the default", "", "default"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the mark first, so a mark from the previous case cannot satisfy this one.
        fs::remove(mark);
        TDM dm;
        dm.FClientExe = c.clientExe;
        dm.ShowWizard();
        // The test waits for the mark by pumping messages, with a limit of 30000, instead of
        // reading it at once.
        ASSERT_TRUE(platform::PumpMessagesUntil([&] { return ReadProgramFile("client-started") == c.started + "\n"; },
                                                30000))
            << ReadProgramFile("client-started");
    }
}
#endif

}  // namespace
