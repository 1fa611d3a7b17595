/*
 * Decides where a publish run puts its list and how the list is named. A market code is checked
 * for a usable file name, and the default list name is the upper-cased code plus ".dat" in the
 * release folder's parent. ResolvePlaces resolves the release, list and upload paths. It refuses a
 * list inside the release folder, and an upload folder inside the release folder or containing it.
 * It warns when the list's file name is not the one updaters ask for.
 */
#include "uListPlaces.h"

#include <system_error>

#include "platform/text.h"
#include "uPublishError.h"
#include "uReleaseScan.h"
#include "uToolPlatform.h"

namespace fs = std::filesystem;

namespace {

// Tests whether AFolder's non-empty elements are the leading elements of APath, compared by
// SameNameElement. "/a/b/c" is inside "/a/b/", "/a/bc" is not inside "/a/b", and a folder counts
// as inside itself.
bool IsInside(const fs::path& APath, const fs::path& AFolder)
{
    auto p = APath.begin();
    for (const fs::path& element : AFolder) {
        if (element.empty()) {
            continue;  // the empty last element of a path ending in a separator
        }
        if (p == APath.end() || !SameNameElement(*p, element)) {
            return false;
        }
        ++p;
    }
    return true;
}

}  // namespace

// Returns an empty string when the code is usable, otherwise the first rule broken. "my.app"
// passes, ".x" fails on its leading dot, and "a b" fails on the space.
std::string MarketCodeProblem(std::string_view AMarketCode)
{
    if (AMarketCode.empty()) {
        return "the market code is empty";
    }
    if (AMarketCode.size() > 64) {
        return "the market code is longer than 64 characters";
    }
    if (AMarketCode.front() == '.') {
        return "the market code begins with '.'";
    }
    for (const char c : AMarketCode) {
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '_' || c == '.')) {
            return "the market code may hold only letters, digits, '-', '_' and '.' (it names the list"
                   " file and is part of its URL)";
        }
    }
    return {};
}

fs::path DefaultListPath(const fs::path& ARelease, const std::string& AMarketCode)
{
    std::error_code ec;
    // weakly_canonical also resolves a path whose trailing part does not exist yet.
    fs::path release = fs::weakly_canonical(fs::absolute(ARelease), ec);
    if (ec) {
        throw TPublishError("cannot resolve " + Utf8Of(ARelease) + ": " + ec.message());
    }
    // A trailing separator leaves an empty file name; dropping it makes parent_path the folder
    // above the release. "/srv/rel/" with code "app" gives "/srv/APP.dat".
    if (release.filename().empty()) {
        release = release.parent_path();
    }
    // A root such as "/" has no relative part and its parent is itself, so there is no folder
    // above it for the default.
    if (!release.has_relative_path()) {
        throw TPublishError("the release folder is a root folder: give the list's place with --output");
    }
    return release.parent_path() / PathFromUtf8(ListFileName(AMarketCode));
}

std::string ListFileName(const std::string& AMarketCode)
{
    // The updater upper-cases the market code of its command line before it
    // asks for the list; a case-sensitive server must have that name.
    return platform::UpperAscii(AMarketCode) + ".dat";
}

TPlaces ResolvePlaces(const fs::path& ARelease, const fs::path& AOutput, const fs::path& AUpload,
                      const std::string& AMarketCode, std::vector<std::string>& AWarnings)
{
    std::error_code ec;
    if (!fs::is_directory(ARelease, ec)) {
        throw TPublishError(fs::exists(ARelease, ec)
                                ? Utf8Of(ARelease) + " is not a folder"
                                : "release folder " + Utf8Of(ARelease) + " does not exist");
    }
    TPlaces places;
    places.Named = AOutput.empty() ? DefaultListPath(ARelease, AMarketCode) : AOutput;
    // Both paths are resolved before IsInside, so symlinks or ".." cannot hide that one lies in
    // the other.
    const fs::path release = fs::canonical(ARelease, ec);
    if (ec) {
        throw TPublishError("cannot resolve " + Utf8Of(ARelease) + ": " + ec.message());
    }
    places.Output = fs::weakly_canonical(fs::absolute(places.Named), ec);
    if (ec) {
        throw TPublishError("cannot resolve " + Utf8Of(places.Named) + ": " + ec.message());
    }
    if (IsInside(places.Output, release)) {
        throw TPublishError("the list " + Utf8Of(places.Named) +
                            " would lie inside the release folder; write it elsewhere (the default is the"
                            " release folder's parent)");
    }
    if (!AUpload.empty()) {
        places.Upload = fs::weakly_canonical(fs::absolute(AUpload), ec);
        // Both directions are refused: the upload folder inside the release, and the release
        // inside the upload folder.
        if (ec || IsInside(places.Upload, release) || IsInside(release, places.Upload)) {
            throw TPublishError("the upload folder " + Utf8Of(AUpload) +
                                " must be neither inside the release folder nor around it");
        }
    }
    if (fs::is_directory(places.Output, ec)) {
        throw TPublishError(Utf8Of(places.Named) + " is a folder; --output takes the list's file name");
    }
    // The code "app" expects "APP.dat", so an output named "app.dat" draws the warning.
    if (Utf8Of(places.Output.filename()) != ListFileName(AMarketCode)) {
        AWarnings.push_back("the updater asks for " + ListFileName(AMarketCode) + "; publish " +
                                   Utf8Of(places.Output.filename()) + " under that name");
    }
    return places;
}
