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
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/files.h"
#include "uDigestRule.h"
#include "uHttpClient.h"
#include "uWorkDirs.h"

// A response that cannot continue the copy as asked: the copy starts over.
class ERangeRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TPartialDownload : public TDataSink {
public:
    // What the copy holds and what the response now arriving does to it.
    // Changed in one place (SetState).
    enum class TState {
        Closed,     // not open, or finished: nothing is written
        Fresh,      // open; what it holds is no known start of the file
        Kept,       // open; holds a start of the file whose rest may be asked for
        Appending,  // a response continues the kept bytes
        Whole,      // a response brings the whole file from its first byte
    };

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
    std::int64_t ResumeFrom() const;
    // The server's validator of the kept bytes ("" none known).
    const std::string& Validator() const { return FValidator; }
    // The start of the next request: ResumeFrom, unless that leaves nothing
    // below AMaxBytes (-1: no limit) to ask for; 0 empties the copy.
    std::int64_t RequestFrom(std::int64_t AMaxBytes);
    // The response to the last request: a 206 from the byte asked for
    // continues the kept bytes; the whole file (a 200, or a 206 from byte 0
    // to a request from 0) starts the copy over; anything else empties it and
    // is refused with ERangeRefused.
    void Begin(int AStatus, const TIdHTTPResponse& AResponse) override;
    // Told when a response continues kept bytes, with the byte it starts at.
    std::function<void(std::int64_t AFrom)> OnResume;
    // What the copy holds is no start of the file: it is emptied.
    void StartOver();
    // The copy stays for a later run: its tag is written, when it has one.
    void Keep();
    // Writes and digests; a failure leaves the bytes written so far.
    void Write(const void* AData, std::size_t ASize) override;
    // Closes the copy: true when it has the expected digest (always when
    // there is none); AGot receives the digest in hexadecimal. Throws
    // platform::OsError when the copy cannot be read back. AKeepOpen: the
    // file stays open for Promote or Discard (unless it had to be read back),
    // so that Promote moves it without the system opening it again.
    bool Finish(std::string& AGot, bool AKeepOpen = false);
    // Moves the finished copy over ATarget, closes it and drops its tag.
    // Throws platform::OsError.
    void Promote(const std::string& ATarget);
    // Closes the copy and removes it with its tag.
    void Discard();

    static constexpr std::int64_t kTagAfterBytes = std::int64_t{256} << 10;

    TDigestKind Kind() const { return FKind; }
    TState State() const { return FState; }
    std::int64_t Size() const { return FSize; }

private:
    void SetState(TState AState) { FState = AState; }
    // Opens the copy's file, making Temp\ again when it has gone.
    void OpenFile(platform::OutputFile::Mode AMode);
    // The rest follows the kept bytes: the digest is brought up to them.
    void Append();
    // Records the validator of the bytes now arriving.
    void Tag(const std::string& AValidator);
    void ResetDigest();
    void Digest(const void* AData, std::size_t ASize);
    std::string TagName() const { return FPart + ".tag"; }
    void WriteTag();
    void DropTag();

    const std::string FPart;
    const TDigestKind FKind;
    const std::string FExpected;
    TState FState = TState::Closed;
    std::string FValidator;
    // The start of the request last made.
    std::int64_t FAskedFrom = 0;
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
