// The update list: its entries (TFileRcd), the update kind and the reading of
// the "DownFiles" section.
//
// An entry is one value of "DownFiles": the fields Name, Path, Size, Version,
// MD5 and optionally SHA-256 and the exact byte count, separated by the byte
// 0x01, for example
//   Report.dll<01>Plugins\Report.dll<01>1.0 KB<01>1.2.0.5<01>0123...CDEF
//   Report.dll<01>Plugins\Report.dll<01>1.0 KB<01>1.2.0.5<01>0123...CDEF<01><01>1024
// A reader of five fields takes the first five lines and ignores the rest.
#pragma once
#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ini.h"
#include "uFileForms.h"

// One entry of the update list; each field trimmed of bytes <= 0x20. What
// the list tells of a file travels in this record from the list to the
// installed file: a field the list gains is added here.
struct TFileRcd {
    std::string Name;     // display name
    std::string Path;     // relative to the program directory, "\" between names;
                          // checked by the reader (PathProblem), never again
    std::string Size;     // display text, never parsed
    std::string Version;  // display text; "0.0.0.0" is stored as empty
    std::string MD5;      // 32 hexadecimal digits, either case
    std::string SHA256 = {};  // sixth field, 64 hexadecimal digits; "" when absent.
                              // With a publisher's key it alone decides.
    std::int64_t Bytes = -1;  // seventh field, the file's exact size; -1 when
                              // absent or empty. Bounds the file's download.
    std::vector<TFileForm> Forms = {};  // its smaller forms (section "Forms"),
                                        // found by its SHA-256; the updater's
                                        // manager attaches them
};

// Why an entry of the list is invalid.
enum class TEntryProblem {
    None,
    TooFewFields,  // fewer than five fields
    UnsafePath,    // a Path that leaves its directory
    UnsafeName,    // a Path with a component Windows does not keep as a file
    PathTooLong,   // a Path whose backup copy is beyond MAX_PATH
    ReservedPath,  // a Path in the updater's own Temp\ (its journal, partial downloads)
    NoSha256,      // a signed list's entry without a well-formed SHA-256
    NoBytes,       // a signed list's entry without a byte count
    BadMd5,        // an unsigned list's entry whose MD5 is not 32 hexadecimal digits
    BadBytes,      // a byte count that is not decimal digits of a 63-bit number
};

// One entry text parsed: the record of a valid entry, or the problem and
// its text.
struct TListEntry {
    // Null when the entry is invalid. A BadBytes entry keeps its record, its
    // count absent (Bytes -1): whether that makes it invalid is the caller's
    // decision (it does under a publisher's key; a reader of five fields
    // never looked at the count).
    std::unique_ptr<TFileRcd> Rcd;
    TEntryProblem Problem = TEntryProblem::None;
    // Empty when the entry is valid; "List index out of bounds (n)", n the
    // count of fields, the refused path's text or the refused byte count's.
    std::string Reason;
};

// Parses one entry text. Fields end at 0x01, CR LF, a lone CR or a lone LF;
// a NUL ends the text.
TListEntry ParseFileRcd(std::string_view AText);

// A Path is taken below the program, staging and backup directories, so it
// must stay there (else UnsafePath): no leading "\" or "/" (root, UNC), no
// ":" (drive, stream), no ".." component, no NUL. Each component must name a
// file as written (else UnsafeName): no device name (IsDeviceName), none of
// * ? " < > | or bytes 0x01-0x1F, not "." alone, no dot or blank at its end
// (Windows drops them), at most 255 UTF-16 units. An empty path is accepted.
// Nothing below Temp\ (else ReservedPath): the updater keeps its journal and
// partial downloads there, which a listed file must not overwrite.
TEntryProblem PathProblem(std::string_view APath);

// PathProblem(APath) is None; on refusal AReason names the path.
bool CheckFilePath(std::string_view APath, std::string& AReason);

// A name Windows opens as a device in any directory, with any extension and
// blanks before it: CON, PRN, AUX, NUL, COM1-9, LPT1-9, CONIN$, CONOUT$, in
// any case. Writing "CON" goes to the console, reading it waits for input.
bool IsDeviceName(std::string_view AComponent);

// The change notes: a list path whose file-name part (after the last
// separator) is "Note.txt" in any case. The updater fetches them beside the
// list by itself and does not take a changed staged copy of them alone for
// an update.
bool IsNoteFile(const std::string& APath);
// The notes' name beside the list, as the updater asks for them.
constexpr char kNotesName[] = "Note.txt";

// "UpdateKind" of section "System" (default 0), low 8 bits: 0 normal,
// 1 silent, 2 mandatory, any other value normal.
std::uint8_t ReadUpdateKind(const platform::IniFile& AList);

// The most bytes the updater takes for the list, its signature or the
// notes, which have no byte count of their own to bound their download.
constexpr std::int64_t kMaxListBytes = std::int64_t{16} << 20;

constexpr std::uint8_t kUpdateKindNormal = 0;
constexpr std::uint8_t kUpdateKindSilent = 1;
constexpr std::uint8_t kUpdateKindMandatory = 2;

// The one reader of section "DownFiles": every line, in file order, every
// key listed (no 16 KiB limit); each entry text is the line's value trimmed
// of bytes <= 0x20 (the key is not interpreted), parsed by ParseFileRcd.
std::vector<TListEntry> ReadDownFiles(const platform::IniFile& AList);

// The same, read for an installation whose backup directory (ending in a
// separator) is ABackupDir: a Path is also refused (PathTooLong) when its
// backup copy, the longest path it is joined to, with its terminating zero
// is beyond MAX_PATH UTF-16 units.
std::vector<TListEntry> ReadDownFilesBelow(const platform::IniFile& AList, std::string_view ABackupDir);

// ReadDownFilesBelow for the installation in ADirs (TWorkDirs): the format
// needs only its backup directory, not the engine that keeps the others.
template <class TDirs>
    requires requires(const TDirs& ADirs) {
        { ADirs.Backup("") } -> std::convertible_to<std::string_view>;
    }
std::vector<TListEntry> ReadDownFiles(const platform::IniFile& AList, const TDirs& ADirs)
{
    return ReadDownFilesBelow(AList, ADirs.Backup(""));
}
