/*
 * Fixes the deciding digest at construction. Every check passes through WellFormed, so a list
 * digest of the wrong form gives kind None and never matches.
 */
#include "uDigestRule.h"

#include "platform/files.h"
#include "platform/md5.h"
#include "platform/sha256.h"
#include "platform/text.h"
#include "uDigest.h"
#include "uListTrust.h"
#include "uShare.h"

bool IsWellFormedMD5(const std::string& AText)
{
    // Example: 32 hexadecimal digits pass; 31 or 40 do not.
    return AText.size() == 32 && platform::IsHexText(AText);
}

bool TDigestRule::WellFormed(const std::string& AListDigest) const
{
    return FSha256 ? IsWellFormedSha256(AListDigest) : IsWellFormedMD5(AListDigest);
}

TDigestKind TDigestRule::KindFor(const std::string& AListDigest) const
{
    if (!WellFormed(AListDigest)) {
        return TDigestKind::None;
    }
    return FSha256 ? TDigestKind::Sha256 : TDigestKind::Md5;
}

bool TDigestRule::Matches(const TFileRcd& AEntry, const std::string& ADigest) const
{
    // An empty file digest fails first; the list digest must also be well-formed before the two
    // are compared.
    return !ADigest.empty() && WellFormed(Of(AEntry)) && platform::SameTextAscii(ADigest, Of(AEntry));
}

std::string TDigestRule::OfFile(const std::string& APath) const
{
    if (!FSha256) {
        return platform::Md5OfFile(APath);
    }
    // The read error is caught so that callers get a string, not an exception. The MD5 path leaves
    // unreadable files to Md5OfFile.
    try {
        return platform::HexOf(platform::Sha256OfFile(APath));
    } catch (const platform::OsError& e) {
        return e.what();
    }
}

std::vector<std::string> TDigestRule::OfFiles(const std::vector<std::string>& APaths, unsigned AThreads) const
{
    // The same choice of digest as OfFile, spread over threads.
    return FSha256 ? DigestFilesSha256(APaths, AThreads) : DigestFiles(APaths, AThreads);
}

std::string TDigestRule::MismatchReason(const std::string& AGot, const std::string& AListDigest) const
{
    return Format("文件校验失败,%s为%s,升级列表为%s", Name(), AGot.c_str(), AListDigest.c_str());
}
