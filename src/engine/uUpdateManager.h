// The update engine: the update manager (reads Update.ini, evaluates the
// update list against the staged copies, keeps the journal), the download
// worker that fetches files into Update\ on the main thread
// (uDownloadWorker.cpp), and the relay of HTTP progress to the wizard's
// window.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/event.h"
#include "platform/types.h"
#include "platform/window.h"
#include "uApplyPass.h"
#include "uDigestRule.h"
#include "uFileRcd.h"
#include "uHttpClient.h"
#include "uJournal.h"
#include "uListTrust.h"
#include "uLogs.h"
#include "uPartialDownload.h"
#include "uProxyTCPClient.h"
#include "uRetryPolicy.h"
#include "uRunEnd.h"
#include "uWorkDirs.h"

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

    // The attempts at one file make one span of progress, the wizard's
    // total gauge counting the ends: between BeginFile and EndFile only the
    // first begin goes out, and one end at EndFile when a begin went out.
    void BeginFile();
    void EndFile();

    TUpdateThreadBase* FThread;  // not owned

private:
    bool FInFile = false;
    bool FBegun = false;
};

// The most bytes taken for a file whose entry gives no byte count (lists
// of unsigned publishers older than the count).
inline constexpr std::int64_t kMaxUncountedBytes = std::int64_t{2} << 30;

// A smaller form of a file to try, and the file a patch applies to.
struct TFormChoice {
    const TFileForm* Form = nullptr;
    std::string Base;  // a patch's base: the staged copy or the installed file; "" for a compressed copy
    bool operator==(const TFormChoice&) const = default;
};

// The forms of AEntry worth trying, cheapest first, each once: a patch from
// the staged copy (whose SHA-256 is AStagedSha256), then one from the
// installed file, then the compressed copy. "" for a file that is missing or
// too large to be a patch's base. An entry without a byte count has none:
// nothing would bound what a form decodes to.
std::vector<TFormChoice> ChooseForms(const TFileRcd& AEntry, const std::string& AStagedSha256,
                                     const std::string& AStagedPath, const std::string& AInstalledSha256,
                                     const std::string& AInstalledPath);

// A thread that, each time it is woken, has the main thread run DoDownload
// and waits for it. Every transfer, file write and message therefore happens
// on the main thread.
class TUpdateThreadBase {
public:
    // Fails with "请通过Create(const ADownUrl : string)创建实例..." for an
    // empty URL. The thread starts waiting at once.
    // ADirs: the installation whose Update\ receives the files and whose
    // Logs\ the log.
    explicit TUpdateThreadBase(const std::string& ADownUrl, TWorkDirs ADirs = TWorkDirs::OfModule());
    // Ends the thread without a run when it is idle; waits for a run under way.
    virtual ~TUpdateThreadBase();
    TUpdateThreadBase(const TUpdateThreadBase&) = delete;
    TUpdateThreadBase& operator=(const TUpdateThreadBase&) = delete;

    // Runs on the main thread, from RunQueue.
    virtual void DoDownload() = 0;

    // The staged copy of AFile (FDirs.Staged), its directory created with
    // its parents when missing (looked at once a run).
    std::string GetLocalFileName(const std::string& AFile);

    const TWorkDirs FDirs;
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
    // DoDownload on the main thread. It runs inside a message loop (the
    // wizard's), which no exception may cross: whatever escapes it goes to
    // the window-error slot, which the loop rethrows on its way to the run's
    // boundary, and the thread runs no more queues. None ends in the thread,
    // where nobody would hear of it and the wizard would wait for ever.
    void RunQueue();

    std::atomic<bool> FTerminated{false};
    std::atomic<bool> FFinished{false};
    std::thread FThread;
    // The directories of Update\ found or made this run.
    platform::DirectoryMaker FStagedDirs;
};

// The download worker: single files (DownloadFile) and the queue (DoDownload).
class TUpdate : public TUpdateThreadBase {
public:
    explicit TUpdate(const std::string& ADownUrl, TWorkDirs ADirs = TWorkDirs::OfModule());
    ~TUpdate() override;

    // Downloads FDownUrl + AFile into GetLocalFileName(AFile) (the list, the
    // notes), at most kMaxListBytes of it; true when the transfer
    // succeeded. The bytes go to a partial
    // copy in Temp\ (TPartialDownload) that replaces the staged file only
    // once whole and checked: a failure leaves the staged file as it was.
    // A passing trouble is tried again (TRetryBudget), resuming where it
    // broke; only the last failure is logged and traced. Without
    // AAbortOnError the result says it, and a partial copy that cannot be
    // created throws platform::OsError; with it, either throws TUpdateAbort
    // with "下载文件[%s]失败,升级被中断!原因:%s".
    bool DownloadFile(const std::string& AFile, bool AAbortOnError);
    // The same for a file of the update: what arrives must also have the
    // entry's digest, when that is 32 hexadecimal digits, and no more bytes
    // than its byte count, when the list gives one. A copy broken off
    // is kept, with the server's validator, and a later attempt (in this
    // run or the next) asks for the rest; one that ends with the wrong
    // digest is removed.
    // AStaged: the staged copy already has the entry's digest; nothing is
    // fetched, the file is reported as done.
    bool DownloadFile(const TFileRcd& AEntry, bool AAbortOnError, bool AStaged = false);
    // Every queued entry, in order, each failure ending the run (it throws
    // TUpdateAbort); then UM_ALL_DONE to FManagerWnd.
    void DoDownload() override;
    // Wakes the thread: one run per wake, two wakes before it runs count once.
    void StartDownload();

    // Downloads FDownUrl + AFile into ALocal, a name outside Update\, at most
    // kMaxListBytes of it (the signed list, its signature); true
    // when the transfer succeeded. Nothing is logged: FLastCause says why it
    // failed.
    bool DownloadTo(const std::string& AFile, const std::string& ALocal);
    // Sets FLastError to the failure's text, logs and traces it.
    const std::string& ReportFailure(const std::string& AFile, const std::string& ACause);

    // The queue: the manager's chosen entries, not a copy (null: empty).
    // Never emptied here.
    const TUpdateFiles* FDownList = nullptr;
    // The digest a file of the update must have: its entry's SHA-256 when a
    // publisher's key is configured (MD5 is not consulted then), else MD5.
    TDigestRule FDigests{false};
    // The cause of the last failed transfer, without the template.
    std::string FLastCause;
    // Called when DoDownload starts, before the first file of the queue.
    std::function<void()> FOnQueueStart;
    // Installed as the thread's pump (platform/pump.h) while DoDownload runs:
    // the wizard's message pump, so that its window and keyboard lock are
    // served during the transfers and the copies. None: plain blocking work.
    std::function<void()> FPump;
    // Waits AMs before another attempt; by default with the thread's pump
    // served meanwhile. Tests count instead of waiting.
    std::function<void(unsigned AMs)> FPause;
    // The attempts this run still has.
    TRetryBudget FRetries;

private:
    struct TTransferOptions {
        std::string Local = {};     // where the file goes; "": its staged copy
        std::string Expected = {};  // the digest it must have; "": none to check
        bool AbortOnError = false;  // a failure ends the run (TUpdateAbort)
        bool Report = true;         // status texts, notices and log; else FLastCause
        // The entry, when it has smaller forms to try before the whole file:
        // what arrives is then checked by its SHA-256.
        const TFileRcd* Entry = nullptr;
    };
    enum class TFormOutcome { Decoded, FallBack, Failed };
    // Tries AEntry's forms, cheapest first; each that is missing (404), too
    // large, fails its digest, cannot be decoded or decodes to another file
    // (a base changed meanwhile) is dropped, logged, for the next. Decoded:
    // APart holds the file, checked. FallBack: the whole file is next.
    // Failed: a transport failure outlasted its retries (AFailure).
    TFormOutcome FetchForms(const TFileRcd& AEntry, TPartialDownload& APart, std::string& AFailure);
    // Decodes the form in AFormFile into APart (started over) and checks the
    // result; empty when it is AEntry's file, else why not.
    std::string DecodeForm(const TFileRcd& AEntry, const TFormChoice& AChoice, const std::string& AFormFile,
                           TPartialDownload& APart);
    bool Transfer(const std::string& AFile, const TTransferOptions& AOptions);
    // Fetches AUrl into APart, trying again while FRetries allows; empty
    // when it arrived, else why the last attempt failed. A server that names
    // its files in UTF-8 answers 404 to the GB2312 bytes of a path with
    // bytes of 0x80 and above: such a path is asked for once more in its
    // UTF-8 form, which is no retry.
    std::string Fetch(const std::string& AFile, const std::string& AUrl, TPartialDownload& APart);
    // What reports a file as done: UM_FILE_DONE, the status text, the log.
    void ReportDone(const std::string& ADoneText);
    // Set by Fetch: its last failure says the thing asked for is not there
    // as asked (a 404, more bytes than bounded), not that the way failed.
    bool FNotThere = false;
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
    // "DownUrl" that is missing or blank, throws TUpdateAbort (its box and
    // the end come at the run's boundary). Then creates the hidden window
    // and the worker.
    explicit TUpdateManager(const std::string& AConfigFile);
    ~TUpdateManager();
    TUpdateManager(const TUpdateManager&) = delete;
    TUpdateManager& operator=(const TUpdateManager&) = delete;

    // Downloads the list AMarketCode + ".dat" and chooses the files whose
    // staged copy is missing or differs. True: the wizard is to run. False:
    // nothing to update (FErrorMsg says so), or a silent update has already
    // downloaded and applied everything. A list that cannot be fetched ends
    // the run without a box (TRunEnd).
    bool CheckForUpdates(const std::string& AMarketCode);
    std::string GetUpdateDir() const { return FDirs.Staged(""); }
    std::string GetBackupDir() const { return FDirs.Backup(""); }
    // The staged copy of FUpdateFiles's entry AIndex; empty for an index out
    // of range.
    std::string GetUpdateFileName(int AIndex) const;

    // The hidden window's handler.
    platform::LResult WndProc(unsigned AMsg, platform::WParam AWParam, platform::LParam ALParam);

    std::unique_ptr<TUpdate> FUpdate;
    // The installation: the executable's directory and its working
    // directories. Every path of the run is formed here.
    const TWorkDirs FDirs = TWorkDirs::OfModule();
    // Base download URL ("DownUrl" of section "Config"), as read.
    std::string FDownUrl;
    // Kind of the current list: 0 normal, 1 silent, 2 mandatory.
    std::uint8_t FUpdateKind = 0;
    platform::Hwnd FWindowHandle = 0;
    // Text for an unsuccessful check; empty until then.
    std::string FErrorMsg;
    // Every valid record of the list, in list order.
    TPointerList FFileRcds;
    // The entries to update: records of FFileRcds.
    TUpdateFiles FUpdateFiles;
    // Called when every download has finished; set by the driver.
    std::function<void()> FOnUpdateLocal;
    // The publisher's keys of Update.ini; none configured: lists unsigned.
    TListTrust FTrust;
    // Seconds since 1970 UTC: the clock that expiry dates are judged by.
    std::function<std::int64_t()> FUtcNow;
    // The file name of the running updater: its entry is replaced by the
    // restart, never by the copy pass, so it is never held pending.
    std::string FSelfName;
    // What the last chosen queue left to apply; its entries are
    // FUpdateFiles's, index for index, once a queue is chosen.
    TApplyJournal FJournal{FDirs};

    // The apply pass of the chosen files; the driver runs it when every
    // download has finished.
    TApplyPass ApplyPass();
    // The digest that decides: SHA-256 with a key configured, else MD5.
    TDigestRule Digests() const { return TDigestRule(FTrust.Configured()); }

private:
    // Reads the staged list: the kind, and every valid entry into FFileRcds;
    // an invalid one is traced and logged.
    void ReadList(const std::string& AListName);
    // The rules of an entry that depend on a publisher's key: with one, its
    // SHA-256 and byte count are required; without, a well-formed MD5, and
    // a byte count that cannot be read counts as none. A refused entry
    // loses its record and gets its reason.
    void JudgeEntry(TListEntry& AEntry) const;
    // With a key: fetches the list and its signature to Temp\ and moves them
    // over the staged ones only when the list is good; a refused list is
    // logged and ends the process as a list that cannot be fetched does.
    void FetchSignedList(const std::string& AListName, const std::string& AMarketCode);
    // End the run (TRunEnd) for a refused list, AReason in the download
    // failure's template, leaving every file as it was but the temporary
    // ones.
    [[noreturn]] void RefuseListFetch(const std::string& AListName, const std::string& ACause);
    [[noreturn]] void RefuseList(const std::string& AListName, const std::string& AReason,
                                 const std::vector<std::string>& ATemporary);
    // The floor a new list's serial must reach: the highest accepted so far
    // (the high-water mark), or the staged list's when its kept signature
    // verifies and it is higher. Sets FHighWater.
    std::uint64_t AcceptedSerial(const std::string& AListName);
    // The high-water mark of a market's serials: Temp\<list>.serial, where no
    // list entry can be staged, so that no list can lower it by naming the
    // kept list or its signature; only ever raised. A damaged mark counts as
    // none and is logged.
    std::string HighWaterName(const std::string& AListName) const;
    std::uint64_t HighWater(const std::string& AListName) const;
    void RaiseHighWater(const std::string& AListName, std::uint64_t ASerial);
    // With a key: the notes stay only when the list names them with their
    // SHA-256.
    void CheckNotes();
    // After a failed download of the notes: the staged copy is emptied.
    void EmptyNotes();
    // Reads the journal a former run left, and removes the temporary files
    // that a copy killed in its directories left behind.
    void RecoverJournal();
    // Appends to FUpdateFiles the records of FFileRcds whose staged copy is
    // missing or differs, whose installed file is missing, or that the
    // journal holds pending; the files are digested on every core.
    void ChooseFiles();
    // Removes the partial copies (Temp\) of files not chosen: nothing will
    // resume them.
    void PrunePartials();
    // Replaces the journal by one of the chosen queue when its downloads
    // start, before the first staged byte: a run that ends before them
    // leaves an earlier journal as it was. A journal that cannot be written
    // ends the update.
    void WriteJournal();
    // The silent update: every chosen file downloaded, then applied; any
    // failure ends the run.
    void UpdateSilently();

    std::unique_ptr<platform::HiddenWindow> FWindow;
    // The signed list's bytes whose signature verified; none: unsigned.
    std::optional<std::string> FVerifiedList;
    // The high-water mark as read before the list was judged.
    std::uint64_t FHighWater = 0;
    // Copy passes that have reached each chosen entry, for its journal line.
    std::vector<int> FChosenPasses;
};

