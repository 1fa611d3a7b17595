/*
 * Turns texts queued from any thread into lines of a daily log file, written by a thread of
 * TSysLog. AddLog escapes each text, queues it under FQueueLock and signals FWakeEvent. Run
 * answers each signal with WriteLogs, which swaps the queue out, opens the file for the batch's
 * date and appends each entry as FormatLogEntry builds it. When notifiers exist, WriteLogs posts
 * DoNotify to the main thread after each entry. FQueued, FHandled and FAttempts let Flush wait for
 * what was queued before it.
 */
#include "uLogs.h"

#include <cstdio>
#include <exception>

#include "platform/files.h"
#include "platform/text.h"
#include "platform/window.h"

std::string FormatLogTime(const platform::LocalTime& ATime)
{
    char buf[32];
    // Fields are zero-padded to fixed widths, so an in-range time always gives kLogStampBytes
    // characters, e.g. 9:05:03.007 gives "09:05:03.007 ".
    std::snprintf(buf, sizeof(buf), "%02d:%02d:%02d.%03d ", ATime.hour, ATime.minute, ATime.second,
                  ATime.millisecond);
    return buf;
}

std::string LogFileName(const std::string& ALogDir, const platform::LocalTime& ATime)
{
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%04d-%02d-%02d", ATime.year, ATime.month, ATime.day);
    return ALogDir + "Update_" + buf + ".log";
}

std::string LogTag(TLogLevel ALevel, TLogLevel AThreshold)
{
    // With a threshold of 1, only levels up to llError pass AddLog, and the tag is left out.
    if (AThreshold == 1) {
        return {};
    }
    switch (ALevel) {
    case llError:
        return "错误 ";
    case llInfo:
        return "信息 ";
    case llDebug:
        return "调试 ";
    default:
        return std::string(kLogTagBytes, ' ');
    }
}

std::vector<std::string> SplitLogLines(const std::string& AText)
{
    // The view is cut at the first NUL, or kept whole when find returns npos, before it is split.
    return platform::SplitLines(std::string_view(AText).substr(0, AText.find('\0')));
}

std::string FormatLogEntry(const platform::LocalTime& ATime, TLogLevel ALevel, TLogLevel AThreshold,
                           const std::string& AText)
{
    std::string out = FormatLogTime(ATime) + LogTag(ALevel, AThreshold);
    const std::vector<std::string> lines = SplitLogLines(AText);
    // Example: "a\nb" gives the stamp, the tag, "a" and CR LF, then kLogIndentBytes (18) blanks,
    // "b" and CR LF.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) {
            out.append(kLogIndentBytes, ' ');
        }
        out += lines[i];
        out += "\r\n";
    }
    return out;
}

TSysLog::TSysLog(const std::string& ALogDir) : TSysLog(ALogDir, &platform::Now) {}

TSysLog::TSysLog(const std::string& ALogDir, TClock AClock)
    : FLevel(llDebug),
      FLogDir(ALogDir),
      FInList(std::make_unique<TLogList>()),
      FOutList(std::make_unique<TLogList>()),
      FNotifiers(std::make_unique<TNotifierList>()),
      FClock(std::move(AClock))
{
    FThread = std::thread([this] { Run(); });
    // Every immediate end of the process first lets the queued lines out.
    FExitFlush = std::make_unique<platform::BeforeExit>(
        [this](std::chrono::steady_clock::time_point deadline) { Flush(deadline); });
}

TSysLog::~TSysLog()
{
    // No end of the process may flush into a log that is going away; this
    // waits for a flush in progress.
    FExitFlush.reset();
    // FTerminated is set before the wake, so Run sees it on waking and leaves without writing
    // another batch.
    FTerminated = true;
    FWakeEvent.Set();
    if (FThread.joinable()) {
        // The thread may be waiting for the main thread (notifiers): serve it.
        if (platform::IsMainThread()) {
            platform::ServeMainThreadCallsUntil([this] { return FFinished.load(); },
                                                std::chrono::steady_clock::time_point::max());
        }
        FThread.join();
    }
    FInList.reset();
    FOutList.reset();
    while (!FNotifiers->empty()) {
        RemoveNotifier(*FNotifiers, FNotifiers->back()->Handler);
    }
    FreeNotifierList(FNotifiers);
}

void TSysLog::AddLog(TLogLevel ALevel, const std::string& AText)
{
    // FLevel starts at llDebug, so levels 1 to 3 are queued and any higher level is dropped before
    // the lock is taken.
    if (ALevel > FLevel) {
        return;
    }
    {
        TLockGuard guard(FQueueLock);
        // One entry, one line: outside text cannot start another.
        FInList->push_back({EscapeControlBytes(AText), ALevel});
        // FQueued grows under the same lock as the push, so Flush's snapshot never counts an entry
        // that is not yet queued.
        ++FQueued;
    }
    FWakeEvent.Set();
}

bool TSysLog::LogError(const std::string& AText)
{
    AddLog(llError, AText);
    DebugOut("错误:" + AText);
    return true;
}

bool TSysLog::LogInfo(const std::string& AText)
{
    AddLog(llInfo, AText);
    return true;
}

void TSysLog::AddNotifier(TNotifierMethod AHandler, std::int32_t ATag, const std::string& AIdent)
{
    auto rec = std::make_unique<TOnNotifierRecord>(TOnNotifierRecord{AHandler, ATag, AIdent});
    TLockGuard guard(FQueueLock);
    FNotifiers->push_back(std::move(rec));
}

void TSysLog::DeleteNotifier(TNotifierMethod AHandler)
{
    TLockGuard guard(FQueueLock);
    RemoveNotifier(*FNotifiers, AHandler);
}

bool TSysLog::HasNotifiers()
{
    TLockGuard guard(FQueueLock);
    return !FNotifiers->empty();
}

bool TSysLog::Flush(std::chrono::steady_clock::time_point ADeadline)
{
    // Waiting on the writer's own thread could never end, as only that thread advances FHandled.
    if (std::this_thread::get_id() == FThread.get_id()) {
        return false;  // the writer cannot wait for itself
    }
    std::uint64_t target;
    {
        TLockGuard guard(FQueueLock);
        target = FQueued;
    }
    // The attempt count taken here lets the wait end once a batch tried after this call still
    // found the file unopenable, instead of waiting out the deadline.
    const std::uint64_t attempts = FAttempts;
    // Also a retry for a batch whose file could not be opened before.
    FWakeEvent.Set();
    // Main-thread calls are served while waiting, since the writer may wait on the main thread for
    // a notifier; the result is true only when FHandled reached the target, not when the wait
    // ended because the writer finished or opening kept failing.
    return platform::ServeMainThreadCallsUntil(
               [&] {
                   return FHandled >= target || FFinished || (FOpenFailing && FAttempts > attempts);
               },
               ADeadline) &&
           FHandled >= target;
}

void TSysLog::Run()
{
    while (!FTerminated) {
        FWakeEvent.Wait();
        if (FTerminated) {
            break;
        }
        try {
            WriteLogs();
        } catch (const std::exception& e) {
            DebugOutFmt("log writer: %s", e.what());
        } catch (...) {
            DebugOut("log writer: unknown failure");
        }
        // Counted after every wake, also for an empty queue or a failed batch, which Flush's
        // open-failure test relies on.
        ++FAttempts;
    }
    FFinished = true;
}

void TSysLog::WriteLogs()
{
    {
        TLockGuard guard(FQueueLock);
        // Swapping under the lock lets callers go on queuing into the empty list while the batch
        // is written without the lock.
        FInList.swap(FOutList);
    }
    if (FOutList->empty()) {
        return;
    }
    const std::string fileName = LogFileName(FLogDir, FClock());  // one date per batch
    const std::string dir = platform::ExtractFilePath(fileName);
    if (!dir.empty() && !platform::DirectoryExists(dir)) {
        platform::ForceDirectories(dir);  // a failure shows when the file is opened
    }
    std::unique_ptr<platform::OutputFile> file;
    try {
        file = std::make_unique<platform::OutputFile>(fileName, platform::OutputFile::Mode::Append);
    } catch (const std::exception& e) {
        // Keep the batch for the next try instead of losing it and every
        // later entry: the cause may pass (a locked file, a missing drive).
        if (!FOpenFailing) {
            DebugOutFmt("log writer: %s", e.what());
        }
        FOpenFailing = true;
        TLockGuard guard(FQueueLock);
        // The kept batch goes before entries queued meanwhile, so the file still gets them in
        // queue order; FHandled is left unchanged, so Flush does not count them as done.
        FInList->insert(FInList->begin(), std::make_move_iterator(FOutList->begin()),
                        std::make_move_iterator(FOutList->end()));
        FOutList->clear();
        return;
    }
    FOpenFailing = false;
    for (const TLogItem& item : *FOutList) {
        const TLogLevel level = static_cast<TLogLevel>(item.Level & 0xFF);
        try {
            const std::string out = FormatLogEntry(FClock(), level, FLevel, item.Text);
            file->Write(out.data(), out.size());
            FLastInfo.Level = level;
            FLastInfo.Text = out;
            if (HasNotifiers()) {
                platform::RunOnMainThread([this] { DoNotify(); });
            }
        } catch (...) {
            // A failed entry costs only itself.
        }
        // A failed entry is counted too, so Flush's target is reached even when one entry could
        // not be written.
        ++FHandled;
    }
    try {
        file->Close();
    } catch (const std::exception& e) {
        DebugOutFmt("log writer: %s", e.what());
    }
    FOutList->clear();
}

void TSysLog::DoNotify()
{
    // Last registered first; a notifier may change the list meanwhile.
    for (std::size_t i = FNotifiers->size(); i-- > 0;) {
        // If a notifier removed records, indices past the new end are skipped rather than read.
        if (i >= FNotifiers->size()) {
            continue;
        }
        // The handler is copied so that the call does not read from a record the call itself may
        // release.
        const TNotifierMethod handler = (*FNotifiers)[i]->Handler;
        try {
            if (handler.Code != nullptr) {
                handler.Code(handler.Object, FLastInfo.Level, FLastInfo.Text);
            }
        } catch (...) {
            // The entry is written; a failing notifier does not stop the others.
        }
    }
}

void TraceAndLogInfo(TSysLog& ALog, const std::string& AText)
{
    DebugOut(AText);
    ALog.LogInfo(AText);
}

void TraceAndLogError(TSysLog& ALog, const std::string& AText)
{
    DebugOut(AText);
    ALog.LogError(AText);
}

void LogErrorAndTrace(TSysLog& ALog, const std::string& AText)
{
    ALog.LogError(AText);
    DebugOut(AText);
}
