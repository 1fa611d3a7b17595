// The update list: its entries (TFileRcd), the update kind and the reading of
// the "DownFiles" section.
//
// An entry is one value of "DownFiles": the fields Name, Path, Size, Version
// and MD5, separated by the byte 0x01, for example
//   Report.dll<01>Plugins\Report.dll<01>1024<01>1.2.0.5<01>0123...CDEF
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ini.h"

// One entry of the update list; each field trimmed of bytes <= 0x20.
struct TFileRcd {
    std::string Name;     // display name
    std::string Path;     // relative to the program directory, "\" between names
    std::string Size;     // display text, never parsed
    std::string Version;  // display text; "0.0.0.0" is stored as empty
    std::string MD5;      // 32 hexadecimal digits, either case
};

// Parses one entry text. Fields end at 0x01, CR LF, a lone CR or a lone LF;
// a NUL ends the text. Returns no record when the entry is invalid, with
// AReason set to why: fewer than five fields ("List index out of bounds (n)",
// n the count of fields), or a Path that CheckFilePath refuses.
std::unique_ptr<TFileRcd> ParseFileRcd(std::string_view AText, std::string& AReason);

// A Path is taken below the program, staging and backup directories, so it
// must stay there: no leading "\" or "/" (root, UNC), no ":" (drive, stream),
// no ".." component, no NUL. An empty path is accepted. On refusal AReason
// names the path.
bool CheckFilePath(std::string_view APath, std::string& AReason);

// "UpdateKind" of section "System" (default 0), low 8 bits: 0 normal,
// 1 silent, 2 mandatory, any other value normal.
std::uint8_t ReadUpdateKind(const platform::IniFile& AList);

constexpr std::uint8_t kUpdateKindNormal = 0;
constexpr std::uint8_t kUpdateKindSilent = 1;
constexpr std::uint8_t kUpdateKindMandatory = 2;

// One line of "DownFiles": the record of a valid entry, or the reason why it
// is invalid.
struct TListEntry {
    std::unique_ptr<TFileRcd> Rcd;  // null when the entry is invalid
    std::string Reason;             // empty when the entry is valid
};

// Every line of section "DownFiles", in file order, every key listed (no
// 16 KiB limit); each entry text is what SplitNameValue gives of the
// key=value line, parsed by ParseFileRcd.
std::vector<TListEntry> ReadDownFiles(const platform::IniFile& AList);
