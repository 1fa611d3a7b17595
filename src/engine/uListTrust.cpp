/*
 * Builds an installation's trust (publisher keys and a serial floor) from the update
 * configuration, and judges a fetched list against it in a fixed order. JudgeList is the entry
 * point. It requires a signature and checks it against the keys, then hands the list's own market
 * to JudgeMarket and its serial and expiry to JudgeClaims, stopping at the first refusal. Each
 * refusal comes back as a TListVerdict with its kind and a log text built from the reason formats
 * here. The date and serial parsers reject anything not strictly in their form.
 */
#include "uListTrust.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "platform/files.h"
#include "platform/text.h"
#include "uShare.h"

const char kReasonNoSignature[] = "升级列表没有签名文件[%s],无法确认其来源:%s";
const char kReasonBadSignature[] = "升级列表签名[%s]校验失败,不是发布者签署的列表";
const char kReasonNoMarket[] = "升级列表没有市场代码(Market),无法确认是本市场的列表";
const char kReasonOtherMarket[] = "升级列表属于市场代码%s,不是本次升级的市场代码%s";
const char kReasonNoSerial[] = "升级列表没有序号(Serial),无法防止回退";
const char kReasonRollback[] = "升级列表序号%s低于已接受的序号%s,拒绝回退到旧列表";
const char kReasonExpired[] = "升级列表已过期,有效期至%s(UTC),本机日期为%s";
const char kReasonNoSha256[] = "文件[%s]没有SHA-256校验值";
const char kReasonNoBytes[] = "文件[%s]没有字节数";
const char kReasonSha256Mismatch[] = "文件校验失败,SHA-256为%s,升级列表为%s";

namespace {

// File-local: only FromConfig uses these, to record an unusable key or floor in Problems.
const char kReasonBadKey[] = "升级配置[%s]的公钥无效:%s";
const char kReasonBadMinSerial[] = "升级配置的MinSerial[%s]无效,任何升级列表都将被拒绝";

}  // namespace

TListTrust TListTrust::FromConfig(const platform::IniFile& AConfig)
{
    TListTrust trust;
    for (const char* name : {"PublicKey", "PublicKey2"}) {
        const std::string text = TrimControl(AConfig.ReadString("Config", name, ""));
        if (text.empty()) {
            continue;
        }
        // This is set before parsing, so a key that fails to load still marks the trust
        // configured. With no usable key, FKeys stays empty and Verifies refuses every signature.
        trust.FConfigured = true;
        try {
            trust.FKeys.push_back(platform::EcdsaP256PublicKey::FromBase64(text));
        } catch (const std::exception& e) {
            trust.FProblems.push_back(Format(kReasonBadKey, name, e.what()));
        }
    }
    const std::string floor = TrimControl(AConfig.ReadString("Config", "MinSerial", ""));
    if (!floor.empty()) {
        if (const auto value = ParseSerial(floor)) {
            trust.FMinSerial = *value;
        } else {
            // A floor that cannot be read is taken as the highest: refusing
            // every list is safer than accepting an old one.
            trust.FMinSerial = std::numeric_limits<std::uint64_t>::max();
            trust.FProblems.push_back(Format(kReasonBadMinSerial, floor.c_str()));
        }
    }
    return trust;
}

bool TListTrust::Verifies(std::string_view AData, std::string_view ASignature) const
{
    // any_of stops at the first key that answers Good, so either configured key may have signed.
    // With no keys the result is false.
    return std::any_of(FKeys.begin(), FKeys.end(), [&](const platform::EcdsaP256PublicKey& key) {
        return key.Verify(AData.data(), AData.size(), ASignature.data(), ASignature.size()) ==
               platform::SignatureCheck::Good;
    });
}

std::optional<std::uint64_t> ParseSerial(std::string_view AText)
{
    if (AText.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : AText) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // The check comes before the multiply, so value * 10 + digit never wraps.
        // "18446744073709551615" passes, because 1844674407370955161 is not above (max - 5) / 10.
        // "18446744073709551616" is rejected. Leading zeros are accepted; signs and spaces are
        // not.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

std::optional<TListDate> ParseListDate(std::string_view AText)
{
    if (AText.size() != 10 || AText[4] != '-' || AText[7] != '-') {
        return std::nullopt;
    }
    // Returns -1 on a non-digit, which the range checks below then reject, since every field must
    // be at least 1.
    auto number = [&](std::size_t AFrom, std::size_t ACount) -> int {
        int value = 0;
        for (std::size_t i = AFrom; i < AFrom + ACount; ++i) {
            if (AText[i] < '0' || AText[i] > '9') {
                return -1;
            }
            value = value * 10 + (AText[i] - '0');
        }
        return value;
    };
    const TListDate date{number(0, 4), number(5, 2), number(8, 2)};
    if (date.Year < 1970 || date.Month < 1 || date.Month > 12 || date.Day < 1) {
        return std::nullopt;
    }
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Years divisible by 100 are leap only when also divisible by 400, so February 29 passes only
    // in a leap year.
    const bool leap = (date.Year % 4 == 0 && date.Year % 100 != 0) || date.Year % 400 == 0;
    const int days = kDays[date.Month - 1] + (date.Month == 2 && leap ? 1 : 0);
    if (date.Day > days) {
        return std::nullopt;
    }
    return date;
}

std::int64_t UtcSecondsOf(const TListDate& ADate)
{
    // Days from the civil date (proleptic Gregorian), March-based years.
    const int y = ADate.Year - (ADate.Month <= 2 ? 1 : 0);
    const int era = y / 400;
    const int yoe = y - era * 400;
    const int mp = (ADate.Month + 9) % 12;
    const int doy = (153 * mp + 2) / 5 + ADate.Day - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the day count of 1970-01-01 in this March-based count, so that day comes out as 0.
    // For it, y = 1969, era = 4, yoe = 369, mp = 10, doy = 306 and doe = 135080, and 4 * 146097 +
    // 135080 - 719468 = 0.
    const std::int64_t days = static_cast<std::int64_t>(era) * 146097 + doe - 719468;
    return days * 86400;
}

TListVerdict JudgeMarket(const TListClaims& AClaims, const std::string& AMarket)
{
    TListVerdict verdict;
    // An empty market is refused rather than matching any market.
    if (AClaims.Market.empty()) {
        verdict.Refusal = TListRefusal::NoMarket;
        verdict.Reason = kReasonNoMarket;
    } else if (!platform::SameTextAscii(AClaims.Market, AMarket)) {
        verdict.Refusal = TListRefusal::OtherMarket;
        verdict.Reason = Format(kReasonOtherMarket, AClaims.Market.c_str(), AMarket.c_str());
    }
    // When both checks pass, the verdict is None with an empty reason and Serial 0.
    return verdict;
}

TListVerdict JudgeList(const TListTrust& ATrust, std::string_view AList, const std::optional<std::string>& ASignature,
                       const std::string& ASignatureName, const std::string& ASignatureCause, const TListClaims& AClaims,
                       const TListJudgement& AJudgement)
{
    TListVerdict verdict;
    auto refuse = [&](TListRefusal ARefusal, std::string AReason) {
        verdict.Refusal = ARefusal;
        verdict.Reason = std::move(AReason);
        return verdict;
    };
    // Market and claims are read only after the signature over the exact bytes of AList has
    // verified. With no usable keys, every list stops at BadSignature.
    if (!ASignature) {
        return refuse(TListRefusal::NoSignature, Format(kReasonNoSignature, ASignatureName.c_str(), ASignatureCause.c_str()));
    }
    if (!ATrust.Verifies(AList, *ASignature)) {
        return refuse(TListRefusal::BadSignature, Format(kReasonBadSignature, ASignatureName.c_str()));
    }
    if (TListVerdict market = JudgeMarket(AClaims, AJudgement.Market); market.Refusal != TListRefusal::None) {
        return market;
    }
    return JudgeClaims(AClaims, AJudgement.AcceptedSerial, ATrust.MinSerial(), AJudgement.NowUtc, AJudgement.LocalDate);
}

TListVerdict JudgeClaims(const TListClaims& AClaims, std::uint64_t AAcceptedSerial, std::uint64_t AMinSerial,
                         std::int64_t ANowUtc, const std::string& ALocalDate)
{
    TListVerdict verdict;
    auto refuse = [&](TListRefusal ARefusal, std::string AReason) {
        verdict.Refusal = ARefusal;
        verdict.Reason = std::move(AReason);
        return verdict;
    };
    // An empty or non-numeric Serial is refused, not taken as 0, so omitting it cannot get a list
    // past the rollback check.
    const std::optional<std::uint64_t> serial = ParseSerial(AClaims.Serial);
    if (!serial) {
        return refuse(TListRefusal::NoSerial, kReasonNoSerial);
    }
    // Set before the rollback check, so a refused verdict still carries the list's serial.
    verdict.Serial = *serial;
    // For example, accepted 41 and MinSerial 50 give a floor of 50: serial 45 is a rollback, and
    // 50 passes.
    const std::uint64_t floor = std::max(AAcceptedSerial, AMinSerial);
    if (*serial < floor) {
        return refuse(TListRefusal::Rollback,
                      Format(kReasonRollback, std::to_string(*serial).c_str(), std::to_string(floor).c_str()));
    }
    // A list without Expires never expires; one whose Expires cannot be parsed counts as expired.
    if (!AClaims.Expires.empty()) {
        const std::optional<TListDate> date = ParseListDate(AClaims.Expires);
        // Valid through the whole day: stale from the next day's start on.
        if (!date || ANowUtc >= UtcSecondsOf(*date) + 86400) {
            return refuse(TListRefusal::Expired, Format(kReasonExpired, AClaims.Expires.c_str(), ALocalDate.c_str()));
        }
    }
    return verdict;
}

TListClaims ReadListClaims(const platform::IniFile& AList)
{
    // The brace order follows TListClaims (Serial, Expires, Market), each read from section System
    // and trimmed.
    return {TrimControl(AList.ReadString("System", "Serial", "")), TrimControl(AList.ReadString("System", "Expires", "")),
            TrimControl(AList.ReadString("System", "Market", ""))};
}

bool IsWellFormedSha256(std::string_view AText)
{
    return AText.size() == 64 && platform::IsHexText(AText);
}

std::optional<std::string> ReadFileIfAny(const std::string& APath)
{
    std::string data;
    // A missing file and a failed read both give nullopt.
    if (!platform::ReadWholeFile(APath, data)) {
        return std::nullopt;
    }
    return data;
}
