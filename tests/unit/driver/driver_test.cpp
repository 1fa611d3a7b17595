// The program entry, the command line and the start of the update manager,
// run in-process: message boxes are answered by a responder, the immediate
// end throws, traces go to a sink. The program directory is the test
// executable's own.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/debug.h"
#include "platform/dialogs.h"
#include "platform/files.h"
#include "platform/process.h"
#include "uDM.h"
#include "uUpdateManager.h"

namespace {

namespace fs = std::filesystem;

// Thrown by the exit hook; deliberately no std::exception, so that nothing
// in the program under test can catch it.
struct ExitCalled {
    // The code handed to the exit hook; ExitCodeOf returns it to the test.
    std::uint32_t code;
};

// The expected box texts match the program's messages byte for byte.
const char kParamsRejected[] = "无法识别的参数信息,非法升级调用!";
const char kNoDownUrl[] = "没有配置升级地址,无法完成升级!";
// CR LF lines with DownUrl in the [Config] section; the URL is the one traced in the run cases.
const char kValidIni[] = "[Config]\r\nDownUrl=http://127.0.0.1:8080/update/\r\n";
// The directories the run must create beside the executable; Clean removes them before and after
// each test.
const char* const kWorkDirs[] = {"Update", "Backup", "Logs", "Temp"};

// SetUp finds the program directory, removes leftovers, then installs the responder, sink and exit
// hook. TearDown removes the hooks, resets the arguments to the program name alone and cleans
// again, so no test sees another's files or hooks.
class DriverTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // All file paths in these tests are taken below the executable's own directory, converted
        // through NativePath.
        programDir_ = fs::path(platform::NativePath(GetProgramDir()));
        Clean();
        // Each box is recorded before responder_ is asked, so a responder that throws still leaves
        // its box in boxes_. With no responder every box is answered with OK.
        platform::SetMessageBoxResponder([this](const platform::MessageBoxCall& call) {
            boxes_.push_back(call);
            if (responder_) {
                return responder_(call);
            }
            return platform::kIdOk;
        });
        platform::SetDebugSink([this](const std::string& line) { traces_.push_back(line); });
        // Throwing here leaves the code under test at the point of its exit, and ExitCodeOf
        // catches it.
        platform::SetExitHook([](std::uint32_t code) { throw ExitCalled{code}; });
    }

    void TearDown() override
    {
        platform::SetExitHook({});
        platform::SetDebugSink({});
        platform::SetMessageBoxResponder({});
        SetArgs({});
        Clean();
    }

    void Clean()
    {
        // The error_code overloads make a file or directory that is already missing no failure.
        std::error_code ec;
        // Other.ini is removed as well, since UpdateManagerConfigTest writes it.
        fs::remove(programDir_ / "Update.ini", ec);
        fs::remove(programDir_ / "Other.ini", ec);
        for (const char* name : kWorkDirs) {
            fs::remove_all(programDir_ / name, ec);
        }
    }

    void WriteFile(const std::string& name, const std::string& text)
    {
        std::ofstream out(programDir_ / name, std::ios::binary);
        out << text;
        ASSERT_TRUE(out.good()) << name;
    }

    void SetArgs(const std::vector<std::string>& args)
    {
        // argv_ holds pointers into the strings of args_, so args_ is rebuilt first and argv_
        // after it. A nullptr closes argv_ as in a C argv, and the count passed includes the
        // program name.
        args_.assign(1, "Update.exe");
        args_.insert(args_.end(), args.begin(), args.end());
        argv_.clear();
        for (std::string& a : args_) {
            argv_.push_back(a.data());
        }
        argv_.push_back(nullptr);
        platform::SetArgs(static_cast<int>(args_.size()), argv_.data());
    }

    // Runs fn inside the run's boundary; returns the exit code it ended the
    // process with, or -1 when it returned.
    std::int64_t ExitCodeOf(const std::function<void()>& fn)
    {
        try {
            // ExitCalled is no std::exception, so it passes through RunBounded to this catch. The
            // exit code is unsigned 32-bit, so -1 can only mean fn returned.
            RunBounded(fn);
        } catch (const ExitCalled& e) {
            return e.code;
        }
        return -1;
    }

    // The texts keep the order in which the boxes were shown.
    std::vector<std::string> BoxTexts() const
    {
        std::vector<std::string> texts;
        for (const auto& box : boxes_) {
            texts.push_back(box.text);
        }
        return texts;
    }

    fs::path programDir_;
    std::vector<platform::MessageBoxCall> boxes_;
    std::vector<std::string> traces_;
    std::function<int(const platform::MessageBoxCall&)> responder_;

private:
    std::vector<std::string> args_;
    std::vector<char*> argv_;
};

// Builds the single trace that ParseParams writes, from the pid, caller window and market code as
// parsed; the window is printed under the ThreadID label.
std::string CallTrace(const std::string& pid, const std::string& wnd, const std::string& market)
{
    return "☆ 升级调用:PID[" + pid + "] ThreadID[" + wnd + "] 市场代码[" + market + "]";
}

// ---------------------------------------------------------------------------
// ParseParams

struct ParamsCase {
    const char* name;
    // The values after the program name; SetArgs adds that name itself.
    std::vector<std::string> args;
    bool accepted;
    // The expected pid, market, callerWnd, clientExe and extra are the TDM fields after parsing,
    // rejected calls included.
    std::int32_t pid;
    std::string market;
    std::uint32_t callerWnd;
    std::string clientExe;
    std::string extra;
    std::string trace;
};

using ParseParamsTest = DriverTest;

// Values are read position by position. The pid must be a whole decimal number that fits 32 bits
// and is not 0; otherwise it is stored as 0 and the call rejected. A bad pid still lets the market
// code be read and uppercased, "m1" becoming "M1". The market code must be present, not blank, and
// free of backslash, slash and colon, also as the byte 0x5C after a lead byte. Only a to z are
// uppercased, and control bytes in the trace are written as hex. A caller window of "-1" is stored
// as 0xFFFFFFFF and a non-number as 0.
TEST_F(ParseParamsTest, ConvertsTracesAndValidatesEveryPosition)
{
    const ParamsCase cases[] = {
        {"no values", {}, false, 0, "", 0, "", "", CallTrace("0", "0", "")},
        {"pid not a number", {"abc"}, false, 0, "", 0, "", "", CallTrace("0", "0", "")},
        {"pid 0", {"0", "m1"}, false, 0, "M1", 0, "", "", CallTrace("0", "0", "M1")},
        {"pid past 32 bits", {"99999999999", "m1"}, false, 0, "M1", 0, "", "", CallTrace("0", "0", "M1")},
        {"pid with a tail", {"12x", "m1"}, false, 0, "M1", 0, "", "", CallTrace("0", "0", "M1")},
        {"market code absent", {"1234"}, false, 1234, "", 0, "", "", CallTrace("1234", "0", "")},
        {"market code blank", {"1234", " \t\r\n"}, false, 1234, " \t\r\n", 0, "", "",
         CallTrace("1234", "0", " \\x09\\x0D\\x0A")},  // traced as hex
        {"the three values of a minimal call", {"1234", "abc", "0"}, true, 1234, "ABC", 0, "", "",
         CallTrace("1234", "0", "ABC")},
        {"blanks around the code stay", {"1234", " mk "}, true, 1234, " MK ", 0, "", "", CallTrace("1234", "0", " MK ")},
        {"negative numbers", {"-7", "mk", "-1"}, true, -7, "MK", 0xFFFFFFFFu, "", "", CallTrace("-7", "-1", "MK")},
        {"caller window not a number", {"5", "mk", "wnd"}, true, 5, "MK", 0, "", "", CallTrace("5", "0", "MK")},
        {"all six", {"12", "mk", "65536", "c:\\app\\client.exe", "extra", "1"}, true, 12, "MK", 65536,
         "C:\\APP\\CLIENT.EXE", "EXTRA", CallTrace("12", "65536", "MK")},
        // Double-byte characters keep their bytes; only a to z change.
        {"GB2312 bytes", {"12", "\xca\xd0mk", "0", "d:\\\xd6\xd0z.exe", "\xb6\xfe"}, true, 12, "\xca\xd0MK", 0,
         "D:\\\xd6\xd0Z.EXE", "\xb6\xfe", CallTrace("12", "0", "\xca\xd0MK")},
        // The code names a file below Update\: nothing that leads elsewhere.
        {"code with a backslash", {"12", "..\\..\\x"}, false, 12, "..\\..\\X", 0, "", "",
         CallTrace("12", "0", "..\\..\\X")},
        {"code with a slash", {"12", "a/b"}, false, 12, "A/B", 0, "", "", CallTrace("12", "0", "A/B")},
        {"code with a drive", {"12", "c:x"}, false, 12, "C:X", 0, "", "", CallTrace("12", "0", "C:X")},
        // A 0x5C after a lead byte too: in a single-byte code page it is "\\".
        {"byte 5C after a lead byte", {"12", "\x81\x5c"}, false, 12, "\x81\x5c", 0, "", "",
         CallTrace("12", "0", "\x81\x5c")},
        {"byte 5C after a GB2312 lead byte", {"12", "\xa1\x5c" "con"}, false, 12, "\xa1\x5c" "CON", 0, "", "",
         CallTrace("12", "0", "\xa1\x5c" "CON")},
    };
    for (const ParamsCase& c : cases) {
        SCOPED_TRACE(c.name);
        boxes_.clear();
        traces_.clear();
        SetArgs(c.args);
        // A fresh TDM for each case, so no field is left from an earlier case.
        TDM dm;
        // A rejected call ends through the exit hook, and this returns its code instead of ending
        // the test.
        const std::int64_t code = ExitCodeOf([&] { dm.ParseParams(); });

        EXPECT_EQ(dm.FClientPID, c.pid);
        EXPECT_EQ(dm.FMarketCode, c.market);
        EXPECT_EQ(dm.FCallerWnd, platform::Hwnd{c.callerWnd});
        EXPECT_EQ(dm.FClientExe, c.clientExe);
        EXPECT_EQ(dm.FExtraParam, c.extra);
        EXPECT_EQ(traces_, std::vector<std::string>{c.trace});
        if (c.accepted) {
            EXPECT_EQ(code, -1);
            EXPECT_TRUE(boxes_.empty());
        } else {
            // A rejection exits with InstanceHandle() as its code, after one topmost error box
            // owned by no window.
            EXPECT_EQ(code, platform::InstanceHandle());
            ASSERT_EQ(boxes_.size(), 1u);
            EXPECT_EQ(boxes_[0].text, kParamsRejected);
            EXPECT_EQ(boxes_[0].caption, "错误");
            EXPECT_EQ(boxes_[0].owner, platform::Hwnd{0});
            EXPECT_EQ(boxes_[0].style, platform::kMbTopmost | platform::kMbIconError);
        }
    }
}

// The five fixed values make every call valid, so ParseParams always returns. The flag is set only
// when the sixth value, trimmed of blanks and control bytes, is exactly "1". Leading zeros, signs,
// words, inner blanks and an empty or absent sixth value leave it false, and a seventh value is
// not read.
TEST_F(ParseParamsTest, SixthValueSetsTheFlagOnlyWhenItIsTheDigitOne)
{
    struct FlagCase {
        const char* name;
        std::vector<std::string> args;
        bool flag;
    };
    const std::vector<std::string> five = {"1", "m", "0", "", ""};
    // Copies the five fixed values and appends the given sixth.
    auto with = [&](const std::string& sixth) {
        std::vector<std::string> args = five;
        args.push_back(sixth);
        return args;
    };
    const FlagCase cases[] = {
        {"1", with("1"), true},
        {"1 between blanks", with(" 1 "), true},
        {"1 between control characters", with("\t1\r\n"), true},
        {"01", with("01"), false},
        {"-1", with("-1"), false},
        {"+1", with("+1"), false},
        {"true", with("true"), false},
        {"1 1", with("1 1"), false},
        {"empty", with(""), false},
        {"absent", five, false},
        {"seventh value ignored", [&] { auto a = with("0"); a.push_back("1"); return a; }(), false},
    };
    for (const FlagCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetArgs(c.args);
        TDM dm;
        ASSERT_EQ(ExitCodeOf([&] { dm.ParseParams(); }), -1);
        EXPECT_EQ(dm.FShowNoUpdate, c.flag);
    }
}

// ---------------------------------------------------------------------------
// The whole entry: directories, then the manager's configuration, then the
// command line.

struct RunCase {
    const char* name;
    // With nullptr no file is written, so Update.ini is missing for that case.
    const char* ini;  // nullptr: no Update.ini
    std::vector<std::string> args;
    // The full expected box texts and traces, each in order.
    std::vector<std::string> boxes;
    std::vector<std::string> traces;
};

using RunApplicationTest = DriverTest;

// The directories are made first, then Update.ini and its DownUrl are checked, and only then the
// command line. A missing file shows its box and writes no trace. A DownUrl that is missing, in
// another section or blank (a quoted blank counts as blank) traces and shows kNoDownUrl. A valid
// configuration traces the URL, and only then does an empty command line bring its rejection.
TEST_F(RunApplicationTest, ReportsConfigurationBeforeCommandLineAndLeavesTheDirectories)
{
    const std::string configMissing = "升级配置文件[Update.ini]不存在,无法完成升级!";
    const std::string urlTrace = "☆ 升级地址:http://127.0.0.1:8080/update/";
    const std::string noUrlTrace = std::string("☆ ") + kNoDownUrl;
    const RunCase cases[] = {
        {"no values, valid configuration", kValidIni, {}, {kParamsRejected}, {urlTrace, CallTrace("0", "0", "")}},
        {"no configuration file", nullptr, {}, {configMissing}, {}},
        {"no configuration file, valid call", nullptr, {"1234", "abc", "0"}, {configMissing}, {}},
        {"no DownUrl key", "[Config]\r\nOther=1\r\n", {"1234", "abc"}, {kNoDownUrl}, {noUrlTrace}},
        {"DownUrl in another section", "[Other]\r\nDownUrl=http://h/\r\n", {}, {kNoDownUrl}, {noUrlTrace}},
        {"DownUrl of blanks", "[Config]\r\nDownUrl=   \r\n", {}, {kNoDownUrl}, {noUrlTrace}},
        {"DownUrl of a quoted blank", "[Config]\r\nDownUrl=\" \"\r\n", {}, {kNoDownUrl}, {noUrlTrace}},
        {"empty file", "", {}, {kNoDownUrl}, {noUrlTrace}},
        // An accepted call goes on to the update list: see run_sequence_test.
    };
    for (const RunCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleaning per case, so no Update.ini or directory from the previous case is seen.
        Clean();
        boxes_.clear();
        traces_.clear();
        if (c.ini != nullptr) {
            WriteFile("Update.ini", c.ini);
        }
        SetArgs(c.args);

        // Every case ends at once, before the update list is fetched.
        EXPECT_EQ(ExitCodeOf([] { RunApplication(); }), platform::InstanceHandle());
        EXPECT_EQ(BoxTexts(), c.boxes);
        for (const auto& box : boxes_) {
            EXPECT_EQ(box.caption, "错误");
            EXPECT_EQ(box.style, platform::kMbTopmost | platform::kMbIconError);
        }
        EXPECT_EQ(traces_, c.traces);
        // All four directories exist after every case, even when the configuration check failed
        // first.
        for (const char* name : kWorkDirs) {
            EXPECT_TRUE(fs::is_directory(programDir_ / name)) << name;
        }
        // DM is null again after the module ended through the exit hook.
        EXPECT_EQ(DM, nullptr);
    }
}

// An existing Logs directory keeps its files, and a plain file named Temp blocks that directory
// without any box. The run still reaches the command line and rejects the empty one.
TEST_F(RunApplicationTest, KeepsWhatIsThereAndGoesOnWhenADirectoryCannotBeMade)
{
    WriteFile("Update.ini", kValidIni);
    fs::create_directories(programDir_ / "Logs");
    WriteFile("Logs/old.log", "kept");
    WriteFile("Temp", "a file where a directory belongs");

    EXPECT_EQ(ExitCodeOf([] { RunApplication(); }), platform::InstanceHandle());

    // The run went on to the command line; nothing was reported about Temp.
    EXPECT_EQ(BoxTexts(), std::vector<std::string>{kParamsRejected});
    EXPECT_TRUE(fs::is_directory(programDir_ / "Update"));
    EXPECT_TRUE(fs::is_directory(programDir_ / "Backup"));
    EXPECT_TRUE(fs::is_regular_file(programDir_ / "Logs" / "old.log"));
    EXPECT_TRUE(fs::is_regular_file(programDir_ / "Temp"));
}

TEST_F(RunApplicationTest, ReadsTheConfigurationBesideTheExecutableNotInTheCurrentDirectory)
{
    WriteFile("Update.ini", kValidIni);
    // A scratch directory named with the process id becomes the working directory; configuration
    // and directories must still resolve against programDir_.
    const fs::path elsewhere = fs::temp_directory_path() / ("update-driver-cwd-" + std::to_string(platform::CurrentProcessId()));
    fs::create_directories(elsewhere);
    const fs::path before = fs::current_path();
    fs::current_path(elsewhere);
    const std::int64_t code = ExitCodeOf([] { RunApplication(); });
    // The working directory is restored before the checks, so later tests and the cleanup of
    // elsewhere use the original one.
    fs::current_path(before);

    EXPECT_EQ(code, platform::InstanceHandle());
    EXPECT_EQ(BoxTexts(), std::vector<std::string>{kParamsRejected});
    EXPECT_TRUE(fs::is_directory(programDir_ / "Temp"));
    EXPECT_FALSE(fs::exists(elsewhere / "Temp"));
    fs::remove_all(elsewhere);
}

// The first box (the argument rejection) throws from the responder. The escaping error is then
// shown in a second box with its message under ApplicationTitle and an error icon, and the run
// still exits with InstanceHandle(), not success, and releases DM.
TEST_F(RunApplicationTest, AnErrorThatEscapesTheRunIsShownUnderTheTitleAndIsNoSuccess)
{
    WriteFile("Update.ini", kValidIni);
    int calls = 0;
    responder_ = [&calls](const platform::MessageBoxCall&) -> int {
        if (++calls == 1) {
            throw std::runtime_error("box failed");
        }
        return platform::kIdOk;
    };

    EXPECT_EQ(ExitCodeOf([] { RunApplication(); }), platform::InstanceHandle());
    ASSERT_EQ(boxes_.size(), 2u);
    EXPECT_EQ(boxes_[1].text, "box failed");
    EXPECT_EQ(boxes_[1].caption, ApplicationTitle);
    EXPECT_EQ(boxes_[1].caption, "自动升级");
    EXPECT_NE(boxes_[1].style & platform::kMbIconError, 0u);
    EXPECT_EQ(DM, nullptr);
}

// ---------------------------------------------------------------------------
// The manager's own configuration checks.

using UpdateManagerConfigTest = DriverTest;

// The missing-file box names the file passed to the constructor, not Update.ini, and the
// constructor ends the run through the exit hook.
TEST_F(UpdateManagerConfigTest, NamesTheFileAsPassedAndKeepsTheUrlAsRead)
{
    EXPECT_EQ(ExitCodeOf([] { TUpdateManager manager("Other.ini"); }), platform::InstanceHandle());
    EXPECT_EQ(BoxTexts(), std::vector<std::string>{"升级配置文件[Other.ini]不存在,无法完成升级!"});

    boxes_.clear();
    traces_.clear();
    // Quotes go, the blanks inside them stay: the value is used as read.
    WriteFile("Other.ini", "[config]\r\ndownurl = \" http://127.0.0.1/a b/ \"\r\n");
    std::string url;
    // The temporary manager lives only until FDownUrl is copied; -1 shows the constructor returned
    // without exiting.
    EXPECT_EQ(ExitCodeOf([&] { url = TUpdateManager("Other.ini").FDownUrl; }), -1);
    EXPECT_EQ(url, " http://127.0.0.1/a b/ ");
    EXPECT_TRUE(boxes_.empty());
    EXPECT_EQ(traces_, std::vector<std::string>{"☆ 升级地址: http://127.0.0.1/a b/ "});
}

}  // namespace
