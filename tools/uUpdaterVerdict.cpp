/*
 * Judges a signed list by the updaters' own rules and turns each refusal into a finding: wording
 * for the publisher, paired with the reason the updater would log. SignedListFindings parses the
 * text once. It checks the market the file's name implies against the list's Market= claim, then
 * judges serial and expiry through JudgeClaims, then passes each [DownFiles] entry to
 * EntryFinding. Findings therefore come in that order: market, claims, entries. MarketText,
 * ClaimsText and InvalidEntryText only word a refusal whose kind was already decided.
 */
#include "uUpdaterVerdict.h"

#include <cstdio>

#include "platform/ini.h"
#include "platform/text.h"
#include "uListTrust.h"
#include "uReleaseScan.h"
#include "uShare.h"

namespace {

// sizeof counts the terminating zero, so callers subtract one to get the suffix length of 4.
constexpr char kListSuffix[] = ".dat";

// The UTC day of ASeconds (not before 1970) as the list's dates are written.
// <chrono>'s calendar is out of reach: its headers hold a character that
// GB2312 lacks.
std::string UtcDateOf(std::int64_t ASeconds)
{
    // Civil date from days since 1970-01-01 (proleptic Gregorian, years
    // from March), the inverse of UtcSecondsOf.
    const std::int64_t z = ASeconds / 86400 + 719468;
    // The day count is shifted to start at 0000-03-01, then split into 400-year eras of 146097
    // days. Trace for ASeconds 0: z is 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, day 1,
    // month 1, year 369 + 1600 + 1 = 1970, giving 1970-01-01.
    const std::int64_t era = z / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // mp counts months from March (0) to February (11); five months from March hold 153 days,
    // hence 153 and 5.
    const std::int64_t mp = (5 * doy + 2) / 153;
    const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    // Maps the March-based index back to 1 to 12: mp 10 is January and 11 is February.
    const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // January and February close the March-based year, so they belong to the next civil year.
    const int year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", year, month, day);
    return text;
}

// Called only when JudgeMarket refused. NoMarket gets its own text; every other refusal is worded
// as a Market= that differs from the file's name.
std::string MarketText(const TListVerdict& AVerdict, const TListClaims& AClaims, const std::string& AMarket,
                       const TNameCodec& ACodec)
{
    if (AVerdict.Refusal == TListRefusal::NoMarket) {
        return "no Market= in [System]: updaters refuse a signed list that does not name its market"
               " (make --sign writes it)";
    }
    return "the list is signed for market " + Printable(AClaims.Market, ACodec) + " (Market=), but its file is " +
           AMarket + kListSuffix + ": updaters of market " + AMarket + " refuse a list of another market";
}

std::string ClaimsText(const TListVerdict& AVerdict, const TListClaims& AClaims, const std::string& AToday,
                       const TNameCodec& ACodec)
{
    // Each case that has its own text is split further. NoSerial separates a missing serial from
    // an unreadable one, and Expired separates an unreadable date from a date in the past.
    switch (AVerdict.Refusal) {
    case TListRefusal::NoSerial:
        return AClaims.Serial.empty()
                   ? "no Serial= in [System]: updaters refuse a signed list without one"
                   : "Serial=" + Printable(AClaims.Serial, ACodec) +
                         " is not a decimal number below 2^64: updaters refuse the list";
    case TListRefusal::Expired:
        if (!ParseListDate(AClaims.Expires)) {
            return "Expires=" + Printable(AClaims.Expires, ACodec) +
                   " is not a date YYYY-MM-DD: updaters take the list as expired";
        }
        return "the list expired after " + AClaims.Expires + " (UTC; today is " + AToday +
               "): updaters refuse it; make and sign a new one";
    default:
        return "updaters refuse the list";
    }
}

// What updaters holding a key do with the entry keyed AKey: nothing when
// they take it. Their rule: a record, a SHA-256, a byte count that reads.
std::optional<TUpdaterFinding> EntryFinding(const TListEntry& AEntry, const std::string& AKey,
                                            const TNameCodec& ACodec)
{
    std::string text;
    std::string reason;
    // Entries without a record, or with an unreadable byte count, take the reader's own wording
    // and reason. Entries with a record are tested for a SHA-256 first, then for a byte count. A
    // negative Bytes counts as no byte count.
    if (!AEntry.Rcd || AEntry.Problem == TEntryProblem::BadBytes) {
        text = InvalidEntryText(AEntry, AKey);
        reason = AEntry.Reason;
    } else if (const std::string entry = "entry " + AKey + " (" + Printable(AEntry.Rcd->Path, ACodec) + ")";
               !IsWellFormedSha256(AEntry.Rcd->SHA256)) {
        text = entry + " has no SHA-256 of 64 hexadecimal digits (sixth field)";
        reason = Format(kReasonNoSha256, AEntry.Rcd->Path.c_str());
    } else if (AEntry.Rcd->Bytes < 0) {
        text = entry + " has no byte count (seventh field)";
        reason = Format(kReasonNoBytes, AEntry.Rcd->Path.c_str());
    } else {
        return std::nullopt;
    }
    // Every entry finding ends the same way, because updaters drop only that file and keep the
    // rest of the list.
    return TUpdaterFinding{text + ": updaters skip the file", Printable(reason, ACodec)};
}

}  // namespace

// The suffix is matched ASCII case-insensitively, so "Retail.DAT" yields "Retail". A bare ".dat"
// yields nothing, because the name must be longer than the suffix.
std::optional<std::string> MarketOfListFile(const std::filesystem::path& AList)
{
    const std::string name = Utf8Of(AList.filename());
    const std::size_t suffix = sizeof kListSuffix - 1;
    if (name.size() <= suffix ||
        !platform::SameTextAscii(std::string_view(name).substr(name.size() - suffix), kListSuffix)) {
        return std::nullopt;
    }
    return name.substr(0, name.size() - suffix);
}

std::vector<TUpdaterFinding> SignedListFindings(std::string_view AText, const std::optional<std::string>& AMarket,
                                                std::int64_t ANowUtc, const TNameCodec& ACodec)
{
    const platform::IniFile list = platform::IniFile::FromText(std::string(AText));
    const TListClaims claims = ReadListClaims(list);
    std::vector<TUpdaterFinding> findings;
    // Without a market the finding carries an empty updater log, and no market check runs.
    if (!AMarket) {
        findings.push_back({"the file is not named MARKET" + std::string(kListSuffix) +
                                ", as updaters ask for their market's list: its market cannot be checked",
                            ""});
    } else if (const TListVerdict market = JudgeMarket(claims, *AMarket); market.Refusal != TListRefusal::None) {
        findings.push_back({MarketText(market, claims, *AMarket, ACodec), Printable(market.Reason, ACodec)});
    }
    const std::string today = UtcDateOf(ANowUtc);
    TListVerdict verdict = JudgeClaims(claims, 0, 0, ANowUtc, today);
    // When the serial is refused, the claims are judged again with serial "0" so an expired list
    // also gets its expiry reported. A list with no Serial= that has expired yields two findings,
    // NoSerial and then Expired.
    if (verdict.Refusal == TListRefusal::NoSerial) {
        // The updater stops at the missing serial; the publisher learns of
        // the expiry too.
        findings.push_back({ClaimsText(verdict, claims, today, ACodec), Printable(verdict.Reason, ACodec)});
        const TListClaims rest{"0", claims.Expires, claims.Market};
        verdict = JudgeClaims(rest, 0, 0, ANowUtc, today);
    }
    if (verdict.Refusal != TListRefusal::None) {
        // ClaimsText receives the original claims, not rest, so texts quote what the list actually
        // holds.
        findings.push_back({ClaimsText(verdict, claims, today, ACodec), Printable(verdict.Reason, ACodec)});
    }
    const std::vector<TListEntry> entries = ReadDownFiles(list);
    const std::vector<std::string> keys = list.ReadSection("DownFiles");
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // Keys are paired with entries by position. An entry beyond the section's keys is named by
        // its 1-based index, so a third entry with no key shows as "3".
        const std::string key = i < keys.size() ? Printable(keys[i], ACodec) : std::to_string(i + 1);
        if (std::optional<TUpdaterFinding> finding = EntryFinding(entries[i], key, ACodec)) {
            findings.push_back(std::move(*finding));
        }
    }
    return findings;
}

// Kinds without their own text fall through, None included, and are worded as a path that leaves
// the program folder.
std::string InvalidEntryText(const TListEntry& AEntry, const std::string& AKey)
{
    switch (AEntry.Problem) {
    case TEntryProblem::TooFewFields:
        return "entry " + AKey + ": fewer than five fields (" + AEntry.Reason + ")";
    case TEntryProblem::UnsafeName:
        return "entry " + AKey +
               ": its path names no file Windows keeps as written (a device such as CON, a character Windows"
               " refuses, a dot or blank at the end of a name, or a name over 255 characters)";
    case TEntryProblem::PathTooLong:
        return "entry " + AKey + ": its path is too long for the program folder";
    case TEntryProblem::ReservedPath:
        return "entry " + AKey + ": its path lies in Temp\\, the updater's own working folder";
    case TEntryProblem::BadBytes:
        return "entry " + AKey + ": its byte count (seventh field) is not a decimal number";
    case TEntryProblem::NoSha256:
    case TEntryProblem::NoBytes:
    case TEntryProblem::BadMd5:
    case TEntryProblem::UnsafePath:
    case TEntryProblem::None:
        break;
    }
    return "entry " + AKey + ": its path leaves the program folder";
}
