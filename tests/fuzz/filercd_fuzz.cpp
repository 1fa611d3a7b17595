// The list-entry parser on arbitrary bytes, against a plain model of the
// rules: every 0x01 becomes CR LF, the text is split into lines at CR LF, a
// lone CR or a lone LF (a final line end starts no line), and the first five
// lines, trimmed, are the fields, a sixth the SHA-256, a seventh the byte
// count (decimal digits of a signed 64-bit number). The same bytes as a
// "DownFiles" value go through the list's reader, whose every entry is valid
// or says why not. The bytes are also read as a list's "Serial" and
// "Expires", against the C library's reading of numbers and dates, and as a
// line of section "Forms": a form is taken only whole, and what is taken
// writes back as it was read.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "platform/ini.h"
#include "uFileForms.h"
#include "uFileRcd.h"
#include "uListTrust.h"
#include "uShare.h"
#include "uWorkDirs.h"

namespace {

void Check(bool AOk)
{
    if (!AOk) {
        std::abort();
    }
}

std::vector<std::string> ModelLines(const std::string& AText)
{
    std::string text;
    for (const char c : AText) {
        if (c == '\0') {
            break;
        }
        if (c == '\x01') {
            text += "\r\n";
        } else {
            text += c;
        }
    }
    std::vector<std::string> lines;
    std::size_t p = 0;
    while (p < text.size()) {
        const std::size_t start = p;
        while (p < text.size() && text[p] != '\r' && text[p] != '\n') {
            ++p;
        }
        lines.push_back(text.substr(start, p - start));
        if (p < text.size() && text[p] == '\r') {
            ++p;
        }
        if (p < text.size() && text[p] == '\n') {
            ++p;
        }
    }
    return lines;
}

// The byte count: -1 for none, the number of decimal digits that fit a
// signed 64-bit count, nothing for any other text.
std::optional<std::int64_t> ModelBytes(const std::string& AText)
{
    if (AText.empty()) {
        return -1;
    }
    if (AText.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    const std::string significant = AText.substr(std::min(AText.find_first_not_of('0'), AText.size()));
    if (significant.size() > 19 || (significant.size() == 19 && significant > "9223372036854775807")) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(std::strtoll(AText.c_str(), nullptr, 10));
}

void CheckSerial(const std::string& AText)
{
    const std::optional<std::uint64_t> serial = ParseSerial(AText);
    bool digits = !AText.empty();
    for (const char c : AText) {
        digits = digits && c >= '0' && c <= '9';
    }
    if (!digits) {
        Check(!serial);
        return;
    }
    // Digits: a serial exactly when the number fits in 64 bits, and then
    // the same number strtoull reads.
    std::string significant = AText.substr(std::min(AText.find_first_not_of('0'), AText.size()));
    const bool fits = significant.size() < 20 || (significant.size() == 20 && significant <= "18446744073709551615");
    Check(serial.has_value() == fits);
    if (serial) {
        Check(*serial == std::strtoull(AText.c_str(), nullptr, 10));
    }
}

void CheckDate(const std::string& AText)
{
    const std::optional<TListDate> date = ParseListDate(AText);
    int y = 0, m = 0, d = 0;
    char tail = 0;
    const bool shaped = AText.size() == 10 && AText[4] == '-' && AText[7] == '-' &&
                        AText.find_first_not_of("0123456789-") == std::string::npos &&
                        std::sscanf(AText.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &tail) == 3;
    bool real = false;
    if (shaped && y >= 1970 && m >= 1 && m <= 12 && d >= 1 && d <= 31) {
        std::tm tm{};
        tm.tm_year = y - 1900;
        tm.tm_mon = m - 1;
        tm.tm_mday = d;
        const std::time_t t = timegm(&tm);
        std::tm back{};
        gmtime_r(&t, &back);
        // A day that does not exist (31 April) rolls over into the next month.
        real = back.tm_year == y - 1900 && back.tm_mon == m - 1 && back.tm_mday == d;
        if (date) {
            Check(UtcSecondsOf(*date) == static_cast<std::int64_t>(t));
        }
    }
    Check(date.has_value() == real);
}

// Every form read has a kind's field count, a decimal byte count and
// upper-case SHA-256s, under the SHA-256 of its key; written back, it reads
// the same.
void CheckForms(const std::string& AText)
{
    const platform::IniFile list = platform::IniFile::FromText("[Forms]\n" + AText + "\n");
    const auto forms = ReadFileForms(list);
    auto upperHex = [](const std::string& AHex) {
        return AHex.size() == 64 && AHex.find_first_not_of("0123456789ABCDEF") == std::string::npos;
    };
    for (const auto& [file, found] : forms) {
        Check(upperHex(file));
        for (std::size_t i = 0; i < found.size(); ++i) {
            const TFileForm& form = found[i];
            Check(upperHex(form.Sha256) && form.Bytes >= 0);
            Check(form.Kind == TFormKind::Patch ? upperHex(form.BaseSha256) : form.BaseSha256.empty());
            const platform::IniFile back =
                platform::IniFile::FromText("[Forms]\n" + FormKey(file, i) + "=" + FormValue(form) + "\n");
            const auto again = ReadFileForms(back);
            Check(again.size() == 1 && again.begin()->second.size() == 1 && again.begin()->second[0] == form);
            Check(FormPath(form) == std::string(kFormsFolder) + "\\" + form.Sha256 + ".zst");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);

    const TListEntry entry = ParseFileRcd(text);
    const TFileRcd* rcd = entry.Rcd.get();
    const std::vector<std::string> lines = ModelLines(text);
    if (lines.size() < 5) {
        Check(rcd == nullptr);
        Check(entry.Problem == TEntryProblem::TooFewFields);
        Check(entry.Reason == "List index out of bounds (" + std::to_string(lines.size()) + ")");
    } else {
        std::string pathReason;
        const bool safe = CheckFilePath(TrimControl(lines[1]), pathReason);
        const std::string bytesText = lines.size() > 6 ? TrimControl(lines[6]) : std::string();
        const std::optional<std::int64_t> bytes = ModelBytes(bytesText);
        // A count that cannot be read leaves the record, its count absent.
        Check((rcd != nullptr) == safe);
        if (!safe) {
            Check(entry.Problem == PathProblem(TrimControl(lines[1])));
            Check(entry.Reason == pathReason);
        } else if (!bytes) {
            Check(entry.Problem == TEntryProblem::BadBytes);
            // The reason names the path and the refused field.
            Check(entry.Reason.find("[" + TrimControl(lines[1]) + "]") != std::string::npos);
            Check(entry.Reason.find("[" + bytesText + "]") != std::string::npos);
        } else {
            Check(entry.Problem == TEntryProblem::None && entry.Reason.empty());
        }
        if (rcd) {
            Check(rcd->Bytes == bytes.value_or(-1));
            const std::string version = TrimControl(lines[3]);
            Check(rcd->Name == TrimControl(lines[0]));
            Check(rcd->Path == TrimControl(lines[1]));
            Check(rcd->Size == TrimControl(lines[2]));
            Check(rcd->Version == (version == "0.0.0.0" ? "" : version));
            Check(rcd->MD5 == TrimControl(lines[4]));
            Check(rcd->SHA256 == (lines.size() > 5 ? TrimControl(lines[5]) : std::string()));
            // What the path check let through stays below its directory.
            Check(rcd->Path.find("..\\") != 0 && rcd->Path.find("../") != 0 && rcd->Path != "..");
            Check(rcd->Path.find("\\..\\") == std::string::npos && rcd->Path.find("/../") == std::string::npos);
            Check(rcd->Path.find(':') == std::string::npos);
            Check(rcd->Path.empty() || (rcd->Path[0] != '\\' && rcd->Path[0] != '/'));
        }
    }

    // As the value of a list line (the bytes may hold line ends and headers
    // of their own): every entry is valid or says why not, in kind and text.
    const platform::IniFile list = platform::IniFile::FromText("[DownFiles]\nk=" + text + "\n");
    const std::vector<TListEntry> entries = ReadDownFiles(list);
    for (const TListEntry& e : entries) {
        const bool soft = e.Problem == TEntryProblem::BadBytes;
        Check((e.Rcd == nullptr || soft) != e.Reason.empty());
        Check((e.Rcd == nullptr) != (e.Problem == TEntryProblem::None || soft));
    }
    // Read for an installation, a path may only be refused as too long in
    // addition; a path is judged before the byte count.
    const std::vector<TListEntry> below = ReadDownFiles(list, TWorkDirs("C:\\" + std::string(200, 'd') + "\\"));
    Check(below.size() == entries.size());
    for (std::size_t i = 0; i < below.size() && i < entries.size(); ++i) {
        Check(below[i].Problem == entries[i].Problem ||
              ((entries[i].Problem == TEntryProblem::None || entries[i].Problem == TEntryProblem::BadBytes) &&
               below[i].Problem == TEntryProblem::PathTooLong));
    }
    (void)ReadUpdateKind(list);

    CheckSerial(text);
    CheckDate(text);
    CheckForms(text);
    return 0;
}
