// What signing adds to an update list: the serial and expiry date in its
// "[System]", the notes listed with their digest, and the signature.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "uFileRcd.h"

// Warns about an expiry date less than this many days away.
constexpr int kExpiryWarningDays = 30;

struct TSignedSystem {
    // "Market", "Serial", and "Expires" when given
    std::vector<std::pair<std::string, std::string>> Keys;
    std::uint64_t Serial = 0;
};

// The keys of a signed list's "[System]". The market is AMarketCode as the
// updater asks for it (upper-cased): updaters holding the key take the list
// for that market alone. The serial is ASerial when given, else the replaced
// list's (AOutput's) + 1 or ANowUtc, whichever is higher. AExpires
// (YYYY-MM-DD, UTC; empty: none) is refused when it is no date or has
// passed, and warned about when it is near or not given.
TSignedSystem SignedSystemKeys(const std::string& AMarketCode, const std::optional<std::uint64_t>& ASerial,
                               const std::string& AExpires, std::int64_t ANowUtc,
                               const std::filesystem::path& AOutput, std::vector<std::string>& AWarnings);

// The notes' bytes; refused beyond what the updater takes (kMaxListBytes).
std::string ReadNotes(const std::filesystem::path& ANotes);

// The record of the notes: the updater fetches them beside the list and
// shows them only when the signed list names them with this digest. Refused
// when the release lists notes of its own (ARecords).
TFileRcd NotesRecord(const std::string& ANotesText, const std::vector<TFileRcd>& ARecords);

// The DER signature of AText with the key file; throws TPublishError where
// keys are not used (the Windows tool) or the key is unfit.
std::string SignList(const std::filesystem::path& AKey, const std::optional<std::string>& APassphrase,
                     const std::string& AText);
