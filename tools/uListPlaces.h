// Where the publisher's tool puts a list: its name, the updater's, and the
// places of the list and the upload folder beside the release.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// The name the updater asks for: the market code, upper-cased as the
// updater does with its command line, + ".dat".
std::string ListFileName(const std::string& AMarketCode);
// That name in the parent of the release folder.
std::filesystem::path DefaultListPath(const std::filesystem::path& ARelease, const std::string& AMarketCode);
// Why a market code cannot name a list (it becomes a file name and part of a
// URL), or empty.
std::string MarketCodeProblem(std::string_view AMarketCode);

// Where the list and the upload folder go, resolved: neither may lie inside
// the release (the next run would publish them), nor the release inside the
// upload folder.
struct TPlaces {
    std::filesystem::path Named;   // the list as given, or DefaultListPath
    std::filesystem::path Output;  // the list, absolute
    std::filesystem::path Upload;  // absolute, empty when none
};

// The places of a list for the release ARelease (AOutput, AUpload: as given,
// empty when not). Throws TPublishError when the release is no folder or a
// place is refused; warns when the list's name is not the one the updater
// asks for.
TPlaces ResolvePlaces(const std::filesystem::path& ARelease, const std::filesystem::path& AOutput,
                      const std::filesystem::path& AUpload, const std::string& AMarketCode,
                      std::vector<std::string>& AWarnings);
