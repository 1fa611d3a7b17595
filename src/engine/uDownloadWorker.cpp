// The download worker: its thread, single downloads with their retries and
// resume, the queue, and the relay of HTTP progress to the wizard.
#include <algorithm>
#include <optional>
#include <thread>

#include "platform/files.h"
#include "platform/pump.h"
#include "platform/scope_exit.h"
#include "uMessageUnit.h"
#include "uShare.h"
#include "uUpdateManager.h"
#include "uZstdSink.h"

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
    std::string name = FDirs.Staged(AFile);
    const std::string dir = platform::ExtractFilePath(name);
    if (!dir.empty()) {
        FStagedDirs.Force(dir);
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
        DownloadFile(FDownList->Entry(i), true, FDownList->Staged(i));
    }
    FLog->LogInfo("升级文件下载完成!");
    platform::SendMsg(FManagerWnd, WM_UPDATE_NOTIFY, 0, UM_ALL_DONE);
}

bool TUpdate::DownloadFile(const std::string& AFile, bool AAbortOnError)
{
    FHttp->Request.MaxContentLength = kMaxListBytes;
    return Transfer(AFile, {.AbortOnError = AAbortOnError});
}

void TUpdate::ReportDone(const std::string& ADoneText)
{
    platform::SendMsg(FManagerWnd, WM_UPDATE_NOTIFY, 0, UM_FILE_DONE);
    SendStatusText(ADoneText);
    FLog->LogInfo(ADoneText);
}

bool TUpdate::DownloadFile(const TFileRcd& AEntry, bool AAbortOnError, bool AStaged)
{
    if (AStaged) {
        // Already here and checked: the file is only reported, as if it had
        // come, so that every gauge and notice counts it.
        SendStatusText(Format("正在下载文件 %s", AEntry.Path.c_str()));
        TraceAndLogInfo(*FLog, Format("文件[%s]的暂存副本已与升级列表相符,无需重新下载", AEntry.Path.c_str()));
        FHttpEvent->BeginFile();
        FHttpEvent->HttpWorkBegin(wmRead, 0);
        FHttpEvent->EndFile();
        const std::string doneText = Format("%s 下载完成", AEntry.Path.c_str());
        ReportDone(doneText);
        DebugOut(doneText);
        return true;
    }
    // A server that announces or sends more than the list's byte count is
    // refused before the disk fills; without a count, beyond a ceiling.
    FHttp->Request.MaxContentLength = AEntry.Bytes >= 0 ? AEntry.Bytes : kMaxUncountedBytes;
    const bool forms = !AEntry.Forms.empty() && AEntry.Bytes >= 0 && IsWellFormedSha256(AEntry.SHA256);
    return Transfer(AEntry.Path, {.Expected = FDigests.Of(AEntry),
                                  .AbortOnError = AAbortOnError,
                                  .Entry = forms ? &AEntry : nullptr});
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
        // copies it over the program. A file that may come as a form is
        // checked by the SHA-256 its forms are keyed by, also in an unsigned
        // list (whose MD5 still chooses it).
        const TDigestRule rule = AOptions.Entry ? TDigestRule(true) : FDigests;
        const std::string& expected = AOptions.Entry ? AOptions.Entry->SHA256 : AOptions.Expected;
        TPartialDownload part(FDirs, AFile, rule.KindFor(expected), expected);
        part.OnResume = [&](std::int64_t AFrom) {
            TraceAndLogInfo(*FLog, Format("下载文件[%s]自第%s字节续传", AFile.c_str(), std::to_string(AFrom).c_str()));
        };
        part.Open();

        const std::string doneText = Format("%s 下载完成", AFile.c_str());
        auto complete = [&] { ReportDone(doneText); };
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
        std::string failure;
        bool decoded = false;
        {
            // One span of progress and one retry budget for the whole file,
            // whatever forms and attempts it takes.
            FHttpEvent->BeginFile();
            const platform::ScopeExit span([this] { FHttpEvent->EndFile(); });
            FRetries.StartFile();
            TFormOutcome outcome = TFormOutcome::FallBack;
            if (AOptions.Entry) {
                const std::int64_t bound = FHttp->Request.MaxContentLength;
                outcome = FetchForms(*AOptions.Entry, part, failure);
                FHttp->Request.MaxContentLength = bound;
            }
            decoded = outcome == TFormOutcome::Decoded;
            if (outcome == TFormOutcome::FallBack) {
                if (AOptions.Entry) {
                    FHttpEvent->BeginFile();  // the whole file may start the gauges anew
                }
                failure = Fetch(AFile, JoinDownloadUrl(FDownUrl, AFile), part);
            }
        }
        bool result = failure.empty();
        std::string got;
        if (result && !decoded && !part.Finish(got, true)) {
            result = false;
            failure = rule.MismatchReason(got, expected);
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
    const platform::ScopeExit restore([&] {
        FHttp->Request.ContentRangeStart = 0;
        FHttp->Request.IfRange.clear();
    });

    FNotThere = false;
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
                FNotThere = (status != nullptr && status->Status() == 404) ||
                            (net != nullptr && net->Failure() == TNetFailure::TooLarge);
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

// ---------------------------------------------------------------------------
// Smaller forms of a file

namespace {

const char* FormName(const TFileForm& AForm)
{
    return AForm.Kind == TFormKind::Patch ? "补丁" : "压缩文件";
}

// The SHA-256 of a file that may be a patch's base; "" when there is none
// or it is beyond what a patch may apply to.
std::string BaseSha256(const std::string& APath)
{
    const std::int64_t size = platform::FileSizeOf(APath);
    if (size < 0 || size > kZstdMaxBaseBytes || !platform::FileExists(APath)) {
        return {};
    }
    return TDigestRule(true).OfFile(APath);
}

}  // namespace

std::vector<TFormChoice> ChooseForms(const TFileRcd& AEntry, const std::string& AStagedSha256,
                                     const std::string& AStagedPath, const std::string& AInstalledSha256,
                                     const std::string& AInstalledPath)
{
    std::vector<TFormChoice> choices;
    if (AEntry.Bytes < 0) {
        return choices;
    }
    auto chosen = [&](const TFileForm& AForm) {
        return std::any_of(choices.begin(), choices.end(), [&](const TFormChoice& c) { return c.Form == &AForm; });
    };
    const std::pair<const std::string*, const std::string*> bases[] = {{&AStagedSha256, &AStagedPath},
                                                                        {&AInstalledSha256, &AInstalledPath}};
    for (const auto& [digest, path] : bases) {
        for (const TFileForm& form : AEntry.Forms) {
            if (form.Kind == TFormKind::Patch && !digest->empty() && SameTextAscii(form.BaseSha256, *digest) &&
                !chosen(form)) {
                choices.push_back({&form, *path});
            }
        }
    }
    for (const TFileForm& form : AEntry.Forms) {
        if (form.Kind == TFormKind::Compressed && !chosen(form)) {
            choices.push_back({&form, {}});
        }
    }
    return choices;
}

TUpdate::TFormOutcome TUpdate::FetchForms(const TFileRcd& AEntry, TPartialDownload& APart, std::string& AFailure)
{
    const bool patches = std::any_of(AEntry.Forms.begin(), AEntry.Forms.end(),
                                     [](const TFileForm& f) { return f.Kind == TFormKind::Patch; });
    const std::string staged = FDirs.Staged(AEntry.Path);
    const std::string installed = FDirs.Installed(AEntry.Path);
    const std::vector<TFormChoice> choices =
        ChooseForms(AEntry, patches ? BaseSha256(staged) : std::string(), staged,
                    patches ? BaseSha256(installed) : std::string(), installed);
    for (const TFormChoice& choice : choices) {
        const TFileForm& form = *choice.Form;
        const std::string path = FormPath(form);
        TPartialDownload formPart(FDirs, path, TDigestKind::Sha256, form.Sha256);
        formPart.OnResume = [&](std::int64_t AFrom) {
            TraceAndLogInfo(*FLog, Format("下载文件[%s]自第%s字节续传", path.c_str(), std::to_string(AFrom).c_str()));
        };
        formPart.Open();
        FHttp->Request.MaxContentLength = form.Bytes;
        // A form of its own may start the gauges anew; the file still ends once.
        FHttpEvent->BeginFile();
        std::string reason = Fetch(path, JoinDownloadUrl(FDownUrl, path), formPart);
        if (!reason.empty() && !FNotThere) {
            // The way failed, not the form: the file ends as it would whole.
            if (formPart.ResumeFrom() == 0) {
                formPart.Discard();
            } else {
                formPart.Keep();
            }
            AFailure = reason;
            return TFormOutcome::Failed;
        }
        std::string got;
        if (reason.empty() && !formPart.Finish(got)) {
            reason = TDigestRule(true).MismatchReason(got, form.Sha256);
        }
        if (reason.empty()) {
            reason = DecodeForm(AEntry, choice, TPartialDownload::PartName(FDirs, path), APart);
        }
        formPart.Discard();
        if (reason.empty()) {
            const std::string size = std::to_string(form.Bytes);
            TraceAndLogInfo(*FLog, choice.Base.empty()
                                       ? Format("文件[%s]以压缩文件下载,%s字节", AEntry.Path.c_str(), size.c_str())
                                       : Format("文件[%s]以补丁下载,%s字节,基于%s", AEntry.Path.c_str(), size.c_str(),
                                                choice.Base.c_str()));
            return TFormOutcome::Decoded;
        }
        TraceAndLogInfo(*FLog, Format("文件[%s]的%s[%s]不可用,原因:%s", AEntry.Path.c_str(), FormName(form),
                                      form.Sha256.c_str(), reason.c_str()));
    }
    return TFormOutcome::FallBack;
}

std::string TUpdate::DecodeForm(const TFileRcd& AEntry, const TFormChoice& AChoice, const std::string& AFormFile,
                                TPartialDownload& APart)
{
    try {
        // Read, not locked: a base that changes meanwhile gives another file,
        // which its digest refuses.
        std::string base = AChoice.Base.empty() ? std::string() : ReadZstdBase(AChoice.Base);
        APart.StartOver();
        TZstdSink zstd(APart, AEntry.Bytes, std::move(base));
        const bool read = platform::ReadFilePieces(AFormFile, [&](const void* AData, std::size_t ASize) {
            zstd.Write(AData, ASize);
        });
        if (!read) {
            return "cannot read " + AFormFile + ": " + platform::LastErrorText();
        }
        zstd.Finish();
        std::string got;
        if (!APart.Finish(got)) {
            APart.StartOver();
            return TDigestRule(true).MismatchReason(got, AEntry.SHA256);
        }
        return {};
    } catch (const EZstdError& e) {
        return e.what();
    } catch (const platform::OsError& e) {
        return e.what();
    }
}
