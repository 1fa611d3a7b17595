// Signed update lists: the publisher's keys from Update.ini, and the judging
// of a fetched list with its signature before anything of it is used.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ini.h"
#include "platform/signature.h"

// What an installation trusts. No key configured: lists are taken unsigned,
// as always.
class TListTrust {
public:
    // "PublicKey", "PublicKey2" and "MinSerial" of section "Config". A key or
    // floor that cannot be read is kept as a problem (Problems), never
    // dropped: a configured key that is unusable must not turn checks off.
    static TListTrust FromConfig(const platform::IniFile& AConfig);

    bool Configured() const { return FConfigured; }
    const std::vector<std::string>& Problems() const { return FProblems; }
    std::uint64_t MinSerial() const { return FMinSerial; }
    // True when one of the keys verifies ASignature over AData.
    bool Verifies(std::string_view AData, std::string_view ASignature) const;

private:
    bool FConfigured = false;
    std::vector<platform::EcdsaP256PublicKey> FKeys;
    std::vector<std::string> FProblems;
    std::uint64_t FMinSerial = 0;
};

struct TListDate {
    int Year, Month, Day;
};

// "Serial" of a list: decimal digits only, at most 2^64 - 1.
std::optional<std::uint64_t> ParseSerial(std::string_view AText);
// "Expires": YYYY-MM-DD, a day of the calendar.
std::optional<TListDate> ParseListDate(std::string_view AText);
// Seconds since 1970-01-01 UTC at the start of that day.
std::int64_t UtcSecondsOf(const TListDate& ADate);

enum class TListRefusal { None, NoSignature, BadSignature, NoMarket, OtherMarket, NoSerial, Rollback, Expired };

// What a list says of itself, as read from its "[System]".
struct TListClaims {
    std::string Serial;       // "" when the list has none
    std::string Expires;      // "" when the list has none
    std::string Market = {};  // the market code it was signed for; "" none
};

struct TListVerdict {
    TListRefusal Refusal = TListRefusal::None;
    std::string Reason;       // the log's text for a refusal
    std::uint64_t Serial = 0; // the list's, when it has one
};

// Judges what a list whose signature verified says of itself: its serial
// against the last accepted one (AAcceptedSerial, raised to AMinSerial) and
// its expiry against ANowUtc.
TListVerdict JudgeClaims(const TListClaims& AClaims, std::uint64_t AAcceptedSerial, std::uint64_t AMinSerial,
                         std::int64_t ANowUtc, const std::string& ALocalDate);

// Judges the market a signed list names against the one asked for
// (AMarket, compared without regard to ASCII case): a list signed for
// another market, or for none, is not this market's.
TListVerdict JudgeMarket(const TListClaims& AClaims, const std::string& AMarket);

// What a fetched list is judged against.
struct TListJudgement {
    std::string Market;                // the market code asked for
    std::uint64_t AcceptedSerial = 0;  // the floor this installation reached; MinSerial raises it
    std::int64_t NowUtc = 0;           // seconds since 1970 UTC
    std::string LocalDate;             // the machine's date, for the log
};

// Judges a fetched list: ASignature, named ASignatureName (none: it could
// not be fetched, with ASignatureCause saying why), over the exact bytes
// AList, then its market and its claims.
TListVerdict JudgeList(const TListTrust& ATrust, std::string_view AList, const std::optional<std::string>& ASignature,
                       const std::string& ASignatureName, const std::string& ASignatureCause, const TListClaims& AClaims,
                       const TListJudgement& AJudgement);

// The claims of a list file.
TListClaims ReadListClaims(const platform::IniFile& AList);

// True for 64 hexadecimal digits, either case.
bool IsWellFormedSha256(std::string_view AText);

// Whole content of a file; nullopt when it does not exist or cannot be read.
std::optional<std::string> ReadFileIfAny(const std::string& APath);

// The kept signature's name beside a list.
inline std::string SignatureNameOf(const std::string& AList) { return AList + ".sig"; }

// The reasons written to the log (and traced) when a list or file is refused.
extern const char kReasonNoSignature[];      // %s: the signature's name, %s: why
extern const char kReasonBadSignature[];     // %s: the signature's name
extern const char kReasonNoMarket[];
extern const char kReasonOtherMarket[];      // %s: the list's market, %s: the one asked for
extern const char kReasonNoSerial[];
extern const char kReasonRollback[];         // %s: the list's serial, %s: the accepted one
extern const char kReasonExpired[];          // %s: Expires, %s: the local date
extern const char kReasonNoSha256[];         // %s: the entry's path
extern const char kReasonNoBytes[];          // %s: the entry's path
extern const char kReasonSha256Mismatch[];   // %s: what arrived, %s: the list's
