/*
 * Builds the list's records from a release scan and its digests, formats sizes for display, and
 * gathers warnings and refusals. MakeRecords walks the scan's files in order and pairs each with
 * the hash result at the same index. It checks each entry's text against the INI value limit and
 * collects every entry that is too long, so that one run names all of them before it throws.
 * WarnAboutKeyBuffer stands apart: it estimates how many numbered keys fit in a Win32 key buffer.
 */
#include "uListRecords.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "platform/ini.h"
#include "platform/text.h"
#include "uListWriter.h"
#include "uPublishError.h"

namespace {

// A path longer than this, below a program folder and its "Update\" or
// "Backup\", risks the 259 characters of Windows' ANSI file functions.
constexpr std::size_t kLongPathWarning = 200;
// The buffer size, in bytes, that WarnAboutKeyBuffer measures the list's key names against.
constexpr std::size_t kWin32KeyBuffer = 16384;

// What a file's place in the release means for the clients, as warnings:
// nothing here is wrong for certain, but each is rarely meant.
void WarnAbout(const TReleaseFile& AFile, std::vector<std::string>& AWarnings)
{
    const std::string display = AFile.Display;
    const std::string name = platform::UpperAscii(Utf8Of(AFile.Source.filename()));
    // When the display path has no '/', find gives npos and substr keeps the whole name, so top is
    // then the file name itself; atRoot below tells the two cases apart. Example: "Update/a.dll"
    // gives top "UPDATE".
    const std::string top = platform::UpperAscii(display.substr(0, display.find('/')));
    const bool atRoot = display.find('/') == std::string::npos;
    // Note.txt is tested first, so it gets this warning wherever it lies and never the folder
    // warning too.
    if (IsNoteFile(AFile.Path)) {
        AWarnings.push_back(display + ": the updater fetches Note.txt beside the list by itself, and does not"
                                      " apply a changed listed Note.txt again; leave it out (--exclude Note.txt)");
    } else if (atRoot && (name == "UPDATE.INI" || name == "PROXY.INI")) {
        AWarnings.push_back(display + ": replaces every client's own " + Utf8Of(AFile.Source.filename()) +
                                      " (download URL or proxy settings)");
    } else if (!atRoot && (top == "UPDATE" || top == "BACKUP" || top == "LOGS")) {
        const std::string warning = display.substr(0, display.find('/')) +
                                    "/: the updater's own working folders (Update, Backup, Logs) are"
                                    " rarely meant to be published; its files are listed";
        // The folder warning names only the top folder, so files such as "Logs/a.txt" and
        // "Logs/b.txt" yield one warning, not two.
        if (std::find(AWarnings.begin(), AWarnings.end(), warning) == AWarnings.end()) {
            AWarnings.push_back(warning);
        }
    }
}

}  // namespace

std::string SizeText(std::uint64_t ABytes)
{
    if (ABytes < 1024) {
        return std::to_string(ABytes) + " B";
    }
    static const char* const kUnits[] = {"KB", "MB", "GB", "TB", "PB"};
    double value = static_cast<double>(ABytes) / 1024;
    std::size_t unit = 0;
    // The unit stops at PB, so a larger size keeps a value of 1024 or more, e.g. "2048 PB".
    while (value >= 1024 && unit + 1 < std::size(kUnits)) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    // Values below 99.95 keep one decimal and others keep none, so nothing prints as "100.0".
    // Example: 1536 bytes gives 1.5 and "1.5 KB"; 150000 bytes gives 146.48 and "146 KB".
    std::snprintf(text, sizeof text, value < 99.95 ? "%.1f %s" : "%.0f %s", value, kUnits[unit]);
    return text;
}

std::vector<TFileRcd> MakeRecords(const TReleaseScan& AScan, const std::vector<THashResult>& AHashes,
                                  std::vector<std::string>& AWarnings)
{
    std::vector<TFileRcd> records;
    records.reserve(AScan.Files.size());
    std::vector<std::string> errors;
    for (std::size_t i = 0; i < AScan.Files.size(); ++i) {
        const TReleaseFile& f = AScan.Files[i];
        // AHashes[i] must belong to Files[i]. It is indexed without a check, so AHashes needs at
        // least as many results as there are files.
        TFileRcd rcd{f.Name, f.Path, SizeText(f.Size), AHashes[i].Version, AHashes[i].MD5, AHashes[i].SHA256};
        rcd.Bytes = static_cast<std::int64_t>(f.Size);
        // The length is measured on EntryText, the value text the list writer produces for this
        // record.
        const std::size_t length = EntryText(rcd).size();
        if (length > platform::IniFile::kMaxValueBytes) {
            errors.push_back(f.Display + ": its list entry would be " + std::to_string(length) +
                             " bytes; the updater reads only " +
                             std::to_string(platform::IniFile::kMaxValueBytes));
        }
        WarnAbout(f, AWarnings);
        if (f.Path.size() > kLongPathWarning) {
            AWarnings.push_back(f.Display + ": a path of " + std::to_string(f.Path.size()) +
                                " bytes may pass the 259 characters Windows allows below the program"
                                " folder");
        }
        records.push_back(std::move(rcd));
    }
    // The throw comes after the loop, so every over-long entry is named. Warnings pushed for
    // earlier files stay in AWarnings.
    if (!errors.empty()) {
        throw TPublishError(Lines("refused:", errors));
    }
    return records;
}

// This updater's reader lists every key; one built on the Win32 profile
// functions lists them through 16 KiB, each name with its zero byte.
void WarnAboutKeyBuffer(std::size_t ACount, std::vector<std::string>& AWarnings)
{
    std::size_t keyBytes = 0;
    std::size_t seen = 0;
    // Keys count up from "1", and each costs its digits plus a zero byte; two bytes of the buffer
    // are kept back. Example: keys 1–999 take 3888 bytes, and the 12494 bytes left hold 2498 more
    // five-byte keys, so seen stops at 3497 and a 4000-entry list is warned about.
    while (seen < ACount && keyBytes + std::to_string(seen + 1).size() + 1 <= kWin32KeyBuffer - 2) {
        keyBytes += std::to_string(++seen).size() + 1;
    }
    if (seen < ACount) {
        AWarnings.push_back("the list has " + std::to_string(ACount) +
                            " entries; an updater that reads keys through the Win32 16 KiB buffer sees only"
                            " the first " + std::to_string(seen));
    }
}
