// The update engine: the update manager (reads Update.ini, evaluates the
// update list against the staged copies), the download worker that fetches
// files into Update\ on the main thread, and the relay of HTTP progress to
// the wizard's window.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/event.h"
#include "platform/types.h"
#include "platform/window.h"
#include "uFileRcd.h"
#include "uHttpClient.h"
#include "uLogs.h"
#include "uProxyTCPClient.h"

// Window that receives status and progress reports: the wizard's while it
// runs, 0 before.
extern platform::Hwnd MainNotifyWnd;

class TUpdateThreadBase;

// Turns the HTTP client's work events into WM_PROC_PROGRESS messages for
// MainNotifyWnd; with no such window nothing is sent.
class THttpEvent {
public:
    explicit THttpEvent(TUpdateThreadBase* AThread) : FThread(AThread) {}
    void HttpWorkBegin(TWorkMode AWorkMode, std::int64_t AWorkCountMax);
    void HttpWork(TWorkMode AWorkMode, std::int64_t AWorkCount);
    void HttpWorkEnd(TWorkMode AWorkMode);

    TUpdateThreadBase* FThread;  // not owned
};

// A thread that, each time it is woken, has the main thread run DoDownload
// and waits for it. Every transfer, file write and message therefore happens
// on the main thread.
class TUpdateThreadBase {
public:
    // Fails with "请通过Create(const ADownUrl : string)创建实例..." for an
    // empty URL. The thread starts waiting at once.
    explicit TUpdateThreadBase(const std::string& ADownUrl);
    // Ends the thread without a run when it is idle; waits for a run under way.
    virtual ~TUpdateThreadBase();
    TUpdateThreadBase(const TUpdateThreadBase&) = delete;
    TUpdateThreadBase& operator=(const TUpdateThreadBase&) = delete;

    // Runs on the main thread; an error passing out of it ends the thread.
    virtual void DoDownload() = 0;

    // Program directory + "Update\", created with its parents when missing.
    std::string GetStagingDir();
    // GetStagingDir + AFile, its directory created when missing. Throws
    // std::invalid_argument for a path that would leave Update\.
    std::string GetLocalFileName(const std::string& AFile);

    platform::AutoResetEvent FWakeEvent;
    platform::Hwnd FManagerWnd = 0;
    std::unique_ptr<TProxyIdHTTP> FHttp;
    std::unique_ptr<THttpEvent> FHttpEvent;
    std::string FDownUrl;
    std::string FLastError;
    std::unique_ptr<TSysLog> FLog;

protected:
    // The first step of the destructors: asks the thread to end, wakes it and
    // waits for it, serving its pending main-thread call meanwhile.
    void StopThread();

private:
    void Run();

    std::atomic<bool> FTerminated{false};
    std::atomic<bool> FFinished{false};
    std::thread FThread;
};

// The download worker: single files (DownloadFile) and the queue (DoDownload).
class TUpdate : public TUpdateThreadBase {
public:
    explicit TUpdate(const std::string& ADownUrl);
    ~TUpdate() override;

    // Downloads FDownUrl + AFile into GetLocalFileName(AFile); true when the
    // transfer succeeded. AExpectedMD5, when it is 32 hexadecimal digits, must
    // equal the digest of what arrived, or the download counts as failed. A
    // failure is logged; with AAbortOnError it is shown in a box and ends the
    // process. A local file that cannot be created throws platform::OsError.
    bool DownloadFile(const std::string& AFile, bool AAbortOnError, const std::string& AExpectedMD5 = {});
    // Every queued path, in order, each failure ending the process; then
    // UM_ALL_DONE to FManagerWnd.
    void DoDownload() override;
    // Wakes the thread: one run per wake, two wakes before it runs count once.
    void StartDownload();

    // The queue of relative paths, and beside it the list's digest of each
    // (empty where none is known). Filled by the manager; never emptied here.
    std::vector<std::string> FDownList;
    std::vector<std::string> FDownDigests;
};

// Owns the records of the update list.
class TPointerList {
public:
    TPointerList() = default;
    ~TPointerList() { Clear(); }
    TPointerList(const TPointerList&) = delete;
    TPointerList& operator=(const TPointerList&) = delete;

    void Add(std::unique_ptr<TFileRcd> ARcd) { FItems.push_back(std::move(ARcd)); }
    std::size_t Count() const { return FItems.size(); }
    TFileRcd* operator[](std::size_t AIndex) const { return FItems[AIndex].get(); }
    // Releases every record in index order, then empties the list.
    void Clear();

private:
    std::vector<std::unique_ptr<TFileRcd>> FItems;
};

class TUpdateManager {
public:
    // Reads AConfigFile from the program directory. A missing file, or a
    // "DownUrl" that is missing or blank, is shown in an error box and ends
    // the process with the instance handle as exit code. Then creates the
    // hidden window and the worker.
    explicit TUpdateManager(const std::string& AConfigFile);
    ~TUpdateManager();
    TUpdateManager(const TUpdateManager&) = delete;
    TUpdateManager& operator=(const TUpdateManager&) = delete;

    // Downloads the list AMarketCode + ".dat" and chooses the files whose
    // staged copy is missing or differs. True: the wizard is to run. False:
    // nothing to update (FErrorMsg says so), or a silent update has already
    // downloaded and applied everything. A list that cannot be fetched ends
    // the process (no box).
    bool CheckForUpdates(const std::string& AMarketCode);
    // A record of one entry text, or null when it is invalid (traced and
    // logged).
    std::unique_ptr<TFileRcd> ParseFileRcd(const std::string& AText);

    std::string GetUpdateDir() const;  // program directory + "Update\"
    std::string GetBackupDir() const;  // program directory + "Backup\"
    // GetUpdateDir + FUpdateFiles[AIndex]; empty for an index out of range.
    std::string GetUpdateFileName(int AIndex) const;

    // The hidden window's handler.
    platform::LResult WndProc(unsigned AMsg, platform::WParam AWParam, platform::LParam ALParam);

    std::unique_ptr<TUpdate> FUpdate;
    // Base download URL ("DownUrl" of section "Config"), as read.
    std::string FDownUrl;
    // Kind of the current list: 0 normal, 1 silent, 2 mandatory.
    std::uint8_t FUpdateKind = 0;
    platform::Hwnd FWindowHandle = 0;
    // Text for an unsuccessful check; empty until then.
    std::string FErrorMsg;
    // Paths of the files to update, in list order; duplicates allowed.
    std::vector<std::string> FUpdateFiles;
    // The list's digest of each entry of FUpdateFiles, at the same index.
    std::vector<std::string> FUpdateDigests;
    // Every valid record of the list, in list order.
    TPointerList FFileRcds;
    // Called when every download has finished; set by the driver.
    std::function<void()> FOnUpdateLocal;

private:
    // Appends to FUpdateFiles the records of FFileRcds whose staged copy is
    // missing or differs; the staged copies are digested on every core.
    void ChooseFiles();

    std::unique_ptr<platform::HiddenWindow> FWindow;
};

// True for a digest of the list's form: 32 hexadecimal digits.
bool IsWellFormedMD5(const std::string& AText);
// Equal without regard to the case of ASCII letters.
bool SameTextAscii(const std::string& A, const std::string& B);
// Digests of the files, in the order given, computed on up to AThreads
// threads; "" for a path where no file exists.
std::vector<std::string> DigestFiles(const std::vector<std::string>& APaths, unsigned AThreads);
