#include "uFileRcd.h"

#include <cstring>
#include <limits>

#include "platform/files.h"
#include "platform/text.h"

namespace {

constexpr int kFieldCount = 5;
// A sixth field, the SHA-256, and a seventh, the byte count, are read when
// present; readers of five ignore them, and this one any beyond the seventh.
constexpr int kMaxFieldCount = 7;
constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

// Each refusal of a path says what is wrong with it.
std::string BadPathText(std::string_view APath, TEntryProblem AProblem)
{
    const std::string path(APath);
    switch (AProblem) {
    case TEntryProblem::UnsafeName:
        return "文件路径[" + path + "]含有不能作为文件名的名称(设备名、保留字符或末尾的点和空格)";
    case TEntryProblem::PathTooLong:
        return "文件路径[" + path + "]过长,备份文件的路径超过系统限制";
    case TEntryProblem::ReservedPath:
        return "文件路径[" + path + "]位于升级程序自用的Temp目录";
    default:
        return "文件路径[" + path + "]非法,必须是程序目录下的相对路径";
    }
}

std::string BadBytesText(std::string_view APath, std::string_view ABytes)
{
    return "文件[" + std::string(APath) + "]的字节数[" + std::string(ABytes) + "]非法,必须是十进制数字";
}

// Decimal digits of a size that a signed 64-bit count holds; -2 for any
// other text, -1 for none.
std::int64_t ParseBytes(std::string_view AText)
{
    if (AText.empty()) {
        return -1;
    }
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    std::int64_t value = 0;
    for (const char c : AText) {
        if (c < '0' || c > '9') {
            return -2;
        }
        const int digit = c - '0';
        if (value > (kMax - digit) / 10) {
            return -2;
        }
        value = value * 10 + digit;
    }
    return value;
}

// Code page 936 has one- and two-byte characters, every one a single UTF-16
// unit.
std::size_t Utf16Units(std::string_view AText)
{
    std::size_t units = 0;
    for (std::size_t i = 0; i < AText.size(); ++i, ++units) {
        if (platform::IsCp936LeadByte(static_cast<unsigned char>(AText[i])) && i + 1 < AText.size()) {
            ++i;
        }
    }
    return units;
}

// No separator, drive, stream, ".." or NUL takes the path out of the
// directory it is joined to.
bool StaysBelow(std::string_view APath)
{
    // A component made of dots and blanks alone, two dots or more, is taken
    // as "..": Windows trims trailing dots and blanks from names, so ". ." or
    // "..." may come out as the parent directory.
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
    return safe;
}

// The first component is "Temp", in any case: the updater's working
// directory, not the program's.
bool InUpdatersTemp(std::string_view APath)
{
    const std::size_t end = APath.find_first_of("\\/");
    return end == 4 && platform::SameTextAscii(APath.substr(0, 4), "Temp");
}

// Each component names a file Windows keeps as written; two entries that
// Windows would take for one file, or a device, are refused. Every 0x5C and
// "/" separates, whatever byte comes before: the file APIs read the bytes in
// the system's code page, where "\xA1\\CON" is a device below a directory
// (1252) or one name (936), so the rule takes the reading that refuses. No
// GB2312 character has 0x5C as its second byte (they have 0xA1..0xFE); a GBK
// one cut there gives a piece before that ends in a lead byte and a piece
// after that is refused only as a device name or for a final dot or blank.
// No second byte is below 0x40, so of the reserved characters only "|" may
// be one (code page 936's reading is kept there: a name the system cannot
// create fails, it does not lead elsewhere).
bool NamesOnlyFiles(std::string_view APath)
{
    std::size_t start = 0;
    bool trail = false;  // the byte is the second of a code page 936 character
    for (std::size_t i = 0; i <= APath.size(); ++i) {
        const auto c = i < APath.size() ? static_cast<unsigned char>(APath[i]) : '\\';
        const bool isTrail = trail;
        trail = !isTrail && platform::IsCp936LeadByte(c);
        if (c != '\\' && c != '/') {
            if (c < 0x20 || c == '*' || c == '?' || c == '"' || c == '<' || c == '>' || (c == '|' && !isTrail)) {
                return false;
            }
            continue;
        }
        trail = false;
        const std::string_view component = APath.substr(start, i - start);
        start = i + 1;
        if (component.empty()) {
            continue;
        }
        // A second byte of a double-byte character is never 0x20 or 0x2E.
        const char last = component.back();
        if (last == '.' || last == ' ' || IsDeviceName(component) || Utf16Units(component) > 255) {
            return false;
        }
    }
    return true;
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
// APathRoom: the UTF-16 units a Path may have, kNoLimit when no directory
// is known.
TListEntry ParseEntry(std::string_view AText, bool AOnlySeparators, std::size_t APathRoom)
{
    // Every 0x01 counts as a line end of its own, beside CR LF, CR and LF; a
    // final line end starts no empty field.
    std::string_view fields[kMaxFieldCount];
    int count = 0;
    std::size_t i = 0;
    while (i < AText.size() && count < kMaxFieldCount) {
        const std::size_t start = i;
        i = FieldEnd(AText, i, AOnlySeparators);
        fields[count++] = platform::TrimControlView(AText.substr(start, i - start));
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
    entry.Problem = PathProblem(fields[1]);
    if (entry.Problem == TEntryProblem::None && APathRoom != kNoLimit && Utf16Units(fields[1]) > APathRoom) {
        entry.Problem = TEntryProblem::PathTooLong;
    }
    if (entry.Problem != TEntryProblem::None) {
        entry.Reason = BadPathText(fields[1], entry.Problem);
        return entry;
    }
    std::int64_t bytes = count > kFieldCount + 1 ? ParseBytes(fields[6]) : -1;
    if (bytes < -1) {
        entry.Problem = TEntryProblem::BadBytes;
        entry.Reason = BadBytesText(fields[1], fields[6]);
        bytes = -1;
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
    rcd->Bytes = bytes;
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
    return ParseEntry(text, onlySeparators, kNoLimit);
}

TEntryProblem PathProblem(std::string_view APath)
{
    if (!StaysBelow(APath)) {
        return TEntryProblem::UnsafePath;
    }
    if (!NamesOnlyFiles(APath)) {
        return TEntryProblem::UnsafeName;
    }
    return InUpdatersTemp(APath) ? TEntryProblem::ReservedPath : TEntryProblem::None;
}

bool CheckFilePath(std::string_view APath, std::string& AReason)
{
    if (PathProblem(APath) != TEntryProblem::None) {
        AReason = BadPathText(APath, PathProblem(APath));
        return false;
    }
    return true;
}

bool IsDeviceName(std::string_view AComponent)
{
    std::string_view base = AComponent.substr(0, AComponent.find('.'));
    while (!base.empty() && base.back() == ' ') {
        base.remove_suffix(1);
    }
    if (base.size() < 3 || base.size() > 7) {
        return false;
    }
    const std::string upper = platform::UpperAscii(base);
    if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" || upper == "CONIN$" ||
        upper == "CONOUT$") {
        return true;
    }
    return upper.size() == 4 && (upper.compare(0, 3, "COM") == 0 || upper.compare(0, 3, "LPT") == 0) &&
           upper[3] >= '1' && upper[3] <= '9';
}

bool IsNoteFile(const std::string& APath)
{
    return platform::UpperAscii(platform::ExtractFileName(APath)) == "NOTE.TXT";
}

std::uint8_t ReadUpdateKind(const platform::IniFile& AList)
{
    // Only the low 8 bits count: 257 is 1 (silent), -1 is 255 (normal).
    return static_cast<std::uint8_t>(AList.ReadInteger("System", "UpdateKind", 0));
}

namespace {

std::vector<TListEntry> ReadEntries(const platform::IniFile& AList, std::size_t APathRoom)
{
    // Each line is key=value with a key that holds no "=": SplitNameValue's
    // value part is the value trimmed of bytes <= 0x20, taken here without
    // building the line.
    std::vector<TListEntry> entries;
    entries.reserve(AList.KeyCount("DownFiles"));
    AList.ForEachValue("DownFiles", [&entries, APathRoom](std::string_view, std::string_view AValue) {
        // An INI value holds no NUL, CR or LF.
        entries.push_back(ParseEntry(platform::TrimControlView(AValue), true, APathRoom));
    });
    return entries;
}

}  // namespace

std::vector<TListEntry> ReadDownFiles(const platform::IniFile& AList)
{
    return ReadEntries(AList, kNoLimit);
}

std::vector<TListEntry> ReadDownFilesBelow(const platform::IniFile& AList, std::string_view ABackupDir)
{
    // "Update\" is as long as "Backup\": the staged copy fits when the
    // backup does. MAX_PATH counts the terminating zero.
    constexpr std::size_t kMaxPath = 260;
    const std::size_t dir = Utf16Units(ABackupDir);
    return ReadEntries(AList, dir < kMaxPath ? kMaxPath - 1 - dir : 0);
}
