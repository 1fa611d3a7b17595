// The log writer: callers on any thread queue a text with a level; a thread
// of the object appends the queued entries, in order, to a daily file
// FLogDir + "Update_YYYY-MM-DD.log".
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/event.h"
#include "platform/process.h"
#include "uShare.h"

using TLogLevel = std::uint8_t;
constexpr TLogLevel llError = 1;
constexpr TLogLevel llInfo = 2;
constexpr TLogLevel llDebug = 3;

struct TLogInfo {
    TLogLevel Level = 0;
    std::string Text;
};

// One queued entry: the text and its level.
struct TLogItem {
    std::string Text;
    TLogLevel Level;
};
using TLogList = std::vector<TLogItem>;

// Width of "HH:NN:SS.zzz " and of a tag: continuation lines are indented by both.
constexpr std::size_t kLogStampBytes = 13;
constexpr std::size_t kLogTagBytes = 5;
constexpr std::size_t kLogIndentBytes = kLogStampBytes + kLogTagBytes;

// "HH:NN:SS.zzz " of a local time.
std::string FormatLogTime(const platform::LocalTime& ATime);
// FLogDir + "Update_YYYY-MM-DD.log" for the date of ATime.
std::string LogFileName(const std::string& ALogDir, const platform::LocalTime& ATime);
// The tag of a level: none when the threshold is 1; "错误 ", "信息 ", "调试 "
// for 1 to 3; five blanks for any other level, so that lines stay aligned.
std::string LogTag(TLogLevel ALevel, TLogLevel AThreshold);
// Lines of a text: a line ends at CR LF, a lone CR or a lone LF; a final line
// end starts no empty line; a NUL ends the text.
std::vector<std::string> SplitLogLines(const std::string& AText);
// One entry as written: time stamp, tag, the first line, CR LF, then every
// further line indented by 18 blanks and ended by CR LF. An empty text gives
// the time stamp and the tag alone, without a line end.
std::string FormatLogEntry(const platform::LocalTime& ATime, TLogLevel ALevel, TLogLevel AThreshold,
                           const std::string& AText);

class TSysLog {
public:
    using TClock = std::function<platform::LocalTime()>;

    // ALogDir must end with a path separator: names are formed by plain
    // concatenation. The writer thread starts at once.
    explicit TSysLog(const std::string& ALogDir);
    // The same with another time source (tests).
    TSysLog(const std::string& ALogDir, TClock AClock);
    // Stops the thread: a batch in progress is finished, entries still queued
    // are discarded.
    ~TSysLog();
    TSysLog(const TSysLog&) = delete;
    TSysLog& operator=(const TSysLog&) = delete;

    // Queues one entry unless ALevel is above the threshold, its control
    // bytes written as by EscapeControlBytes. Any thread.
    void AddLog(TLogLevel ALevel, const std::string& AText);
    // Queues at llError and traces "错误:<text>" to the debugger. Always true.
    bool LogError(const std::string& AText);
    // Queues at llInfo. Always true.
    bool LogInfo(const std::string& AText);

    // Registers a method called on the main thread after each written entry,
    // the last registered first. Main thread only; the system registers none.
    void AddNotifier(TNotifierMethod AHandler, std::int32_t ATag = 0, const std::string& AIdent = {});
    void DeleteNotifier(TNotifierMethod AHandler);

    // Waits until every entry queued before the call has been written (or
    // failed), or until the deadline; true when they were. Each immediate end
    // of the process calls it, so the lines that explain the end are kept.
    bool Flush(std::chrono::steady_clock::time_point ADeadline);

    TLogLevel Level() const { return FLevel; }
    const std::string& LogDir() const { return FLogDir; }

private:
    void Run();
    void WriteLogs();
    void DoNotify();
    bool HasNotifiers();

    TLock FQueueLock;
    TLogLevel FLevel = llDebug;
    std::string FLogDir;
    std::unique_ptr<TLogList> FInList;
    std::unique_ptr<TLogList> FOutList;
    std::unique_ptr<TNotifierList> FNotifiers;
    TLogInfo FLastInfo;
    platform::AutoResetEvent FWakeEvent;

    TClock FClock;
    std::atomic<bool> FTerminated{false};
    std::atomic<bool> FFinished{false};
    // Progress seen by Flush: entries queued (under FQueueLock), entries done,
    // batches tried, and whether the last batch could not open its file.
    std::uint64_t FQueued = 0;
    std::atomic<std::uint64_t> FHandled{0};
    std::atomic<std::uint64_t> FAttempts{0};
    std::atomic<bool> FOpenFailing{false};
    std::unique_ptr<platform::BeforeExit> FExitFlush;
    std::thread FThread;
};

// The run's usual pairs of a trace (DebugOut) and a log line of the same
// text. An error's log line is traced as well ("错误:"), so its order
// against the plain trace shows: each order has its name.
void TraceAndLogInfo(TSysLog& ALog, const std::string& AText);
void TraceAndLogError(TSysLog& ALog, const std::string& AText);
void LogErrorAndTrace(TSysLog& ALog, const std::string& AText);
