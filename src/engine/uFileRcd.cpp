#include "uFileRcd.h"

#include <cstring>

#include "platform/files.h"
#include "uShare.h"

namespace {

constexpr int kFieldCount = 5;
// A sixth field, the SHA-256, is read when present; readers of five ignore it.
constexpr int kMaxFieldCount = 6;

std::string_view TrimView(std::string_view AText)
{
    std::size_t begin = 0;
    std::size_t end = AText.size();
    while (begin < end && static_cast<unsigned char>(AText[begin]) <= 0x20) {
        ++begin;
    }
    while (end > begin && static_cast<unsigned char>(AText[end - 1]) <= 0x20) {
        --end;
    }
    return AText.substr(begin, end - begin);
}

bool IsLineBreak(char c)
{
    return c == '\x01' || c == '\r' || c == '\n';
}

// The next field of an entry: from i up to a line end.
std::size_t FieldEnd(std::string_view AText, std::size_t i, bool AOnlySeparators)
{
    if (AOnlySeparators) {
        // The usual entry has no CR or LF: its fields end at 0x01 alone.
        const void* found = std::memchr(AText.data() + i, '\x01', AText.size() - i);
        return found ? static_cast<std::size_t>(static_cast<const char*>(found) - AText.data()) : AText.size();
    }
    while (i < AText.size() && !IsLineBreak(AText[i])) {
        ++i;
    }
    return i;
}

// The fields of an entry text that holds no NUL. AOnlySeparators: the text
// holds no CR or LF either, as every value of the INI reader.
TListEntry ParseEntry(std::string_view AText, bool AOnlySeparators)
{
    // Every 0x01 counts as a line end of its own, beside CR LF, CR and LF; a
    // final line end starts no empty field.
    std::string_view fields[kMaxFieldCount];
    int count = 0;
    std::size_t i = 0;
    while (i < AText.size() && count < kMaxFieldCount) {
        const std::size_t start = i;
        i = FieldEnd(AText, i, AOnlySeparators);
        fields[count++] = TrimView(AText.substr(start, i - start));
        if (i < AText.size()) {
            if (AText[i] == '\x01') {
                ++i;
            } else {
                if (AText[i] == '\r') {
                    ++i;
                }
                if (i < AText.size() && AText[i] == '\n') {
                    ++i;
                }
            }
        }
    }
    TListEntry entry;
    if (count < kFieldCount) {
        entry.Problem = TEntryProblem::TooFewFields;
        entry.Reason = "List index out of bounds (" + std::to_string(count) + ")";
        return entry;
    }
    if (!CheckFilePath(fields[1], entry.Reason)) {
        entry.Problem = TEntryProblem::UnsafePath;
        return entry;
    }
    auto rcd = std::make_unique<TFileRcd>();
    rcd->Name.assign(fields[0]);
    rcd->Path.assign(fields[1]);
    rcd->Size.assign(fields[2]);
    if (fields[3] != "0.0.0.0") {
        rcd->Version.assign(fields[3]);
    }
    rcd->MD5.assign(fields[4]);
    if (count > kFieldCount) {
        rcd->SHA256.assign(fields[5]);
    }
    entry.Rcd = std::move(rcd);
    return entry;
}

}  // namespace

TListEntry ParseFileRcd(std::string_view AText)
{
    // A NUL ends the text.
    const std::string_view text = AText.substr(0, AText.find('\0'));
    const bool onlySeparators = std::memchr(text.data(), '\r', text.size()) == nullptr &&
                                std::memchr(text.data(), '\n', text.size()) == nullptr;
    return ParseEntry(text, onlySeparators);
}

bool CheckFilePath(std::string_view APath, std::string& AReason)
{
    // One pass over the path. A component made of dots and blanks alone, two
    // dots or more, is taken as "..": Windows trims trailing dots and blanks
    // from names, so ". ." or "..." may come out as the parent directory.
    bool safe = APath.empty() || (APath.front() != '\\' && APath.front() != '/');
    int dots = 0;
    bool other = false;
    for (std::size_t i = 0; safe && i <= APath.size(); ++i) {
        const char c = i < APath.size() ? APath[i] : '\\';
        switch (c) {
        case '\\':
        case '/':
            safe = other || dots < 2;
            dots = 0;
            other = false;
            break;
        case '.':
            ++dots;
            break;
        case ' ':
            break;
        case ':':   // a drive letter or a stream
        case '\0':  // would cut the path short of what was checked
            safe = false;
            break;
        default:
            other = true;
            break;
        }
    }
    if (!safe) {
        AReason = "文件路径[" + std::string(APath) + "]非法,必须是程序目录下的相对路径";
    }
    return safe;
}

bool IsNoteFile(const std::string& APath)
{
    return UpperAscii(platform::ExtractFileName(APath)) == "NOTE.TXT";
}

std::uint8_t ReadUpdateKind(const platform::IniFile& AList)
{
    // Only the low 8 bits count: 257 is 1 (silent), -1 is 255 (normal).
    return static_cast<std::uint8_t>(AList.ReadInteger("System", "UpdateKind", 0));
}

std::vector<TListEntry> ReadDownFiles(const platform::IniFile& AList)
{
    // Each line is key=value with a key that holds no "=": SplitNameValue's
    // value part is the value trimmed of bytes <= 0x20, taken here without
    // building the line.
    std::vector<TListEntry> entries;
    entries.reserve(AList.KeyCount("DownFiles"));
    AList.ForEachValue("DownFiles", [&entries](std::string_view, std::string_view AValue) {
        // An INI value holds no NUL, CR or LF.
        entries.push_back(ParseEntry(TrimView(AValue), true));
    });
    return entries;
}
