#include "uUpdateManager.h"

#include <algorithm>
#include <ctime>
#include <exception>
#include <optional>
#include <stdexcept>
#include <thread>

#include "platform/clock.h"
#include "platform/dialogs.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "platform/md5.h"
#include "platform/process.h"
#include "platform/pump.h"
#include "platform/scope_exit.h"
#include "platform/sha256.h"
#include "uDigest.h"
#include "uMessageUnit.h"
#include "uShare.h"

platform::Hwnd MainNotifyWnd = 0;

namespace {

const char kCreateWithUrl[] = "请通过Create(const ADownUrl : string)创建实例...";
const char kNoteFile[] = "Note.txt";

void SendStatusText(const std::string& AText)
{
    // The receiver copies the text before the send returns.
    platform::SendMsg(MainNotifyWnd, WM_PROC_STATUS, reinterpret_cast<platform::WParam>(&AText), UM_STATUS_TEXT);
}

}  // namespace

void EndRun(const std::exception& AError)
{
    if (dynamic_cast<const TUpdateAbort*>(&AError)) {
        ShowErrorBox(AError.what());
    } else {
        platform::MessageBoxBytes(0, AError.what(), ApplicationTitle, platform::kMbOk | platform::kMbIconError);
    }
    platform::ExitProcessNow(platform::InstanceHandle());
}

std::vector<std::string> TUpdateFiles::Paths() const
{
    std::vector<std::string> paths;
    paths.reserve(FItems.size());
    for (const TFileRcd* item : FItems) {
        paths.push_back(item->Path);
    }
    return paths;
}

bool IsWellFormedMD5(const std::string& AText)
{
    return AText.size() == 32 && platform::IsHexText(AText);
}

// ---------------------------------------------------------------------------
// THttpEvent

void THttpEvent::HttpWorkBegin(TWorkMode, std::int64_t AWorkCountMax)
{
    ProcMessage().NotifyWindow(MainNotifyWnd, 4, static_cast<platform::WParam>(AWorkCountMax), UM_PROGRESS_BEGIN,
                               nmSend);
}

void THttpEvent::HttpWork(TWorkMode, std::int64_t AWorkCount)
{
    ProcMessage().NotifyWindow(MainNotifyWnd, 4, static_cast<platform::WParam>(AWorkCount), UM_PROGRESS_WORK, nmSend);
}

void THttpEvent::HttpWorkEnd(TWorkMode)
{
    ProcMessage().NotifyWindow(MainNotifyWnd, 4, 0, UM_PROGRESS_END, nmSend);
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
    try {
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
    } catch (...) {
        // RunQueue ends the process on every error; only an end that a test
        // stands in for with an exception of its own comes back here, and the
        // loop ends with it.
    }
    FFinished = true;
}

void TUpdateThreadBase::RunQueue()
{
    try {
        DoDownload();
    } catch (const std::exception& e) {
        EndRun(e);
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
    for (std::size_t i = 0; i < count; ++i) {
        DownloadFile(FDownList->Entry(i), true);
    }
    FLog->LogInfo("升级文件下载完成!");
    platform::SendMsg(FManagerWnd, WM_UPDATE_NOTIFY, 0, UM_ALL_DONE);
}

bool TUpdate::DownloadFile(const std::string& AFile, bool AAbortOnError)
{
    FHttp->Request.MaxContentLength = kMaxListBytes;
    return Transfer(AFile, {}, AAbortOnError, {}, true);
}

bool TUpdate::DownloadFile(const TFileRcd& AEntry, bool AAbortOnError)
{
    // A server that announces or sends more than the list's byte count is
    // refused before the disk fills. An empty file cannot be bounded (0 is
    // "no limit" to the client); its digest still decides.
    FHttp->Request.MaxContentLength = AEntry.Bytes > 0 ? AEntry.Bytes : 0;
    return Transfer(AEntry.Path, {}, AAbortOnError, FSha256 ? AEntry.SHA256 : AEntry.MD5, true);
}

bool TUpdate::DownloadTo(const std::string& AFile, const std::string& ALocal)
{
    FHttp->Request.MaxContentLength = kMaxListBytes;
    return Transfer(AFile, ALocal, false, {}, false);
}

const std::string& TUpdate::ReportFailure(const std::string& AFile, const std::string& ACause)
{
    FLastError = Format("下载文件[%s]失败,升级被中断!原因:%s", AFile.c_str(), ACause.c_str());
    FLog->LogError(FLastError);
    DebugOut(FLastError);
    return FLastError;
}

namespace {

// A response that cannot continue the copy as asked: the copy starts over.
class ERangeRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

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

void LogInfoTraced(TSysLog& ALog, const std::string& AText)
{
    DebugOut(AText);
    ALog.LogInfo(AText);
}

}  // namespace

bool TUpdate::Transfer(const std::string& AFile, const std::string& ALocal, bool AAbortOnError,
                       const std::string& AExpected, bool AReport)
{
    FLastCause.clear();
    if (TrimControl(AFile).empty()) {
        return false;
    }
    FHttp->Request.ContentRangeStart = 0;
    try {
        const std::string local = ALocal.empty() ? GetLocalFileName(AFile) : ALocal;
        TDigestKind kind = TDigestKind::None;
        if (FSha256 && !AExpected.empty()) {
            kind = TDigestKind::Sha256;
        } else if (!FSha256 && IsWellFormedMD5(AExpected)) {
            // What arrives must be what the list describes before anything
            // copies it over the program.
            kind = TDigestKind::Md5;
        }
        TPartialDownload part(FDirs, AFile, kind, AExpected);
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
        if (AAbortOnError) {
            completeOnError.Release();
        }

        SendStatusText(Format("正在下载文件 %s", AFile.c_str()));
        std::string failure = Fetch(AFile, JoinDownloadUrl(FDownUrl, AFile), part);
        bool result = failure.empty();
        std::string got;
        if (result && !part.Finish(got)) {
            result = false;
            failure = FSha256 ? Format(kReasonSha256Mismatch, got.c_str(), AExpected.c_str())
                              : Format("文件校验失败,MD5为%s,升级列表为%s", got.c_str(), AExpected.c_str());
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
        if (!result && !AReport) {
            FLastCause = failure;
            completeOnError.Release();
            return false;
        }
        if (!result) {
            ReportFailure(AFile, failure);
            if (AAbortOnError) {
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
        if (!AReport) {
            FLastCause = e.what();
            return false;
        }
        if (!AAbortOnError) {
            throw;
        }
        // A partial copy that cannot be made, say: the update cannot go on,
        // as after a failed transfer.
        throw TUpdateAbort(ReportFailure(AFile, e.what()));
    }
}

std::string TUpdate::Fetch(const std::string& AFile, const std::string& AUrl, TPartialDownload& APart)
{
    // One begin and one end of progress per file, whatever the attempts:
    // the wizard's total gauge counts the ends.
    const TWorkBeginEvent begin = FHttp->OnWorkBegin;
    const TWorkEndEvent end = FHttp->OnWorkEnd;
    bool begun = false;
    FHttp->OnWorkBegin = [&](TWorkMode AMode, std::int64_t AMax) {
        if (!begun && begin) {
            begin(AMode, AMax);
        }
        begun = true;
    };
    FHttp->OnWorkEnd = nullptr;
    platform::ScopeExit restore([&] {
        FHttp->OnWorkBegin = begin;
        FHttp->OnWorkEnd = end;
        FHttp->OnResponse = nullptr;
        FHttp->Request.ContentRangeStart = 0;
        FHttp->Request.IfRange.clear();
        if (begun && end) {
            end(wmRead);
        }
    });

    FRetries.StartFile();
    bool restarted = false;
    bool askedUtf8 = false;
    std::string url = AUrl;
    for (;;) {
        std::int64_t from = APart.ResumeFrom();
        const std::int64_t limit = FHttp->Request.MaxContentLength;
        if (from == 0 || (limit > 0 && from >= limit)) {
            // Kept bytes that reach the byte count leave nothing to ask for.
            from = 0;
            APart.StartOver();
        }
        FHttp->Request.ContentRangeStart = from;
        FHttp->Request.IfRange = from > 0 ? APart.Validator() : std::string();
        FHttp->OnResponse = [&, from](int AStatus, const TIdHTTPResponse& AResponse) {
            AcceptResponse(AFile, APart, from, AStatus, AResponse);
        };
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
                LogInfoTraced(*FLog, Format("下载文件[%s]无法续传,重新下载,原因:%s", AFile.c_str(), e.what()));
                continue;
            }
            const std::optional<unsigned> pause = FRetries.Next(refused ? TTransferFault::Final : FaultOf(e));
            if (!pause) {
                return e.what();
            }
            LogInfoTraced(*FLog, Format("下载文件[%s]失败,%u秒后第%d次重试,原因:%s", AFile.c_str(), *pause / 1000,
                                        FRetries.FileRetries(), e.what()));
            if (FPause) {
                FPause(*pause);
            } else {
                PauseServed(*pause);
            }
        }
    }
}

void TUpdate::AcceptResponse(const std::string& AFile, TPartialDownload& APart, std::int64_t AFrom, int AStatus,
                             const TIdHTTPResponse& AResponse)
{
    if (AFrom > 0 && AStatus == 206 && AResponse.RangeStart == AFrom) {
        APart.Append();
        LogInfoTraced(*FLog, Format("下载文件[%s]自第%s字节续传", AFile.c_str(), std::to_string(AFrom).c_str()));
    } else if (AFrom > 0 ? AStatus == 200 : AStatus != 206 || AResponse.RangeStart == 0) {
        // The whole file: for a resume, the server has another copy than
        // the kept bytes came from, or sends no ranges.
        APart.StartOver();
    } else {
        APart.StartOver();
        throw ERangeRefused(Format("the server answered %d from byte %s to a request from byte %s", AStatus,
                                   std::to_string(AResponse.RangeStart).c_str(), std::to_string(AFrom).c_str()));
    }
    APart.Tag(AResponse.Validator);
}

// ---------------------------------------------------------------------------
// TPointerList

void TPointerList::Clear()
{
    for (auto& item : FItems) {
        item.reset();
    }
    FItems.clear();
}

// ---------------------------------------------------------------------------
// TUpdateManager

TUpdateManager::TUpdateManager(const std::string& AConfigFile)
{
    const std::string path = FDirs.Installed(AConfigFile);
    if (!platform::FileExists(path)) {
        EndRun(TUpdateAbort(Format("升级配置文件[%s]不存在,无法完成升级!", AConfigFile.c_str())));
    }

    const platform::IniFile ini(path);
    FDownUrl = ini.ReadString("Config", "DownUrl", "");
    if (TrimControl(FDownUrl).empty()) {
        const std::string text = "没有配置升级地址,无法完成升级!";
        DebugOut(text);
        EndRun(TUpdateAbort(text));
    }
    DebugOut(Format("升级地址:%s", FDownUrl.c_str()));
    FSelfName = platform::ExtractFileName(platform::ModuleFileName());

    FWindow = std::make_unique<platform::HiddenWindow>(
        [this](unsigned AMsg, platform::WParam AWParam, platform::LParam ALParam) {
            return WndProc(AMsg, AWParam, ALParam);
        });
    FWindowHandle = FWindow->Handle();
    FUpdate = std::make_unique<TUpdate>(FDownUrl, FDirs);
    FUpdate->FManagerWnd = FWindowHandle;

    FTrust = TListTrust::FromConfig(ini);
    FUpdate->FSha256 = FTrust.Configured();
    for (const std::string& problem : FTrust.Problems()) {
        DebugOut(problem);
        FUpdate->FLog->LogError(problem);
    }
    FUtcNow = [] { return static_cast<std::int64_t>(std::time(nullptr)); };
}

TUpdateManager::~TUpdateManager()
{
    FWindow.reset();
    FWindowHandle = 0;
    FUpdate.reset();
    FUpdateFiles.Clear();
    FFileRcds.Clear();
}

std::string TUpdateManager::GetUpdateFileName(int AIndex) const
{
    if (AIndex < 0 || static_cast<std::size_t>(AIndex) >= FUpdateFiles.size()) {
        return {};
    }
    return FDirs.Staged(FUpdateFiles[AIndex]);
}

void TUpdateManager::ReadList(const std::string& AListName)
{
    const platform::IniFile list(FDirs.Staged(AListName));
    FUpdateKind = ReadUpdateKind(list);
    for (TListEntry& entry : ReadDownFiles(list, FDirs)) {
        if (entry.Rcd && FTrust.Configured() && !IsWellFormedSha256(entry.Rcd->SHA256)) {
            entry.Problem = TEntryProblem::NoSha256;
            entry.Reason = Format(kReasonNoSha256, entry.Rcd->Path.c_str());
            entry.Rcd.reset();
        }
        if (entry.Rcd) {
            FFileRcds.Add(std::move(entry.Rcd));
            continue;
        }
        const std::string text = Format("升级文件非法,文件解析失败,原因:%s", entry.Reason.c_str());
        DebugOut(text);
        FUpdate->FLog->LogError(text);
    }
}

const std::string& TUpdateManager::ListDigest(const TFileRcd& AEntry) const
{
    return FTrust.Configured() ? AEntry.SHA256 : AEntry.MD5;
}

bool TUpdateManager::MatchesList(const TFileRcd& AEntry, const std::string& ADigest) const
{
    const bool wellFormed = FTrust.Configured() ? IsWellFormedSha256(AEntry.SHA256) : IsWellFormedMD5(AEntry.MD5);
    // "" only where no file exists: a digest is never empty.
    return !ADigest.empty() && wellFormed && SameTextAscii(ADigest, ListDigest(AEntry));
}

void TUpdateManager::RecoverJournal()
{
    FJournal.Load();
    if (platform::FileExists(FJournal.TempName())) {
        platform::DeleteFileAt(FJournal.TempName());
    }
    for (const std::string& dir : FJournal.PendingDirs()) {
        for (const std::string& name : platform::ListFileNames(dir)) {
            if (platform::IsCopyTemporaryName(name) && platform::DeleteFileAt(dir + name)) {
                const std::string text = Format("已删除中断的更新留下的临时文件:%s", (dir + name).c_str());
                DebugOut(text);
                FUpdate->FLog->LogInfo(text);
            }
        }
    }
}

void TUpdateManager::ChooseFiles()
{
    std::vector<std::string> staged;
    staged.reserve(FFileRcds.Count());
    for (std::size_t i = 0; i < FFileRcds.Count(); ++i) {
        staged.push_back(FDirs.Staged(FFileRcds[i]->Path));
    }
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    const bool sha = FTrust.Configured();
    auto digest = [sha, threads](const std::vector<std::string>& APaths) {
        return sha ? DigestFilesSha256(APaths, threads) : DigestFiles(APaths, threads);
    };
    const std::vector<std::string> digests = digest(staged);

    // A staged copy that matches says only that its download was complete.
    // It is applied again when the installed file is missing (that cannot be
    // a wanted edit) or when the journal says its copy never succeeded, and
    // then only while the installed file differs; an installed file that
    // differs otherwise was changed on purpose and is left alone.
    std::vector<bool> chosen(FFileRcds.Count(), false);
    std::vector<std::size_t> pendingIndex;
    std::vector<std::string> pendingInstalled;
    for (std::size_t i = 0; i < FFileRcds.Count(); ++i) {
        const TFileRcd& rcd = *FFileRcds[i];
        if (!MatchesList(rcd, digests[i])) {
            // The notes change with every release and are fetched anyway; a
            // differing staged copy of them alone is no reason to update.
            chosen[i] = digests[i].empty() || !IsNoteFile(rcd.Path);
        } else if (IsNoteFile(rcd.Path)) {
            continue;
        } else if (!platform::FileExists(FDirs.Installed(rcd.Path))) {
            chosen[i] = true;
        } else if (!SameTextAscii(rcd.Path, FSelfName) && FJournal.Pending(rcd.Path)) {
            pendingIndex.push_back(i);
            pendingInstalled.push_back(FDirs.Installed(rcd.Path));
        }
    }
    const std::vector<std::string> installedDigests = digest(pendingInstalled);
    for (std::size_t k = 0; k < pendingIndex.size(); ++k) {
        const TFileRcd& rcd = *FFileRcds[pendingIndex[k]];
        const TJournalEntry& pending = *FJournal.Pending(rcd.Path);
        if (MatchesList(rcd, installedDigests[k])) {
            continue;  // in place after all
        }
        if (pending.Passes >= kJournalMaxPasses && SameTextAscii(pending.Digest, ListDigest(rcd))) {
            const std::string text = Format("文件多次更新失败,不再重试:%s", rcd.Path.c_str());
            DebugOut(text);
            FUpdate->FLog->LogError(text);
            continue;
        }
        chosen[pendingIndex[k]] = true;
        const std::string text = Format("上次升级未完成,重新更新文件:%s", rcd.Path.c_str());
        DebugOut(text);
        FUpdate->FLog->LogInfo(text);
    }

    FChosenPasses.clear();
    for (std::size_t i = 0; i < FFileRcds.Count(); ++i) {
        if (!chosen[i]) {
            continue;
        }
        const TFileRcd& rcd = *FFileRcds[i];
        FUpdateFiles.Add(rcd);
        // A new version of the file starts counting anew.
        const TJournalEntry* pending = FJournal.Pending(rcd.Path);
        FChosenPasses.push_back(pending && SameTextAscii(pending->Digest, ListDigest(rcd)) ? pending->Passes + 1 : 1);
    }
}

void TUpdateManager::PrunePartials()
{
    std::vector<std::string> chosen;
    for (std::size_t i = 0; i < FUpdateFiles.size(); ++i) {
        chosen.push_back(platform::ExtractFileName(TPartialDownload::PartName(FDirs, FUpdateFiles[i])));
    }
    for (const std::string& name : platform::ListFileNames(FDirs.Temp(""))) {
        if (!TPartialDownload::IsPartialName(name)) {
            continue;
        }
        const std::string part = name.substr(0, name.find('.')) + ".part";
        if (std::none_of(chosen.begin(), chosen.end(), [&](const std::string& c) { return SameTextAscii(c, part); })) {
            platform::DeleteFileAt(FDirs.Temp(name));
        }
    }
}

std::string TUpdateManager::ReportJournalFailure(const std::exception& AError)
{
    const std::string text = Format("升级记录写入失败[%s]:%s", AError.what(), FJournal.FileName().c_str());
    DebugOut(text);
    FUpdate->FLog->LogError(text);
    return text;
}

void TUpdateManager::WriteJournal()
{
    std::vector<TJournalEntry> entries;
    for (std::size_t i = 0; i < FUpdateFiles.size(); ++i) {
        const TFileRcd& rcd = FUpdateFiles.Entry(i);
        entries.push_back({rcd.Path, ListDigest(rcd), FChosenPasses[i], SameTextAscii(rcd.Path, FSelfName)});
    }
    FJournal.Entries = std::move(entries);
    try {
        FJournal.Save();
    } catch (const std::exception& e) {
        throw TUpdateAbort(ReportJournalFailure(e));
    }
}

void TUpdateManager::MarkApplied(std::size_t AIndex)
{
    if (AIndex >= FJournal.Entries.size() || FJournal.Entries[AIndex].Done) {
        return;
    }
    try {
        FJournal.MarkDone(AIndex);
    } catch (const std::exception& e) {
        // The copy is in place; at worst the next start copies it again.
        ReportJournalFailure(e);
    }
}

void TUpdateManager::EndApplyPass()
{
    if (FJournal.AllDone()) {
        FJournal.Remove();
        return;
    }
    // The marks of the pass folded into the entries.
    try {
        FJournal.Save();
    } catch (const std::exception& e) {
        // The marks appended so far say the same.
        ReportJournalFailure(e);
    }
}

bool TUpdateManager::CheckForUpdates(const std::string& AMarketCode)
{
    const std::string listName = Format("%s.dat", AMarketCode.c_str());
    const std::string announce = Format("准备下载升级列表文件[%s]", listName.c_str());
    DebugOut(announce);
    FUpdate->FLog->LogInfo(announce);

    if (FTrust.Configured()) {
        FetchSignedList(listName);
    } else if (!FUpdate->DownloadFile(listName, false)) {
        // The worker has logged why; a run without its list cannot go on.
        platform::ExitProcessNow(platform::InstanceHandle());
    }

    ReadList(listName);
    RecoverJournal();
    ChooseFiles();
    PrunePartials();

    if (FUpdateFiles.empty()) {
        // Whatever a former journal held is in place, dropped, or no longer
        // listed: nothing of it is left to apply.
        FJournal.Entries.clear();
        FJournal.Remove();
        FErrorMsg = "没有需要升级的文件!";
        FUpdate->FLog->LogInfo(FErrorMsg);
        DebugOut(FErrorMsg);
        return false;
    }

    WriteJournal();
    const std::string waiting = Format("共有%d文件需要升级,等待升级!", static_cast<int>(FUpdateFiles.size()));
    DebugOut(waiting);
    FUpdate->DownloadFile(kNoteFile, false);
    if (FTrust.Configured()) {
        CheckNotes();
    }
    FUpdate->FLog->LogInfo(waiting);
    FUpdate->FDownList = &FUpdateFiles;

    if (FUpdateKind != kUpdateKindSilent) {
        return true;
    }
    UpdateSilently();
    return false;
}

void TUpdateManager::FetchSignedList(const std::string& AListName)
{
    const std::string temp = FDirs.ProgramDir() + "Temp\\";
    platform::ForceDirectories(temp);
    // Names no list entry can have: entries are staged below Update\ only.
    const std::string sigName = SignatureNameOf(AListName);
    const std::string tempList = temp + AListName + ".download";
    const std::string tempSig = temp + sigName + ".download";
    const std::vector<std::string> temporary = {tempList, tempSig};
    platform::DeleteFileAt(tempSig);

    if (!FUpdate->DownloadTo(AListName, tempList)) {
        platform::DeleteFileAt(tempList);
        RefuseListFetch(AListName, FUpdate->FLastCause);
    }
    std::optional<std::string> signature;
    std::string cause;
    if (FUpdate->DownloadTo(sigName, tempSig)) {
        signature = ReadFileIfAny(tempSig);
    }
    if (!signature) {
        cause = FUpdate->FLastCause.empty() ? platform::LastErrorText() : FUpdate->FLastCause;
    }
    const std::optional<std::string> list = ReadFileIfAny(tempList);
    if (!list) {
        RefuseList(AListName, Format(kReasonNoSignature, sigName.c_str(), platform::LastErrorText().c_str()),
                   temporary);
    }
    const platform::LocalTime now = platform::Now();
    const std::string localDate = Format("%04d-%02d-%02d", now.year, now.month, now.day);
    const TListVerdict verdict =
        JudgeList(FTrust, *list, signature, sigName, cause, ReadListClaims(platform::IniFile(tempList)),
                  AcceptedSerial(AListName), FUtcNow(), localDate);
    if (verdict.Refusal != TListRefusal::None) {
        RefuseList(AListName, verdict.Reason, temporary);
    }
    // The signature first: a list left without its own beside it counts as
    // unsigned (serial 0) next time, never as vouched for.
    const std::string stagedList = FUpdate->GetLocalFileName(AListName);
    const std::string stagedSig = FDirs.Staged(sigName);
    if (!platform::MoveFileTo(tempSig, stagedSig, true) || !platform::MoveFileTo(tempList, stagedList, true)) {
        RefuseList(AListName, platform::LastErrorText(), temporary);
    }
    const std::string text = Format("升级列表签名校验通过,序号%s", std::to_string(verdict.Serial).c_str());
    DebugOut(text);
    FUpdate->FLog->LogInfo(text);
}

void TUpdateManager::RefuseListFetch(const std::string& AListName, const std::string& ACause)
{
    FUpdate->ReportFailure(AListName, ACause);
    platform::ExitProcessNow(platform::InstanceHandle());
}

void TUpdateManager::RefuseList(const std::string& AListName, const std::string& AReason,
                                const std::vector<std::string>& ATemporary)
{
    for (const std::string& path : ATemporary) {
        platform::DeleteFileAt(path);
    }
    RefuseListFetch(AListName, AReason);
}

std::uint64_t TUpdateManager::AcceptedSerial(const std::string& AListName) const
{
    const std::string stagedList = FDirs.Staged(AListName);
    const std::optional<std::string> list = ReadFileIfAny(stagedList);
    const std::optional<std::string> signature = ReadFileIfAny(FDirs.Staged(SignatureNameOf(AListName)));
    if (!list || !signature || !FTrust.Verifies(*list, *signature)) {
        return 0;
    }
    return ParseSerial(ReadListClaims(platform::IniFile(stagedList)).Serial).value_or(0);
}

void TUpdateManager::CheckNotes()
{
    const std::string notes = FDirs.Staged(kNoteFile);
    if (!platform::FileExists(notes)) {
        return;
    }
    std::string got;
    try {
        got = platform::HexOf(platform::Sha256OfFile(notes));
    } catch (const platform::OsError& e) {
        got = e.what();
    }
    for (std::size_t i = 0; i < FFileRcds.Count(); ++i) {
        if (SameTextAscii(FFileRcds[i]->Path, kNoteFile) && SameTextAscii(FFileRcds[i]->SHA256, got)) {
            return;
        }
    }
    // Notes that the list does not vouch for are not shown.
    const std::string text = Format("更新说明[%s]不在升级列表中或SHA-256不符(%s),不予显示", kNoteFile, got.c_str());
    DebugOut(text);
    FUpdate->FLog->LogError(text);
    platform::DeleteFileAt(notes);
}

void TUpdateManager::UpdateSilently()
{
    try {
        for (std::size_t i = 0; i < FUpdateFiles.size(); ++i) {
            FUpdate->DownloadFile(FUpdateFiles.Entry(i), true);
            platform::ProcessMessages();
        }
        // Only a complete download is applied.
        platform::SendMsg(FWindowHandle, WM_UPDATE_NOTIFY, 0, UM_ALL_DONE);
    } catch (const std::exception& e) {
        EndRun(e);
    }
}

platform::LResult TUpdateManager::WndProc(unsigned AMsg, platform::WParam, platform::LParam ALParam)
{
    if (AMsg != WM_UPDATE_NOTIFY || ALParam != UM_ALL_DONE) {
        return 0;
    }
    if (FOnUpdateLocal) {
        const std::string text = "升级文件下载完成,准备更新本地文件!";
        DebugOut(text);
        FUpdate->FLog->LogInfo(text);
        try {
            FOnUpdateLocal();
        } catch (...) {
            FUpdate->FLog->LogInfo("本地文件更新完成,升级结束!");
            throw;
        }
        EndApplyPass();
        FUpdate->FLog->LogInfo("本地文件更新完成,升级结束!");
    }
    platform::SendMsg(MainNotifyWnd, WM_PROC_STATUS, 0, UM_ALL_DONE);
    return 0;
}
