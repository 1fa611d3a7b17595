// Closing the client before the wizard, and the updater's replacement of its
// own executable: the box and its answers against a real child process, the
// quoting of the restart line, the digest rule, the move aside and its undo.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#ifndef _WIN32
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

#include "EngineFixture.h"
#include "platform/text.h"
#include "signed_list_vectors.h"
#include "scratch_dir.h"
#include "uDM.h"

namespace {

namespace fs = std::filesystem;

const std::uint32_t kEnd = 4194304;

std::string FromHex(std::string_view AHex)
{
    std::string out;
    for (std::size_t i = 0; i + 1 < AHex.size(); i += 2) {
        out += static_cast<char>(std::stoi(std::string(AHex.substr(i, 2)), nullptr, 16));
    }
    return out;
}

// ---------------------------------------------------------------------------
// Quoting of the restart values

TEST(QuoteParamTest, EveryValueComesBackAtItsPositionThroughTheRuntimesSplit)
{
    const struct {
        const char* value;
        const char* quoted;
    } cases[] = {
        {"", R"("")"},
        {"M1", R"("M1")"},
        {R"(C:\PROGRAM FILES\APP\CLIENT.EXE)", R"("C:\PROGRAM FILES\APP\CLIENT.EXE")"},
        {R"(C:\DIR\)", R"("C:\DIR\\")"},
        {R"(C:\DIR\\)", R"("C:\DIR\\\\")"},
        {R"(say "hi")", R"("say \"hi\"")"},
        {R"(a\"b)", R"("a\\\"b")"},
        {"tab\there", "\"tab\there\""},
        {"  ", R"("  ")"},
        {"客户端 程序", "\"客户端 程序\""},
        // GBK characters whose second byte is 0x5C: no backslash to double.
        {"C:\\\x81\x5C", "\"C:\\\x81\x5C\""},
        {"\x81\x5C\"", "\"\x81\x5C\\\"\""},
        {"\x81\x5C\\", "\"\x81\x5C\\\\\""},
        {"\x81\x5C\x81\x5C x", "\"\x81\x5C\x81\x5C x\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(QuoteParam(c.value), c.quoted);
        EXPECT_EQ(platform::SplitCommandLine(QuoteParam(c.value)), std::vector<std::string>{c.value});
    }
}

// The restarted updater's runtime splits its line by the system's code page:
// a 0x5C after a byte is a backslash unless that code page makes the byte a
// lead byte.
TEST(QuoteParamTest, ABackslashAfterAHighByteIsOneWhereTheSystemsCodePageSaysSo)
{
    const struct {
        unsigned codePage;
        const char* value;
        const char* quoted;
    } cases[] = {
        {936, "C:\\\x81\x5C", "\"C:\\\x81\x5C\""},
        {1252, "C:\\\x81\x5C", "\"C:\\\x81\x5C\\\""},
        {1252, "\xA1\x5C\"", "\"\xA1\x5C\\\\\"\""},
        {932, "\x81\x5C", "\"\x81\x5C\""},
        {932, "\xA1\x5C", "\"\xA1\x5C\\\""},  // 0xA1 is a katakana of its own there
        {949, "\xFE\x5C", "\"\xFE\x5C\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.codePage) + " " + c.value);
        platform::SetAnsiCodePage(c.codePage);
        EXPECT_EQ(QuoteParam(c.value), c.quoted);
        EXPECT_EQ(platform::SplitCommandLine(QuoteParam(c.value) + " x"), (std::vector<std::string>{c.value, "x"}));
    }
    platform::SetAnsiCodePage(0);
}

TEST(QuoteParamTest, TheRestartLineCarriesTheSixValuesInOrder)
{
    const struct {
        const char* name;
        std::int32_t pid;
        const char* market;
        platform::Hwnd wnd;
        const char* client;
        const char* extra;
        bool flag;
        std::vector<std::string> expected;
    } cases[] = {
        {"plain", 1234, "M1", 77, "C:\\APP\\CLIENT.EXE", "X", true,
         {"1234", "M1", "77", "C:\\APP\\CLIENT.EXE", "X", "1"}},
        {"blanks and an empty value", 8, "M1", 0, "C:\\PROGRAM FILES\\A B\\C.EXE", "", false,
         {"8", "M1", "0", "C:\\PROGRAM FILES\\A B\\C.EXE", "", "0"}},
        {"a handle above 2^31 stays unsigned", 5, "M", 0x80000010u, "", "", false,
         {"5", "M", "2147483664", "", "", "0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TDM dm;
        dm.FClientPID = c.pid;
        dm.FMarketCode = c.market;
        dm.FCallerWnd = c.wnd;
        dm.FClientExe = c.client;
        dm.FExtraParam = c.extra;
        dm.FShowNoUpdate = c.flag;
        EXPECT_EQ(platform::SplitCommandLine(dm.RestartParams()), c.expected) << dm.RestartParams();
    }
}

// ---------------------------------------------------------------------------
// Self-replacement

class SelfUpdateTest : public EngineFixture {
protected:
    void TearDown() override
    {
        std::error_code ec;
        for (const std::string& f : Extra) {
            fs::remove(ProgramPath(f), ec);
        }
        EngineFixture::TearDown();
    }

    std::unique_ptr<TDM> Module(const std::string& ASelf)
    {
        auto dm = std::make_unique<TDM>();
        dm->InitDirs();
        dm->FSelfExe = ProgramDir + ASelf;
        dm->FMarketCode = "M1";
        Extra.push_back(ASelf);
        Extra.push_back(ASelf + ".exe");
        return dm;
    }

    // The staged list of the last run, naming these files.
    void StageList(const std::vector<std::string>& AEntries)
    {
        WriteProgramFile("Update\\M1.dat", ListText(0, AEntries));
    }

    std::vector<std::string> Extra;
};

TEST_F(SelfUpdateTest, NothingHappensWithoutADifferingVouchedCopy)
{
    const struct {
        const char* name;
        const char* staged;  // nullptr: none
        std::string listed;  // the list's digest for it; "" no entry
    } cases[] = {
        {"no staged copy", nullptr, Md5Of("new")},
        {"an equal staged copy", "old", Md5Of("old")},
        {"a copy the list does not name", "new", ""},
        {"a copy whose list digest is malformed", "new", "not-a-digest"},
        {"a copy that differs from its list digest", "new", Md5Of("newer")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Traces.clear();
        auto dm = Module("Self.bin");
        WriteProgramFile("Self.bin", "old");
        fs::remove(ProgramPath("Update\\Self.bin"));
        if (c.staged != nullptr) {
            WriteProgramFile("Update\\Self.bin", c.staged);
        }
        StageList(c.listed.empty() ? std::vector<std::string>{Entry("Other.dll", "x")}
                                   : std::vector<std::string>{EntryWithDigest("Self.bin", c.listed)});
        EXPECT_EQ(ExitCodeOf([&] { dm->UpdateSelf(); }), -1);
        EXPECT_EQ(ReadProgramFile("Self.bin"), "old");
        EXPECT_FALSE(ProgramFileExists("Self.bin.exe"));
        const bool refused = c.staged != nullptr && std::string(c.staged) != "old";
        bool traced = false;
        for (const std::string& t : Traces) {
            traced = traced || t.find("升级程序副本校验失败") != std::string::npos;
        }
        EXPECT_EQ(traced, refused);
    }
}

// With a publisher's key the staged list vouches for a copy only by its
// SHA-256, and only while the list's kept signature verifies.
TEST_F(SelfUpdateTest, WithAKeyOnlyASignedSha256VouchesForACopy)
{
    using signed_vectors::kGood;
    const std::string goodSig = FromHex(kGood.SignatureHex);
    const struct {
        const char* name;
        std::string staged;
        std::string list;
        std::optional<std::string> signature;
    } cases[] = {
        {"no kept signature", signed_vectors::kMainContent, kGood.Text, std::nullopt},
        {"a kept signature of another list", signed_vectors::kMainContent, signed_vectors::kOlder.Text, goodSig},
        {"an entry without SHA-256", signed_vectors::kMainContent, signed_vectors::kMainWithoutSha.Text,
         FromHex(signed_vectors::kMainWithoutSha.SignatureHex)},
        {"a copy that differs from the SHA-256", "m3", kGood.Text, goodSig},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Traces.clear();
        WriteProgramFile("Update.ini", "[Config]\r\nDownUrl=" + Server->Url() + "\r\nPublicKey=" +
                                           signed_vectors::kKeyA + "\r\n");
        auto dm = Module("Main.exe");
        WriteProgramFile("Main.exe", "old");
        WriteProgramFile("Update\\Main.exe", c.staged);
        WriteProgramFile("Update\\M1.dat", c.list);
        fs::remove(ProgramPath("Update\\M1.dat.sig"));
        if (c.signature) {
            WriteProgramFile("Update\\M1.dat.sig", *c.signature);
        }
        EXPECT_EQ(ExitCodeOf([&] { dm->UpdateSelf(); }), -1);
        EXPECT_EQ(ReadProgramFile("Main.exe"), "old");
        EXPECT_FALSE(ProgramFileExists("Main.exe.exe"));
        bool traced = false;
        for (const std::string& t : Traces) {
            traced = traced || t.find("校验失败") != std::string::npos;
        }
        EXPECT_TRUE(traced);
    }
}

TEST_F(SelfUpdateTest, AnOldExecutableMovedAsideIsDeleted)
{
    for (bool readOnly : {false, true}) {
        SCOPED_TRACE(readOnly);
        auto dm = Module("Self.bin");
        WriteProgramFile("Self.bin.exe", "previous");
        SetReadOnly(ProgramPath("Self.bin.exe"), readOnly);
        dm->DeleteOldSelf();
        EXPECT_FALSE(ProgramFileExists("Self.bin.exe"));
    }
}

#ifndef _WIN32
// Natively the staged "executable" is a script that writes the values it was
// started with, one per line in brackets.
TEST_F(SelfUpdateTest, ADifferingCopyReplacesTheRunningOneAndRestartsItWithTheSameValues)
{
    const std::string got = ProgramPath("restarted-with");
    Extra.push_back("restarted-with");
    Extra.push_back("restarted-with.tmp");
    const std::string script = "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > '" + got +
                               ".tmp'\nmv '" + got + ".tmp' '" + got + "'\n";
    auto dm = Module("Self.sh");
    WriteProgramFile("Self.sh", "old");
    WriteProgramFile("Self.sh.exe", "left from before");
    WriteProgramFile("Update\\Self.sh", script);
    fs::permissions(ProgramPath("Update\\Self.sh"), fs::perms::owner_exec, fs::perm_options::add);
    StageList({Entry("Self.sh", script)});
    dm->FClientPID = 1234;
    dm->FCallerWnd = 77;
    dm->FClientExe = "C:\\PROGRAM FILES\\APP\\CLIENT.EXE";
    dm->FExtraParam = "";
    dm->FShowNoUpdate = true;

    EXPECT_EQ(ExitCodeOf([&] { dm->UpdateSelf(); }), kEnd);

    EXPECT_EQ(ReadProgramFile("Self.sh"), script);
    EXPECT_EQ(ReadProgramFile("Self.sh.exe"), "old");
    EXPECT_EQ(ReadProgramFile("Update\\Self.sh"), script);
    ASSERT_TRUE(platform::PumpMessagesUntil([&] { return fs::exists(got); }, 30000));
    EXPECT_EQ(ReadProgramFile("restarted-with"), "[1234]\n[M1]\n[77]\n[C:\\PROGRAM FILES\\APP\\CLIENT.EXE]\n[]\n[1]\n");
    EXPECT_TRUE(HasTrace("Self.sh文件更新完成,重新调用升级程序!"));
    EXPECT_NE(LogText(*dm->FUpdateManager->FUpdate->FLog).find("Self.sh文件更新完成,重新调用升级程序!"),
              std::string::npos);
}

// The staged copy changes between its check and the copy: written over in
// place (natively a writer with a handle of its own can) or replaced under
// its name. What is put in place and run is the checked copy or nothing.
TEST_F(SelfUpdateTest, ACopyChangedAfterItsCheckIsNeverPutInPlace)
{
    const std::string got = ProgramPath("restarted-with");
    Extra.push_back("restarted-with");
    Extra.push_back("restarted-with.tmp");
    const std::string script =
        "#!/bin/sh\necho checked > '" + got + ".tmp'\nmv '" + got + ".tmp' '" + got + "'\n";
    const std::string other = "#!/bin/sh\necho other > '" + got + "'\n";
    const struct {
        const char* name;
        bool inPlace;
    } cases[] = {
        {"written over in place", true},
        {"another file renamed over its name", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Traces.clear();
        fs::remove(got);
        auto dm = Module("Self.sh");
        WriteProgramFile("Self.sh", "old");
        fs::remove(ProgramPath("Self.sh.exe"));
        WriteProgramFile("Update\\Self.sh", script);
        fs::permissions(ProgramPath("Update\\Self.sh"), fs::perms::owner_exec, fs::perm_options::add);
        StageList({Entry("Self.sh", script)});
        dm->FClientPID = 1234;
        platform::SetCheckedCopyHook([&] {
            if (c.inPlace) {
                WriteProgramFile("Update\\Self.sh", other);
            } else {
                WriteProgramFile("Update\\Self.sh.new", other);
                fs::rename(ProgramPath("Update\\Self.sh.new"), ProgramPath("Update\\Self.sh"));
            }
        });

        const std::int64_t exit = ExitCodeOf([&] { dm->UpdateSelf(); });
        platform::SetCheckedCopyHook({});

        EXPECT_NE(ReadProgramFile("Self.sh"), other);
        if (c.inPlace) {
            EXPECT_EQ(exit, -1);
            EXPECT_EQ(ReadProgramFile("Self.sh"), "old");
            EXPECT_FALSE(ProgramFileExists("Self.sh.exe"));
            EXPECT_TRUE(HasTrace("升级程序副本校验失败,MD5为" + Md5Of(other) + ",升级列表为" + Md5Of(script) + ":" +
                                 ProgramDir + "Update\\Self.sh"));
        } else {
            EXPECT_EQ(exit, kEnd);
            EXPECT_EQ(ReadProgramFile("Self.sh"), script);
            ASSERT_TRUE(platform::PumpMessagesUntil([&] { return fs::exists(got); }, 30000));
            EXPECT_EQ(ReadProgramFile("restarted-with"), "checked\n");
        }
    }
}

// The copy's temporary file is named after the target with a few bytes more:
// at the longest name the system allows for the moved-aside file, the copy
// cannot be made although the move succeeded.
TEST_F(SelfUpdateTest, AFailedCopyPutsTheRunningExecutableBackUnderItsName)
{
    const std::string name(251, 'u');  // moved aside: 255 bytes, the most a name may have
    auto dm = Module(name);
    WriteProgramFile(name, "old");
    WriteProgramFile("Update\\" + name, "new");
    StageList({Entry(name, "new")});

    EXPECT_EQ(ExitCodeOf([&] { dm->UpdateSelf(); }), -1);

    EXPECT_EQ(ReadProgramFile(name), "old");
    EXPECT_FALSE(ProgramFileExists(name + ".exe"));
    bool reported = false;
    for (const std::string& t : Traces) {
        const std::string tail = "]:" + ProgramDir + name;
        reported = reported || (t.rfind("☆ 文件覆盖失败[", 0) == 0 && t.size() > tail.size() &&
                                t.compare(t.size() - tail.size(), tail.size(), tail) == 0);
    }
    EXPECT_TRUE(reported);
}

// ---------------------------------------------------------------------------
// Closing the client

class CloseClientsTest : public EngineFixture {
protected:
    void TearDown() override
    {
        if (Child > 0) {
            ::kill(Child, SIGKILL);
            ::waitpid(Child, nullptr, 0);
        }
        EngineFixture::TearDown();
    }

    // A real process that stays until it is killed.
    pid_t StartChild()
    {
        char sleepPath[] = "/bin/sleep";
        char seconds[] = "600";
        char* argv[] = {sleepPath, seconds, nullptr};
        EXPECT_EQ(::posix_spawn(&Child, sleepPath, nullptr, nullptr, argv, environ), 0);
        return Child;
    }

    // /bin/sleep started with exactly this process id, as the system may
    // give the id of an ended process to the next one; 0 when the system
    // lets nobody choose (clone3 with set_tid needs CAP_SYS_ADMIN).
    static pid_t StartSleeperWithId(pid_t AId)
    {
        struct {
            std::uint64_t flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls, set_tid,
                set_tid_size;
        } args{};
        pid_t ids[] = {AId};
        args.exit_signal = SIGCHLD;
        args.set_tid = reinterpret_cast<std::uintptr_t>(ids);
        args.set_tid_size = 1;
        const long pid = ::syscall(SYS_clone3, &args, sizeof args);
        if (pid == 0) {
            char sleepPath[] = "/bin/sleep";
            char seconds[] = "600";
            char* argv[] = {sleepPath, seconds, nullptr};
            ::execve(sleepPath, argv, environ);
            ::_exit(127);
        }
        return pid > 0 ? static_cast<pid_t>(pid) : 0;
    }

    // An updater started with its client (children of this test start
    // after it: the updater's start is set to the client's).
    std::unique_ptr<TDM> Module(std::uint8_t AKind, pid_t AClient)
    {
        auto dm = std::make_unique<TDM>();
        dm->InitDirs();
        dm->FUpdateManager->FUpdateKind = AKind;
        dm->FClientPID = AClient;
        dm->FCallerWnd = 77;
        dm->FStartedAt = platform::ProcessStartTime(static_cast<std::uint32_t>(AClient));
        return dm;
    }

    pid_t Child = 0;
};

TEST_F(CloseClientsTest, AClientThatHasEndedCausesNoBox)
{
    const pid_t pid = StartChild();
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    Child = 0;
    auto dm = Module(0, pid);
    EXPECT_FALSE(dm->IsClientAlive());
    EXPECT_EQ(ExitCodeOf([&] { dm->CloseClients(); }), -1);
    EXPECT_TRUE(Boxes.empty());
}

TEST_F(CloseClientsTest, TheAnswerDecidesBetweenTheEndOfTheRunAndTheEndOfTheClient)
{
    const unsigned info = platform::kMbIconInformation;
    const struct {
        const char* name;
        std::uint8_t kind;
        int answer;
        unsigned style;
        std::int64_t exit;  // -1: returned
        bool clientAlive;
    } cases[] = {
        {"normal, OK", 0, platform::kIdOk, info | platform::kMbOkCancel, -1, false},
        {"normal, Cancel", 0, platform::kIdCancel, info | platform::kMbOkCancel, 0, true},
        {"normal, the box failed", 0, 0, info | platform::kMbOkCancel, 0, true},
        {"an unknown kind, Cancel", 7, platform::kIdCancel, info | platform::kMbOkCancel, 0, true},
        {"mandatory, OK", 2, platform::kIdOk, info | platform::kMbOk, -1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Boxes.clear();
        const pid_t pid = StartChild();
        platform::SetMessageBoxResponder([&](const platform::MessageBoxCall& call) {
            Boxes.push_back(call);
            return c.answer;
        });
        auto dm = Module(c.kind, pid);
        ASSERT_TRUE(dm->IsClientAlive());

        EXPECT_EQ(ExitCodeOf([&] { dm->CloseClients(); }), c.exit);

        ASSERT_EQ(Boxes.size(), 1u);
        EXPECT_EQ(Boxes[0].text, "本次升级将会关闭一些相关的进程，请保存好数据后继续！");
        EXPECT_EQ(Boxes[0].caption, "系统升级");
        EXPECT_EQ(Boxes[0].owner, platform::Hwnd{77});
        EXPECT_EQ(Boxes[0].style, c.style);
        EXPECT_EQ(dm->IsClientAlive(), c.clientAlive);
        int status = 0;
        ::kill(pid, SIGKILL);
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        Child = 0;
    }
}

// The client ended before the updater looked, and a program started after
// the updater took its id: that program is not the client, gets no box and
// is never ended.
TEST_F(CloseClientsTest, AProgramStartedAfterTheUpdaterUnderTheClientsIdIsLeftAlone)
{
    const pid_t other = StartChild();
    ASSERT_GT(platform::ProcessStartTime(static_cast<std::uint32_t>(other)),
              platform::ProcessStartTime(platform::CurrentProcessId()));
    platform::SetMessageBoxResponder([&](const platform::MessageBoxCall& call) {
        Boxes.push_back(call);
        return platform::kIdOk;
    });
    std::string pid = std::to_string(other);
    char market[] = "M1";
    char* argv[] = {nullptr, pid.data(), market, nullptr};
    platform::SetArgs(3, argv);
    auto dm = std::make_unique<TDM>();
    dm->InitDirs();
    dm->ParseParams();  // the updater's start: this process's
    platform::SetArgs(0, nullptr);

    EXPECT_EQ(ExitCodeOf([&] { dm->CloseClients(); }), -1);

    EXPECT_TRUE(Boxes.empty());
    int status = 0;
    EXPECT_EQ(::waitpid(other, &status, WNOHANG), 0) << "the program that took the client's id was ended";
}

// The client's executable is logged when it is not the one the caller named,
// and the client is closed all the same.
TEST_F(CloseClientsTest, AnotherExecutableThanTheOneNamedIsOnlyLogged)
{
    const pid_t pid = StartChild();
    const std::string image = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe").string();
    platform::SetMessageBoxResponder([&](const platform::MessageBoxCall& call) {
        Boxes.push_back(call);
        return platform::kIdOk;
    });
    const struct {
        const char* named;
        bool logged;
    } cases[] = {
        {"", false},  // first: the logs of both cases go to one file
        {"C:\\APP\\CLIENT.EXE", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.named);
        auto dm = Module(0, pid);
        dm->FClientExe = c.named;
        dm->HoldClient();
        const std::string line = "客户端进程[" + std::to_string(pid) + "]的程序为" + image + ",与调用参数" + c.named + "不同";
        EXPECT_EQ(LogText(*dm->FUpdateManager->FUpdate->FLog).find(line) != std::string::npos, c.logged);
    }
    auto dm = Module(0, pid);
    dm->FClientExe = "C:\\APP\\CLIENT.EXE";
    EXPECT_EQ(ExitCodeOf([&] { dm->CloseClients(); }), -1);
    EXPECT_EQ(Boxes.size(), 1u);
    EXPECT_FALSE(dm->IsClientAlive());
}

TEST_F(CloseClientsTest, AClientThatEndsWhileTheBoxWaitsLeavesTheProgramThatTookItsIdAlone)
{
    const pid_t client = StartChild();
    pid_t other = 0;
    platform::SetMessageBoxResponder([&](const platform::MessageBoxCall& call) {
        Boxes.push_back(call);
        if (Boxes.size() > 1) {
            return platform::kIdCancel;
        }
        // The user takes their time; the client ends meanwhile and another
        // program gets its id.
        ::kill(client, SIGKILL);
        ::waitpid(client, nullptr, 0);
        Child = 0;
        other = StartSleeperWithId(client);
        return platform::kIdOk;
    });
    auto dm = Module(0, client);

    EXPECT_EQ(ExitCodeOf([&] { dm->CloseClients(); }), -1) << "the run goes on: the client is gone";
    if (other == 0) {
        GTEST_SKIP() << "no process can be started with a chosen id here";
    }
    Child = other;
    ASSERT_EQ(other, client);
    EXPECT_EQ(Boxes.size(), 1u);
    int status = 0;
    EXPECT_EQ(::waitpid(other, &status, WNOHANG), 0) << "the program that took the client's id was ended";
}
#endif

}  // namespace
