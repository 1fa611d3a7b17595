// The partial copy of one download. The bytes go to Temp\<MD5 of the
// relative path>.part (a name no staged file has: those lie below Update\)
// and are digested as they are written; the copy replaces the staged file
// only once it is whole and checked, so a staged file is always the last
// complete one. Beside it, Temp\<...>.part.tag says what the bytes are:
//   <the server's validator for them> LF <the digest the whole file must have> LF
// A transfer that breaks leaves both, and a later attempt, in this run or
// the next, may ask for the rest. The tag is written once the copy holds
// kTagAfterBytes, or when a failed copy is kept: a small file killed
// mid-transfer is fetched whole again, and the many small files of an
// update cost no tag each.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/files.h"
#include "uHttpClient.h"
#include "uWorkDirs.h"

enum class TDigestKind { None, Md5, Sha256 };

class TPartialDownload : public TDataSink {
public:
    // AExpected: the digest of AKind the whole file must have. A copy of a
    // file with nothing to check (TDigestKind::None: the list, the notes) is
    // never resumed: nothing would tell a wrong splice.
    TPartialDownload(const TWorkDirs& ADirs, const std::string& AFile, TDigestKind AKind, std::string AExpected);
    ~TPartialDownload() override;
    TPartialDownload(const TPartialDownload&) = delete;
    TPartialDownload& operator=(const TPartialDownload&) = delete;

    // The copy's file for AFile.
    static std::string PartName(const TWorkDirs& ADirs, const std::string& AFile);
    // True for the name (no directory) of a copy or of its tag.
    static bool IsPartialName(const std::string& AName);

    // Opens the copy: the bytes an earlier attempt left for the same digest
    // are kept, anything else is emptied. Throws platform::OsError (Temp\ or
    // the copy cannot be made).
    void Open();
    // Bytes kept whose rest a request may ask for; 0: ask for all.
    std::int64_t ResumeFrom() const { return FResumable ? FSize : 0; }
    // The server's validator of the kept bytes ("" none known).
    const std::string& Validator() const { return FValidator; }
    // The rest follows the kept bytes: the digest is brought up to them.
    void Append();
    // The whole file follows: the copy is emptied.
    void StartOver();
    // Records the validator of the bytes now arriving.
    void Tag(const std::string& AValidator);
    // The copy stays for a later run: its tag is written, when it has one.
    void Keep();
    // Writes and digests; a failure leaves the bytes written so far.
    void Write(const void* AData, std::size_t ASize) override;
    // Closes the copy: true when it has the expected digest (always when
    // there is none); AGot receives the digest in hexadecimal.
    bool Finish(std::string& AGot);
    // Moves the finished copy over ATarget and drops its tag. Throws
    // platform::OsError.
    void Promote(const std::string& ATarget);
    // Closes the copy and removes it with its tag.
    void Discard();

    static constexpr std::int64_t kTagAfterBytes = std::int64_t{256} << 10;

    TDigestKind Kind() const { return FKind; }
    std::int64_t Size() const { return FSize; }

private:
    void ResetDigest();
    void Digest(const void* AData, std::size_t ASize);
    std::string TagName() const { return FPart + ".tag"; }
    void WriteTag();
    void DropTag();

    const std::string FPart;
    const TDigestKind FKind;
    const std::string FExpected;
    std::string FValidator;
    bool FResumable = false;
    // A tag file may lie beside the copy.
    bool FTagOnDisk = false;
    // The validator of the bytes is known and not written yet.
    bool FTagDue = false;
    std::optional<platform::OutputFile> FFile;
    std::int64_t FSize = 0;
    // Bytes from the start that the digest has seen; -1 when not known.
    std::int64_t FDigested = 0;
    struct TDigest;
    std::unique_ptr<TDigest> FDigest;
};
