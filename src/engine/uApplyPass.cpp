#include "uApplyPass.h"

#include "platform/files.h"
#include "platform/scope_exit.h"
#include "platform/window.h"
#include "uMessageUnit.h"
#include "uShare.h"

namespace {

void SendProgress(platform::Hwnd AWnd, platform::WParam AWParam, platform::LParam ACode)
{
    platform::SendMsg(AWnd, WM_PROC_PROGRESS, AWParam, ACode);
}

}  // namespace

std::vector<std::string> TUpdateFiles::Paths() const
{
    std::vector<std::string> paths;
    paths.reserve(FItems.size());
    for (const TFileRcd* item : FItems) {
        paths.push_back(item->Path);
    }
    return paths;
}

void TApplyPass::BackupFiles(platform::Hwnd AProgress, bool AEachEntry)
{
    const platform::ScopeExit end([AProgress] { SendProgress(AProgress, 0, UM_PROGRESS_END); });
    platform::DirectoryMaker dirs;
    for (std::size_t i = 0; i < FFiles.size(); ++i) {
        if (AEachEntry) {
            SendProgress(AProgress, i, UM_PROGRESS_WORK);
        }
        const std::string& path = FFiles.Entry(i).Path;
        const std::string installed = FDirs.Installed(path);
        if (!platform::FileExists(installed)) {
            continue;  // new to this installation
        }
        DebugOut(Format("正在备份文件:%s", installed.c_str()));
        const std::string backup = FDirs.Backup(path);
        dirs.Force(platform::ExtractFilePath(backup));
        if (!platform::CopyFileOver(installed, backup)) {
            LogErrorAndTrace(FLog, Format("文件备份失败[%s]:%s", platform::ErrorText(platform::LastErrorCode()).c_str(),
                                          installed.c_str()));
        }
    }
}

void TApplyPass::CopyUpdateFiles(platform::Hwnd AProgress, bool AEachEntry)
{
    platform::DirectoryMaker dirs;
    for (std::size_t i = 0; i < FFiles.size(); ++i) {
        if (AEachEntry) {
            SendProgress(AProgress, i, UM_PROGRESS_WORK);
        }
        const std::string& path = FFiles.Entry(i).Path;
        const std::string staged = FDirs.Staged(path);
        const std::string installed = FDirs.Installed(path);
        if (!platform::FileExists(staged)) {
            continue;
        }
        MarkReached(i);
        DebugOut(Format("正在更新文件:%s", staged.c_str()));
        dirs.Force(platform::ExtractFilePath(installed));
        // The platform writes the copy beside the installed file and moves it
        // over in one step: a failed copy leaves the installed file whole.
        // The copy is never read-only, so that the next update can replace it.
        if (!platform::CopyFileOver(staged, installed, platform::CopyAttributes::Plain)) {
            LogErrorAndTrace(FLog, Format("文件更新失败[%s]:%s", platform::ErrorText(platform::LastErrorCode()).c_str(),
                                          staged.c_str()));
            // A read-only installed file refuses the copy: the next pass may
            // replace it.
            if (platform::FileExists(installed)) {
                platform::ClearReadOnly(installed);
            }
        } else {
            MarkApplied(i);
        }
    }
}

void TApplyPass::MarkApplied(std::size_t AIndex)
{
    if (AIndex >= FJournal.Entries.size() || FJournal.Entries[AIndex].Done) {
        return;
    }
    try {
        FJournal.MarkDone(AIndex);
    } catch (const std::exception& e) {
        // The copy is in place; at worst the next start copies it again.
        ReportJournalFailure(FLog, FJournal, e);
    }
}

void TApplyPass::MarkReached(std::size_t AIndex)
{
    if (AIndex >= FJournal.Entries.size() || FJournal.Entries[AIndex].Done) {
        return;
    }
    try {
        FJournal.MarkReached(AIndex);
    } catch (const std::exception& e) {
        // Uncounted, the pass only costs the entry nothing.
        ReportJournalFailure(FLog, FJournal, e);
    }
}

void TApplyPass::End()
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
        ReportJournalFailure(FLog, FJournal, e);
    }
}

std::string ReportJournalFailure(TSysLog& ALog, const TApplyJournal& AJournal, const std::exception& AError)
{
    std::string text = Format("升级记录写入失败[%s]:%s", AError.what(), AJournal.FileName().c_str());
    TraceAndLogError(ALog, text);
    return text;
}
