/*
 * Supplies what a signed list adds: the [System] keys, the notes record and the DER signature.
 * When no serial is given, the serial is read from the list already at the output path, so
 * re-signing moves forward. NotesRecord needs the finished file records so it can refuse a release
 * that carries its own notes.
 */
#include "uListSigning.h"

#include <algorithm>
#include <system_error>

#include "platform/ini.h"
#include "platform/md5.h"
#include "platform/sha256.h"
#include "platform/text.h"
#include "uKeyFile.h"
#include "uListRecords.h"
#include "uListTrust.h"
#include "uPublishError.h"
#include "uReleaseScan.h"
#include "uToolPlatform.h"

namespace fs = std::filesystem;

namespace {

// The serial of the list being replaced, when it has one.
std::uint64_t ReplacedSerial(const fs::path& AOutput)
{
    // The error_code overload means a missing or unreadable path yields serial 0 instead of
    // throwing.
    std::error_code ec;
    if (!fs::is_regular_file(AOutput, ec)) {
        return 0;
    }
    const platform::IniFile list = platform::IniFile::FromText(ReadWholeFile(AOutput));
    // A list with no serial, or one that does not parse, counts as 0.
    return ParseSerial(ReadListClaims(list).Serial).value_or(0);
}

}  // namespace

TSignedSystem SignedSystemKeys(const std::string& AMarketCode, const std::optional<std::uint64_t>& ASerial,
                               const std::string& AExpires, std::int64_t ANowUtc, const fs::path& AOutput,
                               std::vector<std::string>& AWarnings)
{
    TSignedSystem out;
    out.Keys.emplace_back("Market", platform::UpperAscii(AMarketCode));
    if (ASerial) {
        out.Serial = *ASerial;
    } else {
        const std::uint64_t replaced = ReplacedSerial(AOutput);
        // The higher of the old serial + 1 and the clock, with a negative clock taken as 0.
        // Example: old 1700000005 and now 1700000000 give 1700000006; old 10 gives 1700000000; no
        // old list and a clock at or below 0 give 1.
        out.Serial = std::max(replaced + 1, static_cast<std::uint64_t>(std::max<std::int64_t>(ANowUtc, 0)));
    }
    out.Keys.emplace_back("Serial", std::to_string(out.Serial));
    if (AExpires.empty()) {
        // Only a warning: an expiry by default would stop every installation
        // whose publisher forgets to re-sign.
        AWarnings.push_back("no --expires: a signed list without an expiry date stays valid for ever, and anyone"
                            " who keeps a copy can serve it to updaters that have not seen a newer serial; give"
                            " --expires YYYY-MM-DD and re-sign before that day");
    } else {
        const std::optional<TListDate> date = ParseListDate(AExpires);
        if (!date) {
            throw TPublishError("--expires takes a date as YYYY-MM-DD, not '" + AExpires + "'");
        }
        // The list stays valid through the whole named UTC day: end is one day after UtcSecondsOf
        // the date.
        const std::int64_t end = UtcSecondsOf(*date) + 86400;
        if (end <= ANowUtc) {
            throw TPublishError("--expires " + AExpires + " has passed: every updater would refuse the list");
        }
        // Warns when fewer than kExpiryWarningDays × 86400 seconds remain; with 30 days that is
        // 2592000, so 2000000 seconds left warns.
        if (end - ANowUtc < static_cast<std::int64_t>(kExpiryWarningDays) * 86400) {
            AWarnings.push_back("the list expires on " + AExpires + " (UTC), in less than " +
                                std::to_string(kExpiryWarningDays) +
                                " days: publish a new one before then, or updaters refuse it");
        }
        out.Keys.emplace_back("Expires", AExpires);
    }
    return out;
}

std::string ReadNotes(const fs::path& ANotes)
{
    std::string text = ReadWholeFile(ANotes);
    // Compared as signed, since kMaxListBytes is signed.
    if (static_cast<std::int64_t>(text.size()) > kMaxListBytes) {
        throw TPublishError(Utf8Of(ANotes) + ": notes of " + std::to_string(text.size()) +
                            " bytes; the updater takes at most " + std::to_string(kMaxListBytes));
    }
    return text;
}

TFileRcd NotesRecord(const std::string& ANotesText, const std::vector<TFileRcd>& ARecords)
{
    for (const TFileRcd& rcd : ARecords) {
        // Any record whose path matches kNotesName, ignoring ASCII case, refuses the notes, so the
        // list never names them twice.
        if (platform::SameTextAscii(rcd.Path, kNotesName)) {
            throw TPublishError(std::string("the release folder holds ") + kNotesName +
                                " itself; leave it out (--exclude) or drop --notes");
        }
    }
    const platform::Sha256Digest sha = platform::Sha256Of(ANotesText);
    platform::Md5 md5;
    md5.Update(ANotesText.data(), ANotesText.size());
    // The notes have no version. Name and path are both kNotesName, so they are listed at the
    // list's root with both digests of the exact bytes read.
    TFileRcd rcd{kNotesName, kNotesName, SizeText(ANotesText.size()), "", md5.FinishHex(), platform::HexOf(sha)};
    rcd.Bytes = static_cast<std::int64_t>(ANotesText.size());
    return rcd;
}

std::string SignList(const fs::path& AKey, const std::optional<std::string>& APassphrase, const std::string& AText)
{
    // This fails first where signing is not available, before the key file is touched.
    RequireSigningKeys("make --sign");
    const std::vector<std::uint8_t> der = SignWithKeyFile(AKey, APassphrase, AText);
    // The DER bytes are kept unchanged in a string, which may hold zero bytes.
    return std::string(der.begin(), der.end());
}
