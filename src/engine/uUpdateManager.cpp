#include "uUpdateManager.h"

#include <algorithm>
#include <ctime>
#include <exception>
#include <map>
#include <optional>
#include <stdexcept>
#include <thread>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "platform/process.h"
#include "platform/sha256.h"
#include "uMessageUnit.h"
#include "uShare.h"

namespace {

const char kNoteFile[] = "Note.txt";

}  // namespace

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
        throw TUpdateAbort(Format("升级配置文件[%s]不存在,无法完成升级!", AConfigFile.c_str()));
    }

    const platform::IniFile ini(path);
    FDownUrl = ini.ReadString("Config", "DownUrl", "");
    if (TrimControl(FDownUrl).empty()) {
        const std::string text = "没有配置升级地址,无法完成升级!";
        DebugOut(text);
        throw TUpdateAbort(text);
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
    FUpdate->FOnQueueStart = [this] { WriteJournal(); };

    FTrust = TListTrust::FromConfig(ini);
    FUpdate->FDigests = Digests();
    for (const std::string& problem : FTrust.Problems()) {
        TraceAndLogError(*FUpdate->FLog, problem);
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
    return FDirs.Staged(FUpdateFiles.Entry(AIndex).Path);
}

void TUpdateManager::ReadList(const std::string& AListName)
{
    // A signed list is read from the bytes whose signature verified, never
    // again from a file that may have changed since.
    const platform::IniFile list =
        FVerifiedList ? platform::IniFile::FromText(*FVerifiedList) : platform::IniFile(FDirs.Staged(AListName));
    FUpdateKind = ReadUpdateKind(list);
    std::map<std::string, std::vector<TFileForm>> forms = ReadFileForms(list);
    for (TListEntry& entry : ReadDownFiles(list, FDirs)) {
        JudgeEntry(entry);
        if (entry.Rcd) {
            // The forms of a file are found by the SHA-256 its entry gives.
            if (const auto found = forms.find(UpperAscii(entry.Rcd->SHA256)); found != forms.end()) {
                entry.Rcd->Forms = found->second;
            }
            FFileRcds.Add(std::move(entry.Rcd));
            continue;
        }
        TraceAndLogError(*FUpdate->FLog, Format("升级文件非法,文件解析失败,原因:%s", entry.Reason.c_str()));
    }
}

void TUpdateManager::JudgeEntry(TListEntry& AEntry) const
{
    if (!AEntry.Rcd) {
        return;
    }
    const TFileRcd& rcd = *AEntry.Rcd;
    auto refuse = [&](TEntryProblem AProblem, std::string AReason) {
        AEntry.Problem = AProblem;
        AEntry.Reason = std::move(AReason);
        AEntry.Rcd.reset();
    };
    if (!FTrust.Configured()) {
        // An entry that cannot be checked is never applied unchecked. A
        // count that cannot be read is none: lists older than the count may
        // hold anything there.
        if (!IsWellFormedMD5(rcd.MD5)) {
            refuse(TEntryProblem::BadMd5,
                   Format("文件[%s]的MD5校验值[%s]无效,必须是32位十六进制数字", rcd.Path.c_str(), rcd.MD5.c_str()));
        } else if (AEntry.Problem == TEntryProblem::BadBytes) {
            AEntry.Problem = TEntryProblem::None;
            AEntry.Reason.clear();
        }
        return;
    }
    if (!IsWellFormedSha256(rcd.SHA256)) {
        refuse(TEntryProblem::NoSha256, Format(kReasonNoSha256, rcd.Path.c_str()));
    } else if (AEntry.Problem == TEntryProblem::BadBytes) {
        refuse(TEntryProblem::BadBytes, AEntry.Reason);
    } else if (rcd.Bytes < 0) {
        // A publisher who signs states each file's size: it bounds what a
        // server may send for it.
        refuse(TEntryProblem::NoBytes, Format(kReasonNoBytes, rcd.Path.c_str()));
    }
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
                TraceAndLogInfo(*FUpdate->FLog, Format("已删除中断的更新留下的临时文件:%s", (dir + name).c_str()));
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
    const TDigestRule rule = Digests();
    const std::vector<std::string> digests = rule.OfFiles(staged, threads);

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
        if (!rule.Matches(rcd, digests[i])) {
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
    const std::vector<std::string> installedDigests = rule.OfFiles(pendingInstalled, threads);
    for (std::size_t k = 0; k < pendingIndex.size(); ++k) {
        const TFileRcd& rcd = *FFileRcds[pendingIndex[k]];
        const TJournalEntry& pending = *FJournal.Pending(rcd.Path);
        if (rule.Matches(rcd, installedDigests[k])) {
            continue;  // in place after all
        }
        if (pending.Passes >= kJournalMaxPasses && SameTextAscii(pending.Digest, rule.Of(rcd))) {
            TraceAndLogError(*FUpdate->FLog, Format("文件多次更新失败,不再重试:%s", rcd.Path.c_str()));
            continue;
        }
        chosen[pendingIndex[k]] = true;
        TraceAndLogInfo(*FUpdate->FLog, Format("上次升级未完成,重新更新文件:%s", rcd.Path.c_str()));
    }

    FChosenPasses.clear();
    for (std::size_t i = 0; i < FFileRcds.Count(); ++i) {
        if (!chosen[i]) {
            continue;
        }
        const TFileRcd& rcd = *FFileRcds[i];
        // A staged copy that matches needs no download, only its copy.
        FUpdateFiles.Add(rcd, rule.Matches(rcd, digests[i]));
        // A new version of the file starts counting anew.
        const TJournalEntry* pending = FJournal.Pending(rcd.Path);
        FChosenPasses.push_back(pending && SameTextAscii(pending->Digest, rule.Of(rcd)) ? pending->Passes : 0);
    }
}

void TUpdateManager::PrunePartials()
{
    std::vector<std::string> chosen;
    for (std::size_t i = 0; i < FUpdateFiles.size(); ++i) {
        if (FUpdateFiles.Staged(i)) {
            continue;  // its staged copy is whole: nothing will be resumed
        }
        const TFileRcd& rcd = FUpdateFiles.Entry(i);
        chosen.push_back(platform::ExtractFileName(TPartialDownload::PartName(FDirs, rcd.Path)));
        for (const TFileForm& form : rcd.Forms) {
            chosen.push_back(platform::ExtractFileName(TPartialDownload::PartName(FDirs, FormPath(form))));
        }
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

void TUpdateManager::WriteJournal()
{
    const TDigestRule rule = Digests();
    std::vector<TJournalEntry> entries;
    for (std::size_t i = 0; i < FUpdateFiles.size(); ++i) {
        const TFileRcd& rcd = FUpdateFiles.Entry(i);
        entries.push_back({rcd.Path, rule.Of(rcd), FChosenPasses[i], SameTextAscii(rcd.Path, FSelfName)});
    }
    FJournal.Entries = std::move(entries);
    try {
        FJournal.Save();
    } catch (const std::exception& e) {
        throw TUpdateAbort(ReportJournalFailure(*FUpdate->FLog, FJournal, e));
    }
}

bool TUpdateManager::CheckForUpdates(const std::string& AMarketCode)
{
    const std::string listName = Format("%s.dat", AMarketCode.c_str());
    const std::string announce = Format("准备下载升级列表文件[%s]", listName.c_str());
    TraceAndLogInfo(*FUpdate->FLog, announce);

    if (FTrust.Configured()) {
        FetchSignedList(listName, AMarketCode);
    } else if (!FUpdate->DownloadFile(listName, false)) {
        // The worker has logged why; a run without its list cannot go on.
        throw RunEndedEarly();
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
        TraceAndLogInfo(*FUpdate->FLog, FErrorMsg);
        return false;
    }

    const std::string waiting = Format("共有%d文件需要升级,等待升级!", static_cast<int>(FUpdateFiles.size()));
    DebugOut(waiting);
    if (!FUpdate->DownloadFile(kNoteFile, false)) {
        // The last release's notes must not pass for this one's. Emptied,
        // not removed: a list that names the notes would choose a missing
        // copy and close the client for notes alone.
        EmptyNotes();
    }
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

void TUpdateManager::FetchSignedList(const std::string& AListName, const std::string& AMarketCode)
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
        JudgeList(FTrust, *list, signature, sigName, cause, ReadListClaims(platform::IniFile::FromText(*list)),
                  {AMarketCode, AcceptedSerial(AListName), FUtcNow(), localDate});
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
    FVerifiedList = *list;
    RaiseHighWater(AListName, verdict.Serial);
    TraceAndLogInfo(*FUpdate->FLog, Format("升级列表签名校验通过,序号%s", std::to_string(verdict.Serial).c_str()));
}

std::string TUpdateManager::HighWaterName(const std::string& AListName) const
{
    return FDirs.Temp(AListName + ".serial");
}

std::uint64_t TUpdateManager::HighWater(const std::string& AListName) const
{
    const std::string name = HighWaterName(AListName);
    const std::optional<std::string> text = ReadFileIfAny(name);
    if (!text) {
        return 0;
    }
    if (const std::optional<std::uint64_t> serial = ParseSerial(TrimControl(*text))) {
        return *serial;
    }
    TraceAndLogError(*FUpdate->FLog, Format("升级列表序号记录[%s]已损坏,按没有记录处理", name.c_str()));
    return 0;
}

void TUpdateManager::RaiseHighWater(const std::string& AListName, std::uint64_t ASerial)
{
    if (ASerial <= FHighWater) {
        return;
    }
    try {
        WriteFileReplacing(HighWaterName(AListName), std::to_string(ASerial) + "\r\n");
    } catch (const std::exception& e) {
        // The kept list still holds the floor while it stays.
        TraceAndLogError(*FUpdate->FLog,
                         Format("升级列表序号记录写入失败[%s]:%s", e.what(), HighWaterName(AListName).c_str()));
    }
}

void TUpdateManager::RefuseListFetch(const std::string& AListName, const std::string& ACause)
{
    FUpdate->ReportFailure(AListName, ACause);
    throw RunEndedEarly();
}

void TUpdateManager::RefuseList(const std::string& AListName, const std::string& AReason,
                                const std::vector<std::string>& ATemporary)
{
    for (const std::string& path : ATemporary) {
        platform::DeleteFileAt(path);
    }
    RefuseListFetch(AListName, AReason);
}

std::uint64_t TUpdateManager::AcceptedSerial(const std::string& AListName)
{
    FHighWater = HighWater(AListName);
    const std::optional<std::string> list = ReadFileIfAny(FDirs.Staged(AListName));
    const std::optional<std::string> signature = ReadFileIfAny(FDirs.Staged(SignatureNameOf(AListName)));
    std::uint64_t kept = 0;
    if (list && signature && FTrust.Verifies(*list, *signature)) {
        kept = ParseSerial(ReadListClaims(platform::IniFile::FromText(*list)).Serial).value_or(0);
    }
    return std::max(kept, FHighWater);
}

void TUpdateManager::EmptyNotes()
{
    try {
        platform::OutputFile(FUpdate->GetLocalFileName(kNoteFile)).Close();
    } catch (const platform::OsError& e) {
        TraceAndLogError(*FUpdate->FLog, Format("更新说明[%s]无法清空:%s", kNoteFile, e.what()));
    }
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
    TraceAndLogError(*FUpdate->FLog,
                     Format("更新说明[%s]不在升级列表中或SHA-256不符(%s),不予显示", kNoteFile, got.c_str()));
    platform::DeleteFileAt(notes);
}

void TUpdateManager::UpdateSilently()
{
    WriteJournal();
    for (std::size_t i = 0; i < FUpdateFiles.size(); ++i) {
        FUpdate->DownloadFile(FUpdateFiles.Entry(i), true, FUpdateFiles.Staged(i));
        platform::ProcessMessages();
    }
    // Only a complete download is applied.
    platform::SendMsg(FWindowHandle, WM_UPDATE_NOTIFY, 0, UM_ALL_DONE);
}

TApplyPass TUpdateManager::ApplyPass()
{
    return TApplyPass(FDirs, FUpdateFiles, FJournal, *FUpdate->FLog);
}

platform::LResult TUpdateManager::WndProc(unsigned AMsg, platform::WParam, platform::LParam ALParam)
{
    if (AMsg != WM_UPDATE_NOTIFY || ALParam != UM_ALL_DONE) {
        return 0;
    }
    if (FOnUpdateLocal) {
        TraceAndLogInfo(*FUpdate->FLog, "升级文件下载完成,准备更新本地文件!");
        try {
            FOnUpdateLocal();
        } catch (...) {
            FUpdate->FLog->LogInfo("本地文件更新完成,升级结束!");
            throw;
        }
        ApplyPass().End();
        FUpdate->FLog->LogInfo("本地文件更新完成,升级结束!");
    }
    platform::SendMsg(MainNotifyWnd, WM_PROC_STATUS, 0, UM_ALL_DONE);
    return 0;
}
