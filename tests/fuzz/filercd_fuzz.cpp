// The list-entry parser on arbitrary bytes, against a plain model of the
// rules: every 0x01 becomes CR LF, the text is split into lines at CR LF, a
// lone CR or a lone LF (a final line end starts no line), and the first five
// lines, trimmed, are the fields. The same bytes as a "DownFiles" value go
// through the list's reader, whose every entry is valid or says why not.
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
        Check((rcd != nullptr) == safe);
        Check(entry.Problem == (safe ? TEntryProblem::None : TEntryProblem::UnsafePath));
        Check(entry.Reason == pathReason);
        if (rcd) {
            const std::string version = TrimControl(lines[3]);
            Check(rcd->Name == TrimControl(lines[0]));
            Check(rcd->Path == TrimControl(lines[1]));
            Check(rcd->Size == TrimControl(lines[2]));
            Check(rcd->Version == (version == "0.0.0.0" ? "" : version));
            Check(rcd->MD5 == TrimControl(lines[4]));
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
    for (const TListEntry& e : ReadDownFiles(list)) {
        Check((e.Rcd == nullptr) != e.Reason.empty());
        Check((e.Rcd == nullptr) != (e.Problem == TEntryProblem::None));
    }
    (void)ReadUpdateKind(list);
    return 0;
}
