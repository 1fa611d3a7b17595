// The list-entry parser on arbitrary bytes, against a plain model of the
// rules: every 0x01 becomes CR LF, the text is split into lines as a string
// list splits its text, and the first five lines, trimmed, are the fields.
// The same bytes as a "DownFiles" value go through the whole list reading,
// checked against the plain road through SplitNameValue.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/ini.h"
#include "uFileRcd.h"
#include "uShare.h"

namespace {

void Check(bool AOk)
{
    if (!AOk) {
        std::abort();
    }
}

std::string Trim(const std::string& AText)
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);

    std::string reason;
    const std::unique_ptr<TFileRcd> rcd = ParseFileRcd(text, reason);
    const std::vector<std::string> lines = ModelLines(text);
    if (lines.size() < 5) {
        Check(rcd == nullptr);
        Check(reason == "List index out of bounds (" + std::to_string(lines.size()) + ")");
    } else {
        std::string pathReason;
        const bool safe = CheckFilePath(Trim(lines[1]), pathReason);
        Check((rcd != nullptr) == safe);
        Check(reason == pathReason);
        if (rcd) {
            const std::string version = Trim(lines[3]);
            Check(rcd->Name == Trim(lines[0]));
            Check(rcd->Path == Trim(lines[1]));
            Check(rcd->Size == Trim(lines[2]));
            Check(rcd->Version == (version == "0.0.0.0" ? "" : version));
            Check(rcd->MD5 == Trim(lines[4]));
            // What the path check let through stays below its directory.
            Check(rcd->Path.find("..\\") != 0 && rcd->Path.find("../") != 0 && rcd->Path != "..");
            Check(rcd->Path.find("\\..\\") == std::string::npos && rcd->Path.find("/../") == std::string::npos);
            Check(rcd->Path.find(':') == std::string::npos);
            Check(rcd->Path.empty() || (rcd->Path[0] != '\\' && rcd->Path[0] != '/'));
        }
    }

    // As the value of a list line (the bytes may hold line ends and headers
    // of their own): every line agrees with the plain road of the lines,
    // SplitNameValue and ParseFileRcd.
    const platform::IniFile list = platform::IniFile::FromText("[DownFiles]\nk=" + text + "\n");
    const std::vector<TListEntry> entries = ReadDownFiles(list);
    const std::vector<std::string> listLines = list.ReadSectionValues("DownFiles");
    Check(entries.size() == listLines.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        std::string name;
        std::string value;
        SplitNameValue(listLines[i], name, value);
        std::string plainReason;
        const std::unique_ptr<TFileRcd> plain = ParseFileRcd(value, plainReason);
        Check((entries[i].Rcd == nullptr) == (plain == nullptr));
        Check(entries[i].Reason == plainReason);
        Check((entries[i].Rcd == nullptr) != entries[i].Reason.empty());
        if (plain) {
            const TFileRcd& got = *entries[i].Rcd;
            Check(got.Name == plain->Name && got.Path == plain->Path && got.Size == plain->Size &&
                  got.Version == plain->Version && got.MD5 == plain->MD5);
        }
    }
    (void)ReadUpdateKind(list);
    return 0;
}
