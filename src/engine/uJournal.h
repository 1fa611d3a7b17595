// The apply journal: which chosen entries of the last update reached the
// program. A staged copy that matches the list says only that its download
// was complete; the journal tells a run that ended before its copy pass, or
// a copy that failed, from a file the user changed on purpose.
//
// Kept as Temp\Apply.jnl (no list entry lands in Temp\), one entry a line:
//   <D|P> <TAB> <passes> <TAB> <digest> <TAB> <path>
// D done, P pending; passes: how many copy passes have reached the entry
// while it stayed pending. The journal is written when the downloads of a
// queue start, to a temporary file, flushed and moved over the old one; a
// run that ends before them leaves an earlier journal as it was. A copy pass
// that reaches an entry marks it by appending
//   C <TAB> <line>
// (one more pass for the entry on that line, counted from 0), and an applied
// copy by appending
//   A <TAB> <line>
// (the entry on that line is done): rewriting and flushing
// the whole journal for every copied file made a pass of many small files
// quadratic and cost a disk flush per file. The append reaches the system at
// once, so a killed run loses no mark; a mark lost with the power only makes
// the next start compare that installed file with the list again.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "platform/files.h"

#include "uWorkDirs.h"

// Writes AText as the whole of APath: through a temporary file beside it,
// flushed and moved over it, so that APath is the old or the new text, never
// a mix. Throws platform::OsError.
void WriteFileReplacing(const std::string& APath, const std::string& AText);

struct TJournalEntry {
    std::string Path;
    std::string Digest;  // the list's digest when the entry was chosen
    int Passes = 1;
    bool Done = false;
    bool operator==(const TJournalEntry&) const = default;
};

// Copy passes an entry whose copy keeps failing gets before it is dropped.
inline constexpr int kJournalMaxPasses = 3;
// The count a journal keeps at most; more says nothing more.
inline constexpr int kMaxJournalPasses = 999999;

class TApplyJournal {
public:
    explicit TApplyJournal(const TWorkDirs& ADirs) : FDirs(ADirs) {}
    ~TApplyJournal();
    TApplyJournal(const TApplyJournal&) = delete;
    TApplyJournal& operator=(const TApplyJournal&) = delete;

    // The journal's file and the temporary one it is written through.
    std::string FileName() const { return FDirs.ProgramDir() + "Temp\\Apply.jnl"; }
    std::string TempName() const { return FileName() + ".new"; }

    // Reads the journal left on disk; none, or an unreadable one: no entries.
    // Lines of another form are skipped, and so is a last line without its
    // line end (a mark cut short).
    bool Load();
    // Writes Entries atomically; throws platform::OsError when it cannot.
    void Save();
    // Marks Entries[AIndex] done, appending the mark when the journal on disk
    // is the one Save wrote for these entries, else saving them whole.
    // Throws platform::OsError when it cannot.
    void MarkDone(std::size_t AIndex);
    // A copy pass has reached Entries[AIndex]: one more pass counted, the
    // same way. Throws platform::OsError when it cannot.
    void MarkReached(std::size_t AIndex);
    // Removes the journal and its temporary file; true when neither is left.
    bool Remove();
    bool AllDone() const;
    // The first entry for APath (case-insensitive) not done; null if none.
    const TJournalEntry* Pending(const std::string& APath) const;
    // The directories where a copy of a pending entry was under way: its
    // installed file's and its backup's, each once.
    std::vector<std::string> PendingDirs() const;

    std::vector<TJournalEntry> Entries;

private:
    const TWorkDirs& FDirs;
    // The number of entries Save last wrote, while the file holds them.
    std::size_t FSaved = 0;
    bool FSavedValid = false;
    std::unique_ptr<platform::OutputFile> FMarks;  // open for appending marks
    void CloseMarks();
    void AppendMark(char AKind, std::size_t AIndex);
};

// One journal line and back; false for a line of another form.
std::string JournalLine(const TJournalEntry& AEntry);
bool ParseJournalLine(const std::string& ALine, TJournalEntry& AEntry);
