#include "uPartialDownload.h"

#include <cctype>

#include "platform/md5.h"
#include "platform/pump.h"
#include "platform/sha256.h"
#include "platform/text.h"
#include "uShare.h"

using platform::SameTextAscii;

struct TPartialDownload::TDigest {
    std::unique_ptr<platform::Md5> Md5;
    std::unique_ptr<platform::Sha256> Sha256;
};

TPartialDownload::TPartialDownload(const TWorkDirs& ADirs, const std::string& AFile, TDigestKind AKind,
                                   std::string AExpected)
    : FPart(PartName(ADirs, AFile)), FKind(AKind), FExpected(std::move(AExpected)), FDigest(std::make_unique<TDigest>())
{
}

TPartialDownload::~TPartialDownload() = default;

std::string TPartialDownload::PartName(const TWorkDirs& ADirs, const std::string& AFile)
{
    platform::Md5 md5;
    md5.Update(AFile.data(), AFile.size());
    return ADirs.Temp(md5.FinishHex() + ".part");
}

bool TPartialDownload::IsPartialName(const std::string& AName)
{
    const std::size_t dot = AName.find('.');
    if (dot != 32) {
        return false;
    }
    for (std::size_t i = 0; i < dot; ++i) {
        if (!std::isxdigit(static_cast<unsigned char>(AName[i]))) {
            return false;
        }
    }
    const std::string rest = AName.substr(dot);
    return SameTextAscii(rest, ".part") || SameTextAscii(rest, ".part.tag");
}

void TPartialDownload::Open()
{
    // The tag says which file the kept bytes belong to: a new version in
    // the list, or no tag at all, and they are of no use. Read first: most
    // copies have none, and then neither the bytes nor a tag to remove.
    std::string tag;
    const bool tagged = FKind != TDigestKind::None && platform::ReadWholeFile(TagName(), tag);
    std::int64_t kept = 0;
    bool resumable = false;
    if (tagged) {
        const std::size_t first = tag.find('\n');
        const std::size_t second = first == std::string::npos ? first : tag.find('\n', first + 1);
        // A validator that cannot be sent back (a damaged tag) would fail
        // every resume: those bytes are started over.
        if (second != std::string::npos && SameTextAscii(tag.substr(first + 1, second - first - 1), FExpected) &&
            IsHeaderValue(tag.substr(0, first))) {
            kept = platform::FileSizeOf(FPart);
            resumable = kept > 0;
            if (resumable) {
                FValidator = tag.substr(0, first);
            }
        }
    }
    if (resumable) {
        FTagOnDisk = true;
        FSize = kept;
        FDigested = -1;
        OpenFile(platform::OutputFile::Mode::Append);
        SetState(TState::Kept);
    } else {
        // A copy without a digest never writes a tag, but one of another
        // run may lie under its name.
        if (tagged || FKind == TDigestKind::None) {
            platform::DeleteFileAt(TagName());
        }
        OpenFile(platform::OutputFile::Mode::Movable);
        FSize = 0;
        ResetDigest();
        SetState(TState::Fresh);
    }
}

void TPartialDownload::OpenFile(platform::OutputFile::Mode AMode)
{
    try {
        FFile.emplace(FPart, AMode);
    } catch (const platform::OsError&) {
        // Temp\ is made at the start of a run: it is made again only when
        // the copy cannot be opened.
        const std::string dir = platform::ExtractFilePath(FPart);
        if (!platform::ForceDirectories(dir)) {
            throw platform::OsError("cannot create " + dir + ": " + platform::LastErrorText(),
                                    platform::LastErrorCode());
        }
        FFile.emplace(FPart, AMode);
    }
}

std::int64_t TPartialDownload::ResumeFrom() const
{
    // Bytes that arrived for a request are a start of the file as long as
    // there is a digest to tell a wrong splice.
    const bool kept = FState == TState::Kept || FState == TState::Appending || FState == TState::Whole;
    return kept && FKind != TDigestKind::None ? FSize : 0;
}

std::int64_t TPartialDownload::RequestFrom(std::int64_t AMaxBytes)
{
    std::int64_t from = ResumeFrom();
    if (from == 0 || (AMaxBytes >= 0 && from >= AMaxBytes)) {
        // Kept bytes that reach the byte count leave nothing to ask for.
        from = 0;
        StartOver();
    } else {
        SetState(TState::Kept);
    }
    FAskedFrom = from;
    return from;
}

void TPartialDownload::Begin(int AStatus, const TIdHTTPResponse& AResponse)
{
    const std::int64_t from = FAskedFrom;
    if (from > 0 && AStatus == 206 && AResponse.RangeStart == from) {
        Append();
        SetState(TState::Appending);
        if (OnResume) {
            OnResume(from);
        }
    } else if (from > 0 ? AStatus == 200 : AStatus != 206 || AResponse.RangeStart == 0) {
        // The whole file: for a resume, the server has another copy than
        // the kept bytes came from, or sends no ranges.
        StartOver();
        SetState(TState::Whole);
    } else {
        StartOver();
        throw ERangeRefused(Format("the server answered %d from byte %s to a request from byte %s", AStatus,
                                   std::to_string(AResponse.RangeStart).c_str(), std::to_string(from).c_str()));
    }
    Tag(AResponse.Validator);
}

void TPartialDownload::ResetDigest()
{
    FDigest->Md5.reset();
    FDigest->Sha256.reset();
    if (FKind == TDigestKind::Md5) {
        FDigest->Md5 = std::make_unique<platform::Md5>();
    } else if (FKind == TDigestKind::Sha256) {
        FDigest->Sha256 = std::make_unique<platform::Sha256>();
    }
    FDigested = 0;
}

void TPartialDownload::Digest(const void* AData, std::size_t ASize)
{
    if (FDigest->Md5) {
        FDigest->Md5->Update(AData, ASize);
    } else if (FDigest->Sha256) {
        FDigest->Sha256->Update(AData, ASize);
    }
    if (FDigested >= 0) {
        FDigested += static_cast<std::int64_t>(ASize);
    }
}

void TPartialDownload::Append()
{
    if (FDigested == FSize) {
        return;  // this run received them: the digest has them already
    }
    // Kept by an earlier run: the digest of the whole file starts with them.
    FFile.reset();
    ResetDigest();
    const bool read = platform::ReadFilePieces(FPart, [this](const void* AData, std::size_t ASize) {
        Digest(AData, ASize);
        platform::PumpIfDue();
    });
    if (!read || FDigested != FSize) {
        throw platform::OsError("cannot read " + FPart + ": " + platform::LastErrorText(), platform::LastErrorCode());
    }
    FFile.emplace(FPart, platform::OutputFile::Mode::Append);
}

void TPartialDownload::StartOver()
{
    SetState(TState::Fresh);
    FTagDue = false;
    DropTag();
    if (FSize == 0 && FDigested == 0 && FFile) {
        return;
    }
    FFile.reset();
    FFile.emplace(FPart, platform::OutputFile::Mode::Movable);
    FSize = 0;
    ResetDigest();
}

void TPartialDownload::Tag(const std::string& AValidator)
{
    FValidator = AValidator;
    if (FKind == TDigestKind::None) {
        return;
    }
    FTagDue = true;
    if (FSize > 0) {
        // Appended to kept bytes: they are worth their tag already.
        WriteTag();
    }
}

void TPartialDownload::Keep()
{
    if (FTagDue && FSize > 0) {
        WriteTag();
    }
}

void TPartialDownload::WriteTag()
{
    FTagDue = false;
    FTagOnDisk = true;
    try {
        platform::OutputFile tag(TagName());
        const std::string text = FValidator + "\n" + FExpected + "\n";
        tag.Write(text.data(), text.size());
        tag.Close();
    } catch (const platform::OsError&) {
        // Without its tag the copy is only not resumed by a later run.
        DropTag();
    }
}

void TPartialDownload::DropTag()
{
    if (FTagOnDisk) {
        platform::DeleteFileAt(TagName());
        FTagOnDisk = false;
    }
}

void TPartialDownload::Write(const void* AData, std::size_t ASize)
{
    if (!FFile) {
        throw platform::OsError("write to closed file " + FPart, 0);
    }
    try {
        FFile->Write(AData, ASize);
    } catch (const platform::OsError&) {
        // Some of it may have reached the disk: what is there counts.
        FSize = platform::FileSizeOf(FPart);
        FDigested = -1;
        throw;
    }
    FSize += static_cast<std::int64_t>(ASize);
    Digest(AData, ASize);
    if (FTagDue && FSize >= kTagAfterBytes) {
        WriteTag();
    }
}

bool TPartialDownload::Finish(std::string& AGot, bool AKeepOpen)
{
    if (!AKeepOpen || (FKind != TDigestKind::None && FDigested != FSize)) {
        FFile.reset();
    }
    if (FKind == TDigestKind::None) {
        SetState(TState::Closed);
        AGot.clear();
        return true;
    }
    SetState(TState::Closed);
    if (FDigested != FSize) {
        ResetDigest();
        const bool read =
            platform::ReadFilePieces(FPart, [this](const void* AData, std::size_t ASize) { Digest(AData, ASize); });
        if (!read || FDigested != FSize) {
            throw platform::OsError("cannot read " + FPart + ": " + platform::LastErrorText(),
                                    platform::LastErrorCode());
        }
    }
    AGot = FDigest->Md5 ? FDigest->Md5->FinishHex() : FDigest->Sha256->FinishHex();
    FDigest->Md5.reset();
    FDigest->Sha256.reset();
    FDigested = -1;
    return SameTextAscii(AGot, FExpected);
}

void TPartialDownload::Promote(const std::string& ATarget)
{
    const bool moved = FFile ? FFile->MoveTo(ATarget) : platform::MoveFileTo(FPart, ATarget, true);
    FFile.reset();
    if (!moved) {
        const unsigned long code = platform::LastErrorCode();
        throw platform::OsError("cannot move " + FPart + " to " + ATarget + ": " + platform::ErrorText(code), code);
    }
    FTagDue = false;
    DropTag();
    SetState(TState::Closed);
}

void TPartialDownload::Discard()
{
    FFile.reset();
    platform::DeleteFileAt(FPart);
    DropTag();
    FTagDue = false;
    FSize = 0;
    SetState(TState::Closed);
}
