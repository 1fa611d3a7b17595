/*
 * Keeps the apply journal on disk. Load reads the whole file, turns each valid entry line into
 * Entries and applies the later "A" and "C" marks to the entry on the line they name. Save
 * rewrites all entries through WriteFileReplacing and records how many it wrote. MarkDone and
 * MarkReached change one entry in memory, then AppendMark adds a mark line while the file still
 * holds exactly those entries, and saves them whole otherwise. Each method that rewrites or
 * deletes the file first closes the append handle through CloseMarks.
 */
#include "uJournal.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/files.h"
#include "uFileRcd.h"
#include "uShare.h"

std::string JournalLine(const TJournalEntry& AEntry)
{
    // For example Done, Passes 2, Digest "abc" and Path "Plugins\R.dll" give "D", 2, "abc" and the
    // path, joined by tabs.
    return std::string(AEntry.Done ? "D" : "P") + "\t" + std::to_string(AEntry.Passes) + "\t" + AEntry.Digest + "\t" +
           AEntry.Path;
}

bool ParseJournalLine(const std::string& ALine, TJournalEntry& AEntry)
{
    // The path comes last: a list path holds no CR or LF but may hold a tab.
    const std::size_t t1 = ALine.find('\t');
    // Once a tab is missing, t2 and t3 stay npos, so the one test below catches a line with fewer
    // than three tabs; t1 must be 1, a one-letter kind.
    const std::size_t t2 = t1 == std::string::npos ? t1 : ALine.find('\t', t1 + 1);
    const std::size_t t3 = t2 == std::string::npos ? t2 : ALine.find('\t', t2 + 1);
    if (t3 == std::string::npos || t1 != 1 || (ALine[0] != 'D' && ALine[0] != 'P')) {
        return false;
    }
    const std::string passes = ALine.substr(t1 + 1, t2 - t1 - 1);
    // Six digits at most keep stoi in range, up to 999999 like kMaxJournalPasses.
    if (passes.empty() || passes.size() > 6 || passes.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    AEntry.Done = ALine[0] == 'D';
    AEntry.Passes = std::stoi(passes);
    AEntry.Digest = ALine.substr(t2 + 1, t3 - t2 - 1);
    AEntry.Path = ALine.substr(t3 + 1);
    return true;
}

TApplyJournal::~TApplyJournal()
{
    CloseMarks();
}

void TApplyJournal::CloseMarks()
{
    // Moving the handle out first leaves FMarks null even when Close throws, so the next mark
    // opens the file again.
    const std::unique_ptr<platform::OutputFile> marks = std::move(FMarks);
    if (marks) {
        try {
            marks->Close();
        } catch (const platform::OsError&) {
            // Every mark was handed to the system when it was written.
        }
    }
}

bool TApplyJournal::Load()
{
    CloseMarks();
    FSavedValid = false;
    Entries.clear();
    std::ifstream in(platform::NativePath(FileName()), std::ios::binary);
    if (!in) {
        return false;
    }
    std::stringstream whole;
    whole << in.rdbuf();
    const std::string text = whole.str();
    // Where the entry of each line went; -1 for a line that holds none.
    std::vector<long> entryOfLine;
    for (std::size_t begin = 0; begin < text.size();) {
        const std::size_t end = text.find('\n', begin);
        if (end == std::string::npos) {
            break;  // cut short: never a whole line
        }
        std::string line = text.substr(begin, end - begin);
        begin = end + 1;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        entryOfLine.push_back(-1);
        if (line.size() > 2 && (line[0] == 'A' || line[0] == 'C') && line[1] == '\t') {
            const std::string number = line.substr(2);
            // Nine digits at most fit stoul without overflow.
            if (number.size() <= 9 && number.find_first_not_of("0123456789") == std::string::npos) {
                const std::size_t at = std::stoul(number);
                if (at < entryOfLine.size() && entryOfLine[at] >= 0) {
                    TJournalEntry& marked = Entries[static_cast<std::size_t>(entryOfLine[at])];
                    if (line[0] == 'A') {
                        marked.Done = true;
                    } else if (marked.Passes < kMaxJournalPasses) {
                        ++marked.Passes;
                    }
                }
            }
            continue;
        }
        TJournalEntry entry;
        std::string reason;
        // Only a path the list's reader would take names a directory below
        // the program: the journal leads to deletions there.
        if (ParseJournalLine(line, entry) && CheckFilePath(entry.Path, reason)) {
            entryOfLine.back() = static_cast<long>(Entries.size());
            Entries.push_back(std::move(entry));
        }
    }
    return true;
}

void WriteFileReplacing(const std::string& APath, const std::string& AText)
{
    const std::string dir = platform::ExtractFilePath(APath);
    if (!platform::DirectoryExists(dir)) {
        platform::ForceDirectories(dir);
    }
    // When APath is the journal's FileName, this is its TempName, so Remove also deletes a copy
    // left by a run that stopped here.
    const std::string temp = APath + ".new";
    {
        platform::OutputFile file(temp);
        file.Write(AText.data(), AText.size());
        file.Flush();
        file.Close();
    }
    // On failure the system's last error code and its text go into the OsError together with the
    // path.
    if (!platform::MoveFileTo(temp, APath, true)) {
        const unsigned long code = platform::LastErrorCode();
        throw platform::OsError("cannot replace " + APath + ": " + platform::ErrorText(code), code);
    }
}

void TApplyJournal::Save()
{
    // The append handle is closed before the file is replaced, and FSavedValid stays false until
    // the write succeeds, so a throwing Save makes the next mark save whole.
    CloseMarks();
    FSavedValid = false;
    std::string text;
    for (const TJournalEntry& entry : Entries) {
        text += JournalLine(entry) + "\r\n";
    }
    WriteFileReplacing(FileName(), text);
    FSaved = Entries.size();
    FSavedValid = true;
}

void TApplyJournal::MarkDone(std::size_t AIndex)
{
    if (AIndex >= Entries.size()) {
        return;
    }
    Entries[AIndex].Done = true;
    AppendMark('A', AIndex);
}

void TApplyJournal::MarkReached(std::size_t AIndex)
{
    if (AIndex >= Entries.size()) {
        return;
    }
    if (Entries[AIndex].Passes < kMaxJournalPasses) {
        ++Entries[AIndex].Passes;
    }
    AppendMark('C', AIndex);
}

void TApplyJournal::AppendMark(char AKind, std::size_t AIndex)
{
    // After Save has written 5 entries, adding a sixth makes FSaved 5 against 6, so the whole
    // journal is written again rather than a mark for a line the file lacks.
    if (!FSavedValid || FSaved != Entries.size()) {
        Save();
        return;
    }
    if (!FMarks) {
        // The file is opened once and kept open for all later marks until CloseMarks.
        FMarks = std::make_unique<platform::OutputFile>(FileName(), platform::OutputFile::Mode::Append);
    }
    // One write: a killed run leaves the mark whole or not at all.
    const std::string mark = std::string(1, AKind) + "\t" + std::to_string(AIndex) + "\r\n";
    FMarks->Write(mark.data(), mark.size());
}

bool TApplyJournal::Remove()
{
    CloseMarks();
    FSavedValid = false;
    for (const std::string& name : {TempName(), FileName()}) {
        if (platform::FileExists(name)) {
            platform::DeleteFileAt(name);
        }
    }
    // Existence is checked again, so a file that could not be deleted gives false.
    return !platform::FileExists(TempName()) && !platform::FileExists(FileName());
}

bool TApplyJournal::AllDone() const
{
    return std::all_of(Entries.begin(), Entries.end(), [](const TJournalEntry& e) { return e.Done; });
}

const TJournalEntry* TApplyJournal::Pending(const std::string& APath) const
{
    for (const TJournalEntry& entry : Entries) {
        if (!entry.Done && SameTextAscii(entry.Path, APath)) {
            return &entry;
        }
    }
    return nullptr;
}

std::vector<std::string> TApplyJournal::PendingDirs() const
{
    std::vector<std::string> dirs;
    for (const TJournalEntry& entry : Entries) {
        if (entry.Done) {
            continue;
        }
        // Each pending entry adds its installed file's directory and its backup's directory,
        // compared without regard to ASCII case.
        for (const std::string& dir : {platform::ExtractFilePath(FDirs.Installed(entry.Path)),
                                       platform::ExtractFilePath(FDirs.Backup(entry.Path))}) {
            if (std::none_of(dirs.begin(), dirs.end(), [&](const std::string& d) { return SameTextAscii(d, dir); })) {
                dirs.push_back(dir);
            }
        }
    }
    return dirs;
}
