// What an updater holding the publisher's key says of a signed list whose
// signature verified, by the updater's own rules (uListTrust): verify must
// never call good a list that updaters refuse.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "uFileRcd.h"
#include "uNameCodec.h"

struct TUpdaterFinding {
    std::string Text;       // for the publisher, UTF-8: what is wrong, what updaters do
    std::string UpdaterLog; // the updater's own reason, UTF-8
};

// The market whose updaters ask for the list file AList: its name without
// ".dat" (in any case); nothing when the name does not end so.
std::optional<std::string> MarketOfListFile(const std::filesystem::path& AList);

// What updaters of market AMarket (nothing: the file's name tells none)
// refuse of the list AText on the UTC day of ANowUtc: the list itself (its
// market, serial and expiry; no installation's floor is known here), then
// each entry they skip. Bytes of the list are shown as ACodec reads them.
// Empty when they take all of it.
std::vector<TUpdaterFinding> SignedListFindings(std::string_view AText, const std::optional<std::string>& AMarket,
                                                std::int64_t ANowUtc, const TNameCodec& ACodec);

// Why the list's reader refused AEntry (no record), for the entry keyed AKey.
std::string InvalidEntryText(const TListEntry& AEntry, const std::string& AKey);
