// The download worker: its thread, single downloads with their retries and
// resume, the queue, and the relay of HTTP progress to the wizard.
#include <optional>
#include <thread>

#include "platform/files.h"
#include "platform/pump.h"
#include "platform/scope_exit.h"
#include "uMessageUnit.h"
#include "uShare.h"
#include "uUpdateManager.h"

platform::Hwnd MainNotifyWnd = 0;

namespace {

const char kCreateWithUrl[] = "请通过Create(const ADownUrl : string)创建实例...";

// WM_PROC_PROGRESS as an index of the message catalogue.
constexpr std::uint8_t kProgressIndex = WM_PROC_PROGRESS - WM_PROC_BASE;

void SendStatusText(const std::string& AText)
{
    // The receiver copies the text before the send returns.
    platform::SendMsg(MainNotifyWnd, WM_PROC_STATUS, reinterpret_cast<platform::WParam>(&AText), UM_STATUS_TEXT);
}

void PauseServed(unsigned AMs)
{
    unsigned left = AMs;
    platform::WaitPumped(
        [](unsigned ASliceMs) {
            std::this_thread::sleep_for(std::chrono::milliseconds(ASliceMs));
            return false;
        },
        left);
}

}  // namespace

// ---------------------------------------------------------------------------
// THttpEvent

void THttpEvent::HttpWorkBegin(TWorkMode, std::int64_t AWorkCountMax)
{
    if (FInFile && FBegun) {
        return;
    }
    FBegun = true;
    ProcMessage().NotifyWindow(MainNotifyWnd, kProgressIndex, static_cast<platform::WParam>(AWorkCountMax),
                               UM_PROGRESS_BEGIN, nmSend);
}

void THttpEvent::HttpWork(TWorkMode, std::int64_t AWorkCount)
{
    ProcMessage().NotifyWindow(MainNotifyWnd, kProgressIndex, static_cast<platform::WParam>(AWorkCount),
                               UM_PROGRESS_WORK, nmSend);
}

void THttpEvent::HttpWorkEnd(TWorkMode)
{
    if (FInFile) {
        return;  // the file's one end comes with EndFile
    }
    ProcMessage().NotifyWindow(MainNotifyWnd, kProgressIndex, 0, UM_PROGRESS_END, nmSend);
}

void THttpEvent::BeginFile()
{
    FInFile = true;
    FBegun = false;
}

void THttpEvent::EndFile()
{
    FInFile = false;
    if (FBegun) {
        FBegun = false;
        HttpWorkEnd(wmRead);
    }
}

// ---------------------------------------------------------------------------
// TUpdateThreadBase

TUpdateThreadBase::TUpdateThreadBase(const std::string& ADownUrl, TWorkDirs ADirs)
    : FDirs(std::move(ADirs)), FDownUrl(ADownUrl)
{
    if (FDownUrl.empty()) {
        throw std::invalid_argument(kCreateWithUrl);
    }
    FLog = std::make_unique<TSysLog>(FDirs.Logs());
    FHttpEvent = std::make_unique<THttpEvent>(this);
    FHttp = std::make_unique<TProxyIdHTTP>();
    THttpEvent* relay = FHttpEvent.get();
    FHttp->OnWorkBegin = [relay](TWorkMode m, std::int64_t n) { relay->HttpWorkBegin(m, n); };
    FHttp->OnWork = [relay](TWorkMode m, std::int64_t n) { relay->HttpWork(m, n); };
    FHttp->OnWorkEnd = [relay](TWorkMode m) { relay->HttpWorkEnd(m); };
    FThread = std::thread([this] { Run(); });
}

TUpdateThreadBase::~TUpdateThreadBase()
{
    StopThread();
}

void TUpdateThreadBase::StopThread()
{
    if (!FThread.joinable()) {
        return;
    }
    FTerminated = true;
    FWakeEvent.Set();
    // A thread already woken may be waiting for the main thread to take its
    // call; serving it here (it sees the request and runs nothing) lets it end.
    if (platform::IsMainThread()) {
        while (!platform::ServeMainThreadCallsUntil([this] { return FFinished.load(); },
                                                    std::chrono::steady_clock::now() + std::chrono::seconds(1))) {
        }
    }
    FThread.join();
}

void TUpdateThreadBase::Run()
{
    while (!FTerminated) {
        FWakeEvent.Wait();
        if (FTerminated) {
            break;
        }
        platform::RunOnMainThread([this] {
            if (!FTerminated) {
                RunQueue();
            }
        });
    }
    FFinished = true;
}

void TUpdateThreadBase::RunQueue()
{
    try {
        DoDownload();
    } catch (...) {
        FTerminated = true;
        platform::KeepWindowError(std::current_exception());
    }
}

std::string TUpdateThreadBase::GetLocalFileName(const std::string& AFile)
{
    const std::string name = FDirs.Staged(AFile);
    const std::string dir = platform::ExtractFilePath(name);
    if (!dir.empty() && !platform::DirectoryExists(dir)) {
        platform::ForceDirectories(dir);
    }
    return name;
}

// ---------------------------------------------------------------------------
// TUpdate

TUpdate::TUpdate(const std::string& ADownUrl, TWorkDirs ADirs) : TUpdateThreadBase(ADownUrl, std::move(ADirs)) {}

TUpdate::~TUpdate()
{
    // The queue must outlive any run.
    StopThread();
}

void TUpdate::StartDownload()
{
    FWakeEvent.Set();
}

void TUpdate::DoDownload()
{
    std::optional<platform::ThreadPump> pump;
    if (FPump) {
        pump.emplace(FPump);
    }
    const std::size_t count = FDownList ? FDownList->size() : 0;
    DebugOut(std::to_string(count));
    if (FOnQueueStart) {
        FOnQueueStart();
    }
    for (std::size_t i = 0; i < count; ++i) {
        DownloadFile(FDownList->Entry(i), true);
    }
    FLog->LogInfo("升级文件下载完成!");
    platform::SendMsg(FManagerWnd, WM_UPDATE_NOTIFY, 0, UM_ALL_DONE);
}

bool TUpdate::DownloadFile(const std::string& AFile, bool AAbortOnError)
{
    FHttp->Request.MaxContentLength = kMaxListBytes;
    return Transfer(AFile, {.AbortOnError = AAbortOnError});
}

bool TUpdate::DownloadFile(const TFileRcd& AEntry, bool AAbortOnError)
{
    // A server that announces or sends more than the list's byte count is
    // refused before the disk fills; without a count, beyond a ceiling.
    FHttp->Request.MaxContentLength = AEntry.Bytes >= 0 ? AEntry.Bytes : kMaxUncountedBytes;
    return Transfer(AEntry.Path, {.Expected = FDigests.Of(AEntry), .AbortOnError = AAbortOnError});
}

bool TUpdate::DownloadTo(const std::string& AFile, const std::string& ALocal)
{
    FHttp->Request.MaxContentLength = kMaxListBytes;
    return Transfer(AFile, {.Local = ALocal, .Report = false});
}

const std::string& TUpdate::ReportFailure(const std::string& AFile, const std::string& ACause)
{
    FLastError = Format("下载文件[%s]失败,升级被中断!原因:%s", AFile.c_str(), ACause.c_str());
    LogErrorAndTrace(*FLog, FLastError);
    return FLastError;
}

bool TUpdate::Transfer(const std::string& AFile, const TTransferOptions& AOptions)
{
    FLastCause.clear();
    if (TrimControl(AFile).empty()) {
        return false;
    }
    FHttp->Request.ContentRangeStart = 0;
    try {
        const std::string local = AOptions.Local.empty() ? GetLocalFileName(AFile) : AOptions.Local;
        // What arrives must be what the list describes before anything
        // copies it over the program.
        TPartialDownload part(FDirs, AFile, FDigests.KindFor(AOptions.Expected), AOptions.Expected);
        part.OnResume = [&](std::int64_t AFrom) {
            TraceAndLogInfo(*FLog, Format("下载文件[%s]自第%s字节续传", AFile.c_str(), std::to_string(AFrom).c_str()));
        };
        part.Open();

        const std::string doneText = Format("%s 下载完成", AFile.c_str());
        auto complete = [&] {
            platform::SendMsg(FManagerWnd, WM_UPDATE_NOTIFY, 0, UM_FILE_DONE);
            SendStatusText(doneText);
            FLog->LogInfo(doneText);
        };
        // An error on its way to the caller still reports the file; one that
        // ends the run (below) reports nothing more.
        platform::ScopeExit completeOnError([&] {
            try {
                complete();
            } catch (const std::exception&) {
                // The error already on its way says what went wrong first.
            }
        });
        if (AOptions.AbortOnError) {
            completeOnError.Release();
        }

        SendStatusText(Format("正在下载文件 %s", AFile.c_str()));
        std::string failure = Fetch(AFile, JoinDownloadUrl(FDownUrl, AFile), part);
        bool result = failure.empty();
        std::string got;
        if (result && !part.Finish(got)) {
            result = false;
            failure = FDigests.MismatchReason(got, AOptions.Expected);
            // Resumed or not, these bytes are no start of the file.
            part.Discard();
        }
        if (result) {
            try {
                part.Promote(local);
            } catch (const platform::OsError& e) {
                result = false;
                failure = e.what();
                part.Discard();
            }
        } else if (part.ResumeFrom() == 0) {
            part.Discard();
        } else {
            part.Keep();
        }
        if (!result && !AOptions.Report) {
            FLastCause = failure;
            completeOnError.Release();
            return false;
        }
        if (!result) {
            ReportFailure(AFile, failure);
            if (AOptions.AbortOnError) {
                throw TUpdateAbort(FLastError);
            }
        }
        completeOnError.Release();
        complete();
        DebugOut(doneText);
        return result;
    } catch (const TUpdateAbort&) {
        throw;
    } catch (const std::exception& e) {
        if (!AOptions.Report) {
            FLastCause = e.what();
            return false;
        }
        if (!AOptions.AbortOnError) {
            throw;
        }
        // A partial copy that cannot be made, say: the update cannot go on,
        // as after a failed transfer.
        throw TUpdateAbort(ReportFailure(AFile, e.what()));
    }
}

std::string TUpdate::Fetch(const std::string& AFile, const std::string& AUrl, TPartialDownload& APart)
{
    FHttpEvent->BeginFile();
    const platform::ScopeExit restore([&] {
        FHttp->Request.ContentRangeStart = 0;
        FHttp->Request.IfRange.clear();
        FHttpEvent->EndFile();
    });

    FRetries.StartFile();
    bool restarted = false;
    bool askedUtf8 = false;
    std::string url = AUrl;
    for (;;) {
        const std::int64_t from = APart.RequestFrom(FHttp->Request.MaxContentLength);
        FHttp->Request.ContentRangeStart = from;
        FHttp->Request.IfRange = from > 0 ? APart.Validator() : std::string();
        try {
            FHttp->Get(url, APart);
            return {};
        } catch (const std::runtime_error& e) {
            // The rest asked for and not sent as asked (416 to a copy kept
            // whole, a part from elsewhere, a body of another length).
            const auto* net = dynamic_cast<const ENetError*>(&e);
            const auto* status = dynamic_cast<const EHttpStatusError*>(&e);
            const bool refused = dynamic_cast<const ERangeRefused*>(&e) != nullptr ||
                                 (from > 0 && status != nullptr && status->Status() == 416) ||
                                 (from > 0 && net != nullptr && net->Failure() == TNetFailure::Protocol);
            if (net != nullptr && net->Failure() == TNetFailure::TooLarge) {
                // More than the file can be: no start of it to resume.
                APart.StartOver();
            }
            if (status != nullptr && status->Status() == 404 && !askedUtf8) {
                askedUtf8 = true;
                if (const std::optional<std::string> utf8 = Utf8UrlPath(AFile)) {
                    url = JoinDownloadUrl(FDownUrl, *utf8);
                    continue;
                }
            }
            if (refused && !restarted) {
                // Once per file, at once: the next request asks for all.
                restarted = true;
                APart.StartOver();
                TraceAndLogInfo(*FLog, Format("下载文件[%s]无法续传,重新下载,原因:%s", AFile.c_str(), e.what()));
                continue;
            }
            const std::optional<unsigned> pause = FRetries.Next(refused ? TTransferFault::Final : FaultOf(e));
            if (!pause) {
                return e.what();
            }
            TraceAndLogInfo(*FLog, Format("下载文件[%s]失败,%u秒后第%d次重试,原因:%s", AFile.c_str(), *pause / 1000,
                                          FRetries.FileRetries(), e.what()));
            if (FPause) {
                FPause(*pause);
            } else {
                PauseServed(*pause);
            }
        }
    }
}
