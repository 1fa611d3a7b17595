/*
 * Walks a release folder and decides, for each entry, whether it becomes a listed file or a
 * refusal line. ScanRelease runs a one-shot TScanner, which checks the root and then recurses
 * through the folders, following symbolic links. Each entry goes through four steps in order: the
 * exclusion patterns, the name checks, the reserved top-level names, and then it is added as a
 * file with its code-page name and a "\"-joined path. Unreadable folders, broken links and link
 * loops throw; every other problem only adds a line to Refused. After the walk, names differing
 * only in ASCII case are reported, and both lists are sorted.
 */
#include "uReleaseScan.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <system_error>
#include <vector>

#include "platform/files.h"
#include "platform/text.h"
#include "uFileForms.h"
#include "uFileRcd.h"
#include "uPublishError.h"
#include "uToolPlatform.h"

namespace fs = std::filesystem;

namespace {

// Names here are UTF-8, whose bytes above 0x7F are no letters: the case of
// ASCII letters is folded byte by byte (the double-byte rule of
// platform::LowerAscii is for code page 936 text).
std::string FoldedAscii(std::string_view AText)
{
    std::string out(AText);
    std::transform(out.begin(), out.end(), out.begin(), platform::LowerAsciiChar);
    return out;
}

// Bytes of the UTF-8 sequence that begins with ALead; 0 for a byte inside one.
std::size_t Utf8Length(unsigned char ALead)
{
    if (ALead < 0x80) {
        return 1;
    }
    // Bytes 0x80 to 0xBF continue a sequence, so they give 0 and a "?" can never start in the
    // middle of a character. Leads 0xC0 to 0xDF start two bytes, 0xE0 to 0xEF three, and higher
    // leads four.
    if (ALead < 0xC0) {
        return 0;
    }
    return ALead < 0xE0 ? 2 : ALead < 0xF0 ? 3 : 4;
}

// Table matching, pattern position by text position: no back-tracking that
// a pattern with many stars could make exponential.
bool Glob(std::string_view p, std::string_view t)
{
    // row[j]: the rest of the pattern from i matches the text from j.
    std::vector<char> next(t.size() + 1, 0), row(t.size() + 1, 0);
    // With the pattern used up, only the end of the text matches, so next starts as the row for
    // the position past the pattern's last character.
    next[t.size()] = 1;
    // The pattern is walked from its last character back, and next always holds the row for i + 1.
    // For example, "*.log" cannot match "x/y.log" because a lone star never takes "/", but
    // "**.log" can.
    for (std::size_t i = p.size(); i-- > 0;) {
        const bool star = p[i] == '*';
        // A star beside another star belongs to "**", and only such a star may take a "/".
        const bool crosses = star && ((i + 1 < p.size() && p[i + 1] == '*') || (i > 0 && p[i - 1] == '*'));
        // At the text's end a star matches nothing, so it takes the rest's result; any other
        // pattern character needs at least one more text byte.
        row[t.size()] = star ? next[t.size()] : 0;
        for (std::size_t j = t.size(); j-- > 0;) {
            if (star) {
                // Match nothing, or one more character (never "/" unless "**").
                row[j] = next[j] || ((crosses || t[j] != '/') && row[j + 1]);
            } else if (p[i] == '?') {
                // One character: a whole UTF-8 sequence, never a piece of one.
                const std::size_t length = Utf8Length(static_cast<unsigned char>(t[j]));
                // The bound check fails a sequence cut short at the end of the text. For "é" (lead
                // 0xC3, two bytes) the row looks at next[j + 2].
                row[j] = length > 0 && j + length <= t.size() && t[j] != '/' && next[j + length];
            } else {
                // Letters are compared with their ASCII case folded on both sides; any other byte
                // must be equal.
                row[j] = platform::LowerAsciiChar(p[i]) == platform::LowerAsciiChar(t[j]) && next[j + 1];
            }
        }
        // After the swap, next holds the row just filled; every entry of row is written again in
        // the next round.
        std::swap(row, next);
    }
    // next[0] is the whole pattern matched against the whole text.
    return next[0] != 0;
}

// Keeps references to the codec and the patterns, so both must outlive it. Run moves FScan out, so
// each scanner is run once.
class TScanner {
public:
    TScanner(const TNameCodec& ACodec, const std::vector<std::string>& AExcludes)
        : FCodec(ACodec), FExcludes(AExcludes)
    {
    }

    TReleaseScan Run(const fs::path& ARoot)
    {
        std::error_code ec;
        const fs::file_status st = fs::status(ARoot, ec);
        // A missing folder is tested before the error code so that it gets its own message rather
        // than the generic one.
        if (st.type() == fs::file_type::not_found) {
            throw TPublishError("release folder " + Utf8Of(ARoot) + " does not exist");
        }
        if (ec) {
            throw TPublishError("cannot read release folder " + Utf8Of(ARoot) + ": " + ec.message());
        }
        if (!fs::is_directory(st)) {
            throw TPublishError(Utf8Of(ARoot) + " is not a folder");
        }
        // The root's canonical path starts the chain, so a link leading back to the root is caught
        // as a loop.
        std::vector<fs::path> ancestors{Canonical(ARoot)};
        Walk(ARoot, std::string(), ancestors);
        // Twins are looked for before sorting. Sorting Refused makes the report independent of the
        // order in which directory entries come.
        RefuseCaseTwins();
        std::sort(FScan.Refused.begin(), FScan.Refused.end());
        std::sort(FScan.Files.begin(), FScan.Files.end(),
                  [](const TReleaseFile& a, const TReleaseFile& b) { return a.Path < b.Path; });
        return std::move(FScan);
    }

private:
    static fs::path Canonical(const fs::path& APath)
    {
        std::error_code ec;
        fs::path canonical = fs::canonical(APath, ec);
        if (ec == std::errc::too_many_symbolic_link_levels) {
            throw TPublishError("symbolic link loop at " + Utf8Of(APath));
        }
        if (ec) {
            throw TPublishError("cannot resolve " + Utf8Of(APath) + ": " + ec.message());
        }
        return canonical;
    }

    bool Excluded(const std::string& ARel, const std::string& AName) const
    {
        return std::any_of(FExcludes.begin(), FExcludes.end(),
                           [&](const std::string& p) { return MatchesExclude(p, ARel, AName); });
    }

    // ARel is the UTF-8 path below the root, joined with "/", and empty at the top. AAncestors
    // holds the canonical paths of the folders on the current descent.
    void Walk(const fs::path& ADir, const std::string& ARel, std::vector<fs::path>& AAncestors)
    {
        std::error_code ec;
        fs::directory_iterator it(ADir, ec);
        if (ec) {
            throw TPublishError("cannot read folder " + Utf8Of(ADir) + ": " + ec.message());
        }
        // An error from increment ends the loop and is reported after it; the status call inside
        // the loop reuses ec but clears it on success.
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            const fs::path entry = it->path();
            const std::string name = Utf8Of(entry.filename());
            const std::string rel = ARel.empty() ? name : ARel + "/" + name;
            // Exclusion is tested before status, so an excluded broken link or loop never fails
            // the scan, and an excluded folder is never entered.
            if (Excluded(rel, name)) {
                continue;
            }
            // status follows links, so a link to a folder is walked as a folder and a link to a
            // file is added as a file.
            const fs::file_status st = fs::status(entry, ec);
            if (st.type() == fs::file_type::not_found) {
                throw TPublishError(Utf8Of(entry) + " is a broken symbolic link or vanished while scanning");
            }
            if (ec == std::errc::too_many_symbolic_link_levels) {
                throw TPublishError("symbolic link loop at " + Utf8Of(entry));
            }
            if (ec) {
                throw TPublishError("cannot read " + Utf8Of(entry) + ": " + ec.message());
            }
            if (fs::is_directory(st)) {
                fs::path canonical = Canonical(entry);
                // Only the current chain is checked, not every folder seen, so one folder reached
                // by two different links is scanned twice, while a link back up the chain throws.
                if (std::find(AAncestors.begin(), AAncestors.end(), canonical) != AAncestors.end()) {
                    throw TPublishError("symbolic link loop: " + Utf8Of(entry) + " leads back to " +
                                        Utf8Of(canonical));
                }
                if (!CheckName(rel, name)) {
                    continue;  // refused; its files would carry the same name
                }
                if (ARel.empty() && RefusedAtTop(name, true)) {
                    continue;
                }
                // The push before the recursive call and the pop after it keep AAncestors equal to
                // the chain leading to the folder being walked.
                AAncestors.push_back(std::move(canonical));
                Walk(entry, rel, AAncestors);
                AAncestors.pop_back();
            } else if (ARel.empty() && RefusedAtTop(name, false)) {
                continue;
            } else if (fs::is_regular_file(st)) {
                AddFile(entry, rel, name);
            } else {
                FScan.Refused.push_back(rel + ": not a regular file (a device, pipe or socket)");
            }
        }
        if (ec) {
            throw TPublishError("cannot read folder " + Utf8Of(ADir) + ": " + ec.message());
        }
    }

    // Names at the top of the release that the updater (its working folder
    // Temp) or the download server (the forms' folder) keeps for itself:
    // refused, true.
    bool RefusedAtTop(const std::string& AName, bool AFolder)
    {
        // "Temp" matches in any ASCII case and only for folders, so a file named Temp passes.
        if (AFolder && platform::SameTextAscii(AName, "Temp")) {
            FScan.Refused.push_back(AName + "/: the updater's own working folder, which it refuses to install into"
                                            " (--exclude " + AName + ")");
        } else if (platform::SameTextAscii(AName, kFormsFolder)) {
            FScan.Refused.push_back(AName + (AFolder ? "/: the download server's folder of compressed copies and"
                                                       " patches; a release file there would clash with them"
                                                     : ": the name of the download server's folder of compressed"
                                                       " copies and patches") +
                                    " (--exclude " + AName + ")");
        } else {
            return false;
        }
        return true;
    }

    bool CheckName(const std::string& ARel, const std::string& AName)
    {
        // The checks run in this order: the Windows rules on the UTF-8 name first, then whether
        // the code page can hold the name, then the encoded bytes.
        const std::string problem = NameProblem(AName);
        if (!problem.empty()) {
            FScan.Refused.push_back(ARel + ": " + problem);
            return false;
        }
        const std::optional<std::string> encoded = FCodec.Encode(AName);
        if (!encoded) {
            FScan.Refused.push_back(ARel + ": the name cannot be written in " + FCodec.Name() +
                                    " (or is not valid UTF-8)");
            return false;
        }
        // The UTF-8 name has already passed NameProblem, so this looks only at the bytes the code
        // page gives.
        if (encoded->find_first_of("\\/") != std::string::npos) {
            FScan.Refused.push_back(ARel + ": in " + FCodec.Name() +
                                    " the name holds the byte of \\ or /, which Windows tools take as a"
                                    " folder separator");
            return false;
        }
        return true;
    }

    void AddFile(const fs::path& AFile, const std::string& ARel, const std::string& AName)
    {
        // Only the file's own name is checked here; each folder above it was checked in Walk
        // before it was entered.
        if (!CheckName(ARel, AName)) {
            return;
        }
        std::string path;
        std::size_t start = 0;
        // Each "/"-separated element is encoded separately and the results are joined with "\".
        // For example, "a/b/c.txt" becomes Encode("a") + "\" + Encode("b") + "\" +
        // Encode("c.txt").
        while (true) {
            const std::size_t end = ARel.find('/', start);
            // The dereference relies on every element having passed CheckName. For the last
            // element, end is npos, so substr takes the rest of ARel.
            path += *FCodec.Encode(std::string_view(ARel).substr(start, end - start));
            if (end == std::string::npos) {
                break;
            }
            path += '\\';
            start = end + 1;
        }
        std::string reason;
        // The reason CheckFilePath fills in is not shown; only the path is named in the refusal.
        if (!CheckFilePath(path, reason)) {
            FScan.Refused.push_back(ARel + ": the updater refuses this path");
            return;
        }
        std::error_code ec;
        TReleaseFile file;
        // The time is read only after the size was read without error; an error from either
        // throws.
        file.Size = fs::file_size(AFile, ec);
        if (!ec) {
            file.Time = fs::last_write_time(AFile, ec);
        }
        if (ec) {
            throw TPublishError("cannot read " + Utf8Of(AFile) + ": " + ec.message());
        }
        file.Source = AFile;
        file.Display = ARel;
        file.Name = *FCodec.Encode(AName);
        file.Path = std::move(path);
        FScan.Files.push_back(std::move(file));
    }

    // Windows names ignore case: two such files would land on one.
    void RefuseCaseTwins()
    {
        // The key is the ASCII-folded display path. The first file in walk order is kept as the
        // one named, each later twin gets a line, and all of them stay in Files.
        std::map<std::string, const TReleaseFile*> seen;
        for (const TReleaseFile& f : FScan.Files) {
            const auto [it, added] = seen.emplace(FoldedAscii(f.Display), &f);
            if (!added) {
                FScan.Refused.push_back(f.Display + ": same file on Windows as " + it->second->Display +
                                        " (the names differ only in case)");
            }
        }
    }

    const TNameCodec& FCodec;
    const std::vector<std::string>& FExcludes;
    TReleaseScan FScan;
};

}  // namespace

std::string Utf8Of(const fs::path& APath)
{
    // The bytes of the char8_t string are copied unchanged into a std::string.
    const std::u8string text = APath.u8string();
    return std::string(text.begin(), text.end());
}

fs::path PathFromUtf8(std::string_view AText)
{
    return fs::path(std::u8string(AText.begin(), AText.end()));
}

// The message carries errno as set by the failing open or read.
std::string ReadWholeFile(const fs::path& APath)
{
    const TFilePtr f = OpenForReading(APath);
    if (!f) {
        throw TPublishError("cannot open " + Utf8Of(APath) + ": " + std::strerror(errno));
    }
    std::string text;
    if (!platform::ReadToEnd(f.get(), text)) {
        throw TPublishError("cannot read " + Utf8Of(APath) + ": " + std::strerror(errno));
    }
    return text;
}

bool MatchesExclude(std::string_view APattern, std::string_view ARelPath, std::string_view AName)
{
    std::string pattern(APattern);
    // Normalisation works as follows: ".\build\" becomes "./build/", then "build/", then "build".
    // Having no "/", it then matches any entry named "build" at any depth.
    std::replace(pattern.begin(), pattern.end(), '\\', '/');
    // The size tests leave a bare "./" or "/" as it stands, so a pattern is never stripped to
    // nothing.
    while (pattern.size() > 2 && pattern.compare(0, 2, "./") == 0) {
        pattern.erase(0, 2);
    }
    while (pattern.size() > 1 && pattern.back() == '/') {
        pattern.pop_back();
    }
    // An empty pattern excludes nothing.
    if (pattern.empty()) {
        return false;
    }
    if (pattern.find('/') != std::string::npos) {
        if (pattern.front() == '/') {
            pattern.erase(0, 1);
        }
        return Glob(pattern, ARelPath);
    }
    return Glob(pattern, AName);
}

std::string NameProblem(std::string_view AName)
{
    // Characters are checked one by one, and the first bad one is reported. An empty name skips
    // the loop and reaches the empty check below.
    for (const char c : AName) {
        const auto u = static_cast<unsigned char>(c);
        if (c == ':') {
            return "':' cannot be in a file name (the updater refuses drive letters and streams)";
        }
        // Bytes below 0x20 include tab and newline.
        if (u < 0x20) {
            return "a control character cannot be in a file name (it would also split the list entry)";
        }
        if (std::string_view("<>\"/\\|?*").find(c) != std::string_view::npos) {
            return std::string("'") + c + "' cannot be in a Windows file name";
        }
        if (c == '%' || c == '#') {
            // The updater puts the path into the URL as it is: a server
            // would read "%" as an escape and "#" as the end of the path.
            return std::string("'") + c + "' would change the file's download URL";
        }
    }
    if (AName.empty()) {
        return "empty name";
    }
    if (AName.front() == ' ') {
        return "a name beginning with a blank loses it in the update list";
    }
    if (AName.back() == ' ' || AName.back() == '.') {
        return "Windows drops a blank or dot at the end of a name";
    }
    if (IsDeviceName(AName)) {
        return "the name of a Windows device (CON, NUL, COM1...)";
    }
    return {};
}

TReleaseScan ScanRelease(const fs::path& ARoot, const TNameCodec& ACodec, const std::vector<std::string>& AExcludes)
{
    // The scanner is a temporary, so the references it keeps live only for this call.
    return TScanner(ACodec, AExcludes).Run(ARoot);
}
