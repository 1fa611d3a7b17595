/*
 * Tests the log module in two layers: the pure formatters (line splitting, level tags, time
 * stamps, day file names, whole entries) and TSysLog. TSysLog takes entries from any thread,
 * writes them on its own writer into a file named by the day under its directory, and hands each
 * written entry to registered notifiers on the main thread. The writer reads its times from an
 * injected clock. FakeClock scripts those times call by call and can freeze the writer inside one
 * call, so tests can fix batch boundaries, queue entries behind a busy writer and time the process
 * end. The end tests either swap the real exit for a throwing hook or run a disabled helper test
 * in a child process.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/debug.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/window.h"
#include "scratch_dir.h"
#include "uLogs.h"

using platform::LocalTime;

namespace {

// The seventh field is milliseconds, as kStamp shows. kStamp must equal FormatLogTime(kDay), and
// kIndent is its 13 bytes plus the 5-byte blank tag: the width by which continuation lines are
// pushed in.
constexpr LocalTime kDay{2024, 3, 5, 7, 8, 9, 5};
const std::string kStamp = "07:08:09.005 ";
const std::string kIndent(18, ' ');

// Gives scripted times, call by call (the last one repeats), and can hold the
// writer inside one chosen call until the test releases it.
class FakeClock {
public:
    // The script must not be empty, since Next indexes script_.size() - 1.
    explicit FakeClock(std::vector<LocalTime> script) : script_(std::move(script)) {}

    // Each call takes the next scripted time; with script {a, b}, calls 0, 1 and 2 return a, b and
    // b. When the call index equals the gate, the call marks itself held and waits. wait_for drops
    // mutex_ while waiting, so WaitHeld and Release can take it from the test thread.
    LocalTime Next()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        const std::size_t n = calls_++;
        if (gate_ && n == *gate_) {
            held_ = true;
            cond_.notify_all();
            // Bounded: a test that fails before its Release() must still let
            // the log's destructor join the writer instead of hanging.
            cond_.wait_for(lock, std::chrono::seconds(60), [this] { return released_; });
        }
        return script_[std::min(n, script_.size() - 1)];
    }
    // The returned clock captures this, so the FakeClock must outlive every log that uses it; the
    // tests declare it before the log, so it is destroyed after.
    TSysLog::TClock Fn()
    {
        return [this] { return Next(); };
    }
    // Only one call can be held, and gate_ is written without the lock, so it is set before the
    // clock is handed to a log.
    void HoldCall(std::size_t n) { gate_ = n; }
    // Returns false if the gated call has not begun within 20 seconds, so the test fails instead
    // of hanging.
    bool WaitHeld()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return cond_.wait_for(lock, std::chrono::seconds(20), [this] { return held_; });
    }
    // released_ never resets, so after Release a later gated wait returns at once.
    void Release()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        cond_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<LocalTime> script_;
    std::size_t calls_ = 0;
    std::optional<std::size_t> gate_;
    bool held_ = false;
    bool released_ = false;
};

// A clock with no script or gate: every entry, and the choice of day file, uses t.
TSysLog::TClock Fixed(LocalTime t)
{
    return [t] { return t; };
}

// Deadline for Flush, 20 seconds ahead.
auto Soon() { return std::chrono::steady_clock::now() + std::chrono::seconds(20); }

// Polls every 5 ms for at most 4000 rounds, about 20 seconds. The final pred() decides, so a
// condition that turns true on the last round still counts.
bool WaitFor(const std::function<bool()>& pred)
{
    for (int i = 0; i < 4000 && !pred(); ++i) {
        platform::SleepMs(5);
    }
    return pred();
}

class LogWriter : public ::testing::Test {
protected:
    // Marks the test thread as the main thread, which the notifier tests check against and pump
    // messages on.
    void SetUp() override { platform::InitMainThread(); }
    // Paths are built with backslashes and go through NativePath only when a file is read or
    // checked.
    std::string LogDir() const { return dir_ / "Logs\\"; }
    std::string DayFile(const LocalTime& t) const { return platform::NativePath(LogFileName(LogDir(), t)); }
    std::string Read(const LocalTime& t) const { return ReadFileBytes(DayFile(t)); }

    ScratchDir dir_;
};

struct Recorder {
    struct Call {
        std::string who;
        TLogLevel level;
        std::string text;
        bool onMain;
    };
    std::vector<Call> calls;
};

// Has the shape of a notifier that AddNotifier takes with an object pointer. obj is the Recorder,
// and Who labels the registration that ran, so the order of calls can be read back.
template <char Who>
void Record(void* obj, std::uint8_t level, const std::string& text)
{
    static_cast<Recorder*>(obj)->calls.push_back({std::string(1, Who), level, text, platform::IsMainThread()});
}

// Records under "T" like Record, then throws, so the notifier test can check that one failing
// notifier does not stop those after it.
void Throwing(void* obj, std::uint8_t level, const std::string& text)
{
    Record<'T'>(obj, level, text);
    throw std::runtime_error("notifier failed");
}

}  // namespace

// CR, LF and CRLF each end a line. An end at the very end opens no new line, LF followed by CR
// counts as two ends, and a NUL ends the text. Non-ASCII bytes pass through unchanged.
TEST(LogFormat, SplitLogLines)
{
    using V = std::vector<std::string>;
    const struct {
        const char* name;
        std::string text;
        V lines;
    } cases[] = {
        {"empty", "", V{}},
        {"one", "a", V{"a"}},
        {"crlf", "a\r\nb", V{"a", "b"}},
        {"lone cr and lf", "a\rb\nc", V{"a", "b", "c"}},
        {"final end starts no line", "a\r\n", V{"a"}},
        {"two final ends", "a\r\n\r\n", V{"a", ""}},
        {"lf then cr is two ends", "a\n\rb", V{"a", "", "b"}},
        {"only an end", "\r\n", V{""}},
        {"nul ends the text", std::string("a\r\nb\0c\r\nd", 9), V{"a", "b"}},
        {"nul first", std::string("\0a", 2), V{}},
        {"gb2312 kept", "\xD6\xD0\r\n\xCE\xC4", V{"\xD6\xD0", "\xCE\xC4"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SplitLogLines(c.text), c.lines);
    }
}

TEST(LogFormat, TagsTimeAndFileName)
{
    const struct {
        TLogLevel level, threshold;
        std::string tag;
    } tags[] = {
        {llError, 3, "\xB4\xED\xCE\xF3 "}, {llInfo, 3, "\xD0\xC5\xCF\xA2 "}, {llDebug, 3, "\xB5\xF7\xCA\xD4 "},
        {0, 3, "     "},           {9, 3, "     "},           {llInfo, 1, ""},
        {llError, 1, ""},
    };
    for (const auto& t : tags) {
        SCOPED_TRACE(testing::Message() << int(t.level) << "/" << int(t.threshold));
        EXPECT_EQ(LogTag(t.level, t.threshold), t.tag);
        EXPECT_EQ(t.tag.size(), t.threshold == 1 ? 0u : kLogTagBytes);
    }
    EXPECT_EQ(FormatLogTime(kDay), kStamp);
    EXPECT_EQ(FormatLogTime({2024, 12, 31, 23, 59, 59, 999}), "23:59:59.999 ");
    EXPECT_EQ(FormatLogTime({2024, 1, 1, 0, 0, 0, 0}), "00:00:00.000 ");
    EXPECT_EQ(FormatLogTime(kDay).size(), kLogStampBytes);
    EXPECT_EQ(LogFileName("C:\\App\\Logs\\", kDay), "C:\\App\\Logs\\Update_2024-03-05.log");
    EXPECT_EQ(LogFileName("", {987, 11, 30, 0, 0, 0, 0}), "Update_0987-11-30.log");
}

// The first line follows the stamp and tag. Each further line starts with kIndent, and every line
// ends with CRLF. Empty text yields only stamp and tag, with no line end. With threshold 1 the tag
// is gone, but continuation lines keep the full 18-space indent.
TEST(LogFormat, FormatLogEntry)
{
    const std::string info = kStamp + "信息 ";
    const struct {
        const char* name;
        std::string text;
        std::string out;
    } cases[] = {
        {"two lines", "a\r\nb", info + "a\r\n" + kIndent + "b\r\n"},
        {"final end ignored", "a\r\nb\r\n", info + "a\r\n" + kIndent + "b\r\n"},
        {"two final ends", "a\r\n\r\n", info + "a\r\n" + kIndent + "\r\n"},
        {"empty: no line end", "", info},
        {"after nul nothing", std::string("a\0b", 3), info + "a\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FormatLogEntry(kDay, llInfo, 3, c.text), c.out);
    }
    EXPECT_EQ(FormatLogEntry(kDay, llError, 1, "x\ny"), kStamp + "x\r\n" + kIndent + "y\r\n");
}

// At the default level, level 0 (written with a blank tag) and the three named levels are kept,
// while 4 and 255 are dropped. An empty LogInfo writes only stamp and tag with no line end, so the
// next entry continues that same line.
TEST_F(LogWriter, WritesEachEntryUpToTheLevelWithItsStampAndLevelWordIntoTheDaysFile)
{
    FakeClock clock({kDay});
    std::string expected;
    {
        TSysLog log(LogDir(), clock.Fn());
        EXPECT_EQ(log.Level(), llDebug);
        EXPECT_TRUE(log.LogInfo("a\r\nb\x1B"));
        EXPECT_TRUE(log.LogError("e"));
        log.AddLog(llDebug, "d");
        log.AddLog(0, "zero");
        log.AddLog(4, "dropped");
        log.AddLog(255, "dropped too");
        log.LogInfo("");
        log.LogInfo("same line");
        ASSERT_TRUE(log.Flush(Soon()));
    }
    // A text's own line ends and controls are written as hex: one entry, one line.
    expected = kStamp + "信息 a\\x0D\\x0Ab\\x1B\r\n" + kStamp + "错误 e\r\n" + kStamp + "调试 d\r\n" + kStamp +
               "     zero\r\n" + kStamp + "信息 " + kStamp + "信息 same line\r\n";
    EXPECT_EQ(Read(kDay), expected);
}

// The first log creates the missing a, b and Logs directories; the second log, on the same day,
// appends to the file instead of truncating it.
TEST_F(LogWriter, CreatesTheMissingDirectoryAndAppendsToAnExistingFile)
{
    const std::string deep = dir_ / "a\\b\\Logs\\";
    ASSERT_FALSE(platform::DirectoryExists(dir_ / "a"));
    FakeClock clock({kDay});
    {
        TSysLog log(deep, clock.Fn());
        log.LogInfo("first");
        ASSERT_TRUE(log.Flush(Soon()));
    }
    EXPECT_TRUE(platform::DirectoryExists(deep));
    {
        TSysLog log(deep, clock.Fn());
        log.LogInfo("second");
        ASSERT_TRUE(log.Flush(Soon()));
    }
    EXPECT_EQ(ReadFileBytes(platform::NativePath(LogFileName(deep, kDay))),
              kStamp + "信息 first\r\n" + kStamp + "信息 second\r\n");
}

// Batch 1 reads evening as its date and writes "one"; "two" and "three" queue while that call is
// held. Batch 2 then reads lastMs, still the earlier day, so both go into the same file although
// their stamps, from night1 and night2, are past midnight. The file is picked once per batch, and
// the later day's file is never made.
TEST_F(LogWriter, ABatchBegunBeforeMidnightGoesIntoTheEarlierDaysFile)
{
    const LocalTime evening{2024, 3, 5, 23, 59, 59, 100};
    const LocalTime lastMs{2024, 3, 5, 23, 59, 59, 999};
    const LocalTime night1{2024, 3, 6, 0, 0, 0, 1};
    const LocalTime night2{2024, 3, 6, 0, 0, 0, 2};
    // Calls: batch 1 date, entry 1 (held); batch 2 date, entries 2 and 3.
    FakeClock clock({evening, evening, lastMs, night1, night2});
    clock.HoldCall(1);
    TSysLog log(LogDir(), clock.Fn());
    log.LogInfo("one");
    ASSERT_TRUE(clock.WaitHeld());
    log.LogInfo("two");  // queued while the first batch is being written
    log.LogInfo("three");
    clock.Release();
    ASSERT_TRUE(log.Flush(Soon()));
    EXPECT_EQ(Read(evening), "23:59:59.100 信息 one\r\n"
                             "00:00:00.001 信息 two\r\n"
                             "00:00:00.002 信息 three\r\n");
    EXPECT_FALSE(platform::FileExists(DayFile(night1)));
}

// The inner scope destroys the log before the sink is cleared, so anything traced up to its end
// lands in traces. Clearing the sink before traces goes out of scope keeps the captured reference
// from outliving it.
TEST_F(LogWriter, LogErrorAlsoTracesAndLogInfoDoesNot)
{
    std::vector<std::string> traces;
    platform::SetDebugSink([&](const std::string& s) { traces.push_back(s); });
    {
        TSysLog log(LogDir(), Fixed(kDay));
        EXPECT_TRUE(log.LogError("文件覆盖失败[x]:y"));
        EXPECT_TRUE(log.LogInfo("info only"));
    }
    platform::SetDebugSink(nullptr);
    EXPECT_EQ(traces, (std::vector<std::string>{"☆ 错误:文件覆盖失败[x]:y"}));
}

// Each of 4 threads logs 200 numbered entries. Threads may interleave, but next[t] checks that
// each thread's numbers appear as 0, 1, 2 and so on, and the count checks that all 800 were
// written.
TEST_F(LogWriter, EntriesFromManyThreadsKeepTheirOrder)
{
    FakeClock clock({kDay});
    TSysLog log(LogDir(), clock.Fn());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&log, t] {
            for (int i = 0; i < 200; ++i) {
                log.LogInfo(std::to_string(t) + ":" + std::to_string(i));
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    ASSERT_TRUE(log.Flush(Soon()));
    const std::string all = Read(kDay);
    int next[4] = {0, 0, 0, 0};
    std::size_t pos = 0, lines = 0;
    // Each match of the info tag begins an entry. Skipping kLogTagBytes lands on the text "t:i",
    // whose first character is the thread and whose part after the colon is the number.
    while ((pos = all.find("信息 ", pos)) != std::string::npos) {
        pos += kLogTagBytes;
        const std::size_t end = all.find("\r\n", pos);
        const std::string entry = all.substr(pos, end - pos);
        const int t = entry[0] - '0';
        ASSERT_TRUE(t >= 0 && t < 4) << entry;
        EXPECT_EQ(entry.substr(2), std::to_string(next[t]++));
        ++lines;
    }
    EXPECT_EQ(lines, 800u);
}

// The error entry reaches the three notifiers as C, T, A, so the throw in T does not stop A. Each
// gets the level and the formatted entry with its CRLF, and runs only while PumpMessagesUntil
// pumps the main thread. DeleteNotifier finds the registration by the same object and function
// pair.
TEST_F(LogWriter, NotifiersRunOnTheMainThreadLastRegisteredFirst)
{
    Recorder rec;
    TSysLog log(LogDir(), Fixed(kDay));
    log.AddNotifier({&rec, &Record<'A'>});
    log.AddNotifier({&rec, &Throwing});
    log.AddNotifier({&rec, &Record<'C'>});
    log.LogError("x");
    ASSERT_TRUE(platform::PumpMessagesUntil([&] { return rec.calls.size() >= 3; }, 20000));
    ASSERT_EQ(rec.calls.size(), 3u);
    const char* order[] = {"C", "T", "A"};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rec.calls[i].who, order[i]);
        EXPECT_EQ(rec.calls[i].level, llError);
        EXPECT_EQ(rec.calls[i].text, kStamp + "错误 x\r\n") << "the formatted entry";
        EXPECT_TRUE(rec.calls[i].onMain);
    }
    log.DeleteNotifier({&rec, &Throwing});
    rec.calls.clear();
    log.LogInfo("y");
    ASSERT_TRUE(platform::PumpMessagesUntil([&] { return rec.calls.size() >= 2; }, 20000));
    ASSERT_EQ(rec.calls.size(), 2u);
    EXPECT_EQ(rec.calls[0].who, "C");
    EXPECT_EQ(rec.calls[1].who, "A");
}

// WaitFor makes sure "written" is in the file before more is queued. While the test pumps nothing,
// the two later entries stay queued behind the writer; reset ends the log without writing them.
TEST_F(LogWriter, DestroyingTheLogDiscardsQueuedEntries)
{
    Recorder rec;
    auto log = std::make_unique<TSysLog>(LogDir(), Fixed(kDay));
    // The writer stops in the notifier call of the first entry, which only
    // the main thread can serve.
    log->AddNotifier({&rec, &Record<'A'>});
    log->LogInfo("written");
    ASSERT_TRUE(WaitFor([&] { return Read(kDay) == kStamp + "信息 written\r\n"; }));
    log->LogInfo("queued 1");
    log->LogInfo("queued 2");
    log.reset();  // serves the pending notifier call, then stops the writer
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_TRUE(rec.calls[0].onMain);
    EXPECT_EQ(Read(kDay), kStamp + "信息 written\r\n");
}

// A plain file named blocker sits where a directory is needed, so the day file cannot be opened:
// Flush reports false and a trace names the file. "one" is kept, not dropped, so once the blocker
// is deleted the next flush writes it ahead of "two".
TEST_F(LogWriter, AnUnopenableFileKeepsTheWriterAliveAndTheEntries)
{
    const std::string blocked = dir_ / "blocker\\Logs\\";
    WriteFileBytes(dir_ / "blocker", "a file where the directory should be");
    std::vector<std::string> traces;
    platform::SetDebugSink([&](const std::string& s) { traces.push_back(s); });
    TSysLog log(blocked, Fixed(kDay));
    log.LogInfo("one");
    EXPECT_FALSE(log.Flush(Soon())) << "the file cannot be opened";
    platform::SetDebugSink(nullptr);
    ASSERT_FALSE(traces.empty());
    EXPECT_NE(traces[0].find("Update_2024-03-05.log"), std::string::npos) << traces[0];

    ASSERT_TRUE(platform::DeleteFileAt(dir_ / "blocker"));
    log.LogInfo("two");
    ASSERT_TRUE(log.Flush(Soon()));
    EXPECT_EQ(ReadFileBytes(platform::NativePath(LogFileName(blocked, kDay))),
              kStamp + "信息 one\r\n" + kStamp + "信息 two\r\n");
}

namespace {
struct Ended {
    std::uint32_t code;
};
}  // namespace

// With the clock held at its first call, nothing is written before the end begins. Once the
// handler below releases it, the log must write all 50 queued entries before the throwing hook
// unwinds the test instead of ending the process.
TEST_F(LogWriter, AnImmediateEndFirstWritesWhatIsQueued)
{
    FakeClock clock({kDay});
    clock.HoldCall(0);  // the writer waits until the end has begun
    // Registered before the log, so it runs first when the process ends.
    platform::BeforeExit release([&](auto) { clock.Release(); });
    TSysLog log(LogDir(), clock.Fn());
    platform::SetExitHook([](std::uint32_t code) { throw Ended{code}; });
    for (int i = 0; i < 50; ++i) {
        log.LogError("fatal " + std::to_string(i));
    }
    std::uint32_t code = 0;
    try {
        platform::ExitProcessNow(platform::InstanceHandle());
    } catch (const Ended& e) {
        code = e.code;
    }
    platform::SetExitHook(nullptr);
    EXPECT_EQ(code, 4194304u);
    // Read at once: nothing more is waited for after the end.
    const std::string all = Read(kDay);
    EXPECT_NE(all.find("错误 fatal 0\r\n"), std::string::npos);
    EXPECT_NE(all.find("错误 fatal 49\r\n"), std::string::npos);
}

// The clock is released only after the end, so the writer is stuck throughout: ExitProcessNow
// still reaches the hook, and the day file was never created. The final Release lets the log's
// destructor join the writer.
TEST_F(LogWriter, AnImmediateEndWaitsNoLongerThanItsBudget)
{
    FakeClock clock({kDay});
    clock.HoldCall(0);  // the writer is stuck for the whole end
    TSysLog log(LogDir(), clock.Fn());
    bool ended = false;
    platform::SetExitHook([&](std::uint32_t) {
        ended = true;
        throw Ended{0};
    });
    log.LogInfo("stuck");
    ASSERT_TRUE(clock.WaitHeld());
    EXPECT_THROW(platform::ExitProcessNow(0), Ended);
    platform::SetExitHook(nullptr);
    EXPECT_TRUE(ended);
    EXPECT_FALSE(platform::FileExists(DayFile(kDay)));
    clock.Release();
}

// Run only in a child started by the test below: logs, then ends at once
// through the real end of the process (no hook).
TEST(LogHelper, DISABLED_LogThenEnd)
{
    // The parent passes the log directory last and without a trailing separator, so it is appended
    // here.
    const std::string logDir = platform::ArgAt(platform::ArgCount()) + "\\";
    TSysLog* log = new TSysLog(logDir);  // never freed: the end runs no destructors
    for (int i = 0; i < 200; ++i) {
        log->LogError("before the end " + std::to_string(i));
    }
    // No hook is set, so this is the real end; the parent checks that all 200 entries reached the
    // file.
    platform::ExitProcessNow(platform::InstanceHandle());
}

// Reruns this test binary as a child limited to the disabled helper, then polls the child's file
// for about 20 seconds until its last entry appears, recomputing the file name on every poll.
TEST_F(LogWriter, TheRealImmediateEndKeepsTheQueuedLines)
{
    // No separator right before the closing quote: the runtime would read
    // that backslash and quote as a quote inside the value.
    const std::string params =
        "--gtest_also_run_disabled_tests --gtest_filter=LogHelper.DISABLED_LogThenEnd \"" + dir_ / "child\\Logs" + "\"";
    const std::string logDir = dir_ / "child\\Logs\\";
    ASSERT_TRUE(platform::ShellOpen(platform::ModuleFileName(), params, ""));
    // The child names its file by today's date.
    const auto today = [&] { return platform::NativePath(LogFileName(logDir, platform::Now())); };
    std::string all;
    const bool complete = WaitFor([&] {
        all = ReadFileBytes(today());
        return all.find("before the end 199\r\n") != std::string::npos;
    });
    // On failure, the message shows how many bytes arrived and how the file begins.
    EXPECT_TRUE(complete) << all.size() << " bytes: " << all.substr(0, 200);
    EXPECT_NE(all.find("before the end 0\r\n"), std::string::npos);
}
