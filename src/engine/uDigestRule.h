// Which digest decides that a file is the one the list describes: its
// SHA-256 when a publisher's key is configured, else its MD5.
#pragma once
#include <string>
#include <vector>

#include "uFileRcd.h"

enum class TDigestKind { None, Md5, Sha256 };

class TDigestRule {
public:
    explicit TDigestRule(bool ASha256) : FSha256(ASha256) {}

    bool Sha256() const { return FSha256; }
    // "SHA-256" or "MD5", as the texts name it.
    const char* Name() const { return FSha256 ? "SHA-256" : "MD5"; }
    // The list's digest of AEntry.
    const std::string& Of(const TFileRcd& AEntry) const { return FSha256 ? AEntry.SHA256 : AEntry.MD5; }
    // True for a list digest of the deciding kind's form (hexadecimal digits,
    // 64 or 32 of them).
    bool WellFormed(const std::string& AListDigest) const;
    // What a download with AListDigest to meet is checked by: nothing where
    // the digest is not of the deciding kind's form.
    TDigestKind KindFor(const std::string& AListDigest) const;
    // True when ADigest, a file's, is the one the list gives AEntry; "" (no
    // file) never is.
    bool Matches(const TFileRcd& AEntry, const std::string& ADigest) const;
    // The digest of the file at APath in hexadecimal. MD5: a file that cannot
    // be read is digested as empty content; SHA-256: the error's text, which
    // matches no digest.
    std::string OfFile(const std::string& APath) const;
    // The digests of many files on AThreads threads; "" where no file exists.
    std::vector<std::string> OfFiles(const std::vector<std::string>& APaths, unsigned AThreads) const;
    // Why a download is refused: AGot arrived where the list gives AListDigest.
    std::string MismatchReason(const std::string& AGot, const std::string& AListDigest) const;

private:
    bool FSha256;
};

// True for a digest of the list's MD5 form: 32 hexadecimal digits.
bool IsWellFormedMD5(const std::string& AText);
