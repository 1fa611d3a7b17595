#include "uUpdateManager.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "platform/files.h"
#include "platform/ini.h"
#include "platform/md5.h"
#include "platform/process.h"
#include "uMessageUnit.h"
#include "uShare.h"

platform::Hwnd MainNotifyWnd = 0;

namespace {

const char kCreateWithUrl[] = "请通过Create(const ADownUrl : string)创建实例...";
const char kNoteFile[] = "Note.txt";

// The program directory, ending in a separator: the configuration lives
// beside the executable, whatever the current directory is.
std::string ProgramDir()
{
    return platform::ExtractFilePath(platform::ModuleFileName());
}

[[noreturn]] void Abort(const std::string& AText)
{
    ShowErrorBox(AText);
    platform::ExitProcessNow(platform::InstanceHandle());
}

void SendStatusText(const std::string& AText)
{
    // The receiver copies the text before the send returns.
    platform::SendMsg(MainNotifyWnd, WM_PROC_STATUS, reinterpret_cast<platform::WParam>(&AText), UM_STATUS_TEXT);
}

// The relative path must name something below its directory: the list's
// reader already refuses others, and this is where the path is joined.
void RequireRelativePath(const std::string& APath)
{
    std::string reason;
    if (!CheckFilePath(APath, reason)) {
        throw std::invalid_argument(reason);
    }
}

}  // namespace

bool IsWellFormedMD5(const std::string& AText)
{
    return AText.size() == 32 && std::all_of(AText.begin(), AText.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

bool SameTextAscii(const std::string& A, const std::string& B)
{
    return A.size() == B.size() && UpperAscii(A) == UpperAscii(B);
}

std::vector<std::string> DigestFiles(const std::vector<std::string>& APaths, unsigned AThreads)
{
    std::vector<std::string> digests(APaths.size());
    std::atomic<std::size_t> next{0};
    std::exception_ptr error;
    std::mutex errorMutex;
    auto work = [&] {
        try {
            for (std::size_t i; (i = next.fetch_add(1)) < APaths.size();) {
                if (platform::FileExists(APaths[i])) {
                    digests[i] = platform::Md5OfFile(APaths[i]);
                }
            }
        } catch (...) {
            const std::lock_guard<std::mutex> lock(errorMutex);
            error = std::current_exception();
        }
    };
    const unsigned helpers = std::min<std::size_t>(std::max(1u, AThreads), APaths.size() / 2 + 1) - 1;
    std::vector<std::thread> threads;
    threads.reserve(helpers);
    for (unsigned t = 0; t < helpers; ++t) {
        threads.emplace_back(work);
    }
    work();
    for (std::thread& t : threads) {
        t.join();
    }
    if (error) {
        std::rethrow_exception(error);
    }
    return digests;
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

TUpdateThreadBase::TUpdateThreadBase(const std::string& ADownUrl) : FDownUrl(ADownUrl)
{
    if (FDownUrl.empty()) {
        throw std::invalid_argument(kCreateWithUrl);
    }
    FLog = std::make_unique<TSysLog>(ProgramDir() + "Logs\\");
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
                    DoDownload();
                }
            });
        }
    } catch (...) {
        // An error out of a run ends the loop; later wakes run nothing.
    }
    FFinished = true;
}

std::string TUpdateThreadBase::GetStagingDir()
{
    const std::string dir = ProgramDir() + "Update\\";
    if (!platform::DirectoryExists(dir)) {
        platform::ForceDirectories(dir);
    }
    return dir;
}

std::string TUpdateThreadBase::GetLocalFileName(const std::string& AFile)
{
    RequireRelativePath(AFile);
    const std::string name = GetStagingDir() + AFile;
    const std::string dir = platform::ExtractFilePath(name);
    if (!dir.empty() && !platform::DirectoryExists(dir)) {
        platform::ForceDirectories(dir);
    }
    return name;
}

// ---------------------------------------------------------------------------
// TUpdate

TUpdate::TUpdate(const std::string& ADownUrl) : TUpdateThreadBase(ADownUrl) {}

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
    DebugOut(std::to_string(FDownList.size()));
    for (std::size_t i = 0; i < FDownList.size(); ++i) {
        DownloadFile(FDownList[i], true, i < FDownDigests.size() ? FDownDigests[i] : std::string());
    }
    FLog->LogInfo("升级文件下载完成!");
    platform::SendMsg(FManagerWnd, WM_UPDATE_NOTIFY, 0, UM_ALL_DONE);
}

bool TUpdate::DownloadFile(const std::string& AFile, bool AAbortOnError, const std::string& AExpectedMD5)
{
    if (TrimControl(AFile).empty()) {
        return false;
    }
    FHttp->Request.ContentRangeStart = 0;
    const std::string local = GetLocalFileName(AFile);
    platform::OutputFile file(local);

    bool result = false;
    bool ending = false;
    const std::string doneText = Format("%s 下载完成", AFile.c_str());
    auto complete = [&] {
        file.Close();
        platform::SendMsg(FManagerWnd, WM_UPDATE_NOTIFY, 0, UM_FILE_DONE);
        SendStatusText(doneText);
        FLog->LogInfo(doneText);
    };
    try {
        SendStatusText(Format("正在下载文件 %s", AFile.c_str()));
        std::string failure;
        try {
            TFileSink sink(file);
            FHttp->Get(FDownUrl + AFile, sink);
            result = true;
        } catch (const std::runtime_error& e) {
            failure = e.what();
        }
        if (result && IsWellFormedMD5(AExpectedMD5)) {
            // What arrived must be what the list describes before anything
            // copies it over the program.
            file.Close();
            const std::string got = platform::Md5OfFile(local);
            if (!SameTextAscii(got, AExpectedMD5)) {
                result = false;
                failure = Format("文件校验失败,MD5为%s,升级列表为%s", got.c_str(), AExpectedMD5.c_str());
            }
        }
        if (!result) {
            FLastError = Format("下载文件[%s]失败,升级被中断!原因:%s", AFile.c_str(), failure.c_str());
            FLog->LogError(FLastError);
            DebugOut(FLastError);
            if (AAbortOnError) {
                ending = true;
                Abort(FLastError);
            }
        }
    } catch (...) {
        if (!ending) {
            complete();
        }
        throw;
    }
    complete();
    DebugOut(doneText);
    return result;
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
    const std::string path = ProgramDir() + AConfigFile;
    if (!platform::FileExists(path)) {
        Abort(Format("升级配置文件[%s]不存在,无法完成升级!", AConfigFile.c_str()));
    }

    const platform::IniFile ini(path);
    FDownUrl = ini.ReadString("Config", "DownUrl", "");
    if (TrimControl(FDownUrl).empty()) {
        const std::string text = "没有配置升级地址,无法完成升级!";
        DebugOut(text);
        Abort(text);
    }
    DebugOut(Format("升级地址:%s", FDownUrl.c_str()));

    FWindow = std::make_unique<platform::HiddenWindow>(
        [this](unsigned AMsg, platform::WParam AWParam, platform::LParam ALParam) {
            return WndProc(AMsg, AWParam, ALParam);
        });
    FWindowHandle = FWindow->Handle();
    FUpdate = std::make_unique<TUpdate>(FDownUrl);
    FUpdate->FManagerWnd = FWindowHandle;
}

TUpdateManager::~TUpdateManager()
{
    FWindow.reset();
    FWindowHandle = 0;
    FUpdate.reset();
    FUpdateFiles.clear();
    FFileRcds.Clear();
}

std::string TUpdateManager::GetUpdateDir() const
{
    return ProgramDir() + "Update\\";
}

std::string TUpdateManager::GetBackupDir() const
{
    return ProgramDir() + "Backup\\";
}

std::string TUpdateManager::GetUpdateFileName(int AIndex) const
{
    if (AIndex < 0 || static_cast<std::size_t>(AIndex) >= FUpdateFiles.size()) {
        return {};
    }
    RequireRelativePath(FUpdateFiles[AIndex]);
    return GetUpdateDir() + FUpdateFiles[AIndex];
}

std::unique_ptr<TFileRcd> TUpdateManager::ParseFileRcd(const std::string& AText)
{
    std::string reason;
    std::unique_ptr<TFileRcd> rcd = ::ParseFileRcd(AText, reason);
    if (!rcd) {
        const std::string text = Format("升级文件非法,文件解析失败,原因:%s", reason.c_str());
        DebugOut(text);
        FUpdate->FLog->LogError(text);
    }
    return rcd;
}

void TUpdateManager::ChooseFiles()
{
    const std::string updateDir = GetUpdateDir();
    std::vector<std::string> staged;
    staged.reserve(FFileRcds.Count());
    for (std::size_t i = 0; i < FFileRcds.Count(); ++i) {
        staged.push_back(updateDir + FFileRcds[i]->Path);
    }
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    const std::vector<std::string> digests = DigestFiles(staged, threads);

    // A staged copy that matches the list says only that the download was
    // complete, not that it reached the program: a run ended between the two
    // passes, or a copy that failed on a locked file, would otherwise leave
    // the installation mixed for good. Such entries are chosen again when the
    // installed file is missing or differs from the list's digest.
    const std::string programDir = ProgramDir();
    std::vector<std::size_t> staleCandidates;
    std::vector<std::string> installed;
    for (std::size_t i = 0; i < FFileRcds.Count(); ++i) {
        const TFileRcd& rcd = *FFileRcds[i];
        if (!digests[i].empty() && SameTextAscii(digests[i], rcd.MD5) && IsWellFormedMD5(rcd.MD5) &&
            !SameTextAscii(platform::ExtractFileName(staged[i]), kNoteFile)) {
            staleCandidates.push_back(i);
            installed.push_back(programDir + rcd.Path);
        }
    }
    const std::vector<std::string> installedDigests = DigestFiles(installed, threads);
    std::vector<bool> notApplied(FFileRcds.Count(), false);
    for (std::size_t k = 0; k < staleCandidates.size(); ++k) {
        const std::size_t i = staleCandidates[k];
        notApplied[i] = !SameTextAscii(installedDigests[k], FFileRcds[i]->MD5);
    }

    for (std::size_t i = 0; i < FFileRcds.Count(); ++i) {
        const TFileRcd& rcd = *FFileRcds[i];
        // "" only where no file exists: a digest is never empty.
        const bool missing = digests[i].empty();
        // The notes change with every release and are fetched anyway; a
        // differing staged copy of them alone is no reason to update.
        const bool changed = !missing && !SameTextAscii(digests[i], rcd.MD5) &&
                             !SameTextAscii(platform::ExtractFileName(staged[i]), kNoteFile);
        if (missing || changed || notApplied[i]) {
            FUpdateFiles.push_back(rcd.Path);
            FUpdateDigests.push_back(rcd.MD5);
        }
    }
}

bool TUpdateManager::CheckForUpdates(const std::string& AMarketCode)
{
    const std::string listName = Format("%s.dat", AMarketCode.c_str());
    const std::string announce = Format("准备下载升级列表文件[%s]", listName.c_str());
    DebugOut(announce);
    FUpdate->FLog->LogInfo(announce);

    if (!FUpdate->DownloadFile(listName, false)) {
        // The worker has logged why; a run without its list cannot go on.
        platform::ExitProcessNow(platform::InstanceHandle());
    }

    {
        const platform::IniFile list(GetUpdateDir() + listName);
        FUpdateKind = ReadUpdateKind(list);
        std::vector<std::string> lines = list.ReadSectionValues("DownFiles");
        for (const std::string& line : lines) {
            std::string name;
            std::string value;
            SplitNameValue(line, name, value);
            if (std::unique_ptr<TFileRcd> rcd = ParseFileRcd(value)) {
                FFileRcds.Add(std::move(rcd));
            }
        }
    }
    ChooseFiles();

    if (FUpdateFiles.empty()) {
        FErrorMsg = "没有需要升级的文件!";
        FUpdate->FLog->LogInfo(FErrorMsg);
        DebugOut(FErrorMsg);
        return false;
    }

    const std::string waiting = Format("共有%d文件需要升级,等待升级!", static_cast<int>(FUpdateFiles.size()));
    DebugOut(waiting);
    FUpdate->DownloadFile(kNoteFile, false);
    FUpdate->FLog->LogInfo(waiting);
    FUpdate->FDownList = FUpdateFiles;
    FUpdate->FDownDigests = FUpdateDigests;

    if (FUpdateKind != kUpdateKindSilent) {
        return true;
    }
    for (std::size_t i = 0; i < FUpdate->FDownList.size(); ++i) {
        FUpdate->DownloadFile(FUpdate->FDownList[i], true, FUpdate->FDownDigests[i]);
        platform::ProcessMessages();
    }
    // Only a complete download is applied: an error that passed out of the
    // loop above (a staged file that cannot be written) skips this, as it
    // does in the worker's queue.
    platform::SendMsg(FWindowHandle, WM_UPDATE_NOTIFY, 0, UM_ALL_DONE);
    return false;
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
        FUpdate->FLog->LogInfo("本地文件更新完成,升级结束!");
    }
    platform::SendMsg(MainNotifyWnd, WM_PROC_STATUS, 0, UM_ALL_DONE);
    return 0;
}
