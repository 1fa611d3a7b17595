// The apply pass: puts the staged files of an update in place. Every
// installed file about to be replaced is copied to Backup\ first, then every
// staged copy over the program directory, each success marked in the
// journal at once; the end of the pass folds the marks into the journal.
#pragma once
#include <cstddef>
#include <exception>
#include <string>
#include <vector>

#include "platform/types.h"
#include "uFileRcd.h"
#include "uJournal.h"
#include "uLogs.h"
#include "uWorkDirs.h"

// The files of an update: entries of the list chosen to be downloaded and
// applied, in list order, duplicates allowed. Refers to records that the
// manager's FFileRcds owns.
class TUpdateFiles {
public:
    // AStaged: the staged copy already has the entry's digest.
    void Add(const TFileRcd& AEntry, bool AStaged = false)
    {
        FItems.push_back(&AEntry);
        FStaged.push_back(AStaged);
    }
    void Clear()
    {
        FItems.clear();
        FStaged.clear();
    }
    std::size_t size() const { return FItems.size(); }
    bool empty() const { return FItems.empty(); }
    const TFileRcd& Entry(std::size_t AIndex) const { return *FItems[AIndex]; }
    bool Staged(std::size_t AIndex) const { return FStaged[AIndex]; }
    std::vector<std::string> Paths() const;

private:
    std::vector<const TFileRcd*> FItems;
    std::vector<bool> FStaged;
};

class TApplyPass {
public:
    // AJournal holds AFiles's entries, index for index.
    TApplyPass(const TWorkDirs& ADirs, const TUpdateFiles& AFiles, TApplyJournal& AJournal, TSysLog& ALog)
        : FDirs(ADirs), FFiles(AFiles), FJournal(AJournal), FLog(ALog)
    {
    }

    // The progress window, AProgress, is told of each entry (except in a
    // silent update, AEachEntry false) and of the pass's end; 0: no window.
    // A backup that fails is logged and does not hold the update back.
    void BackupFiles(platform::Hwnd AProgress, bool AEachEntry);
    // A copy that fails is logged; the other files are still copied. No end
    // is reported.
    void CopyUpdateFiles(platform::Hwnd AProgress, bool AEachEntry);
    // AFiles's entry AIndex is in place: marked done in the journal at once.
    // A journal that cannot be written is logged.
    void MarkApplied(std::size_t AIndex);
    // The copy pass is about to copy AFiles's entry AIndex: one more pass is
    // counted for it in the journal, so that a copy that keeps failing is
    // given up in the end. A journal that cannot be written is logged.
    void MarkReached(std::size_t AIndex);
    // After a copy pass: a journal whose every entry is done is removed.
    void End();

private:
    const TWorkDirs& FDirs;
    const TUpdateFiles& FFiles;
    TApplyJournal& FJournal;
    TSysLog& FLog;
};

// Logs and traces a journal that could not be written; returns the text.
std::string ReportJournalFailure(TSysLog& ALog, const TApplyJournal& AJournal, const std::exception& AError);
