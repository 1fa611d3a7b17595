// The decoder of a compressed or patched file: one zstd frame, decoded as
// it arrives and written into another sink, within bounds a 32-bit process
// can keep.
//
//   std::string base = ReadZstdBase(installedFile);  // a patch; {} for a compressed copy
//   TZstdSink zstd(partialCopy, entrySize, std::move(base));
//   platform::ReadFilePieces(formFile, [&](const void* p, std::size_t n) { zstd.Write(p, n); });
//   zstd.Finish();  // the frame ended, with exactly entrySize bytes
//
// Only the frame's window and the base are held in memory, never the file.
// Output goes to the next sink in pieces of at most kZstdPieceBytes, with the
// thread's pump run between them (a frame of a few bytes may expand to many
// megabytes). Nothing beyond the expected byte count reaches the next sink.
// Every refusal of the frame is an EZstdError, so that the caller can tell it
// from a failure of the transport or of the next sink (thrown unchanged); a
// sink that has thrown, for either, throws the same again on every call. One
// sink decodes one frame, from its first byte: a new attempt needs a new one.
#pragma once
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include "uHttpClient.h"

// The largest window a frame may ask for: 2^26 = 64 MiB. The decoder keeps
// up to that much of the output (less when the frame is smaller) beside the
// base, in a 32-bit process: 2^27 would make two 128 MiB blocks, more than a
// fragmented 2 GiB address space reliably has; 2^25 would leave files of
// 32 to 64 MiB without patches.
constexpr int kZstdWindowLogMax = 26;
// The largest base a patch may apply to, read whole into memory. A patch of
// a base this large also needs the whole window (zstd's --patch-from sizes
// the window to the larger file), so the peak is about twice this.
constexpr std::int64_t kZstdMaxBaseBytes = std::int64_t{1} << kZstdWindowLogMax;
// The output's piece size (as platform::ReadFilePieces reads).
constexpr std::size_t kZstdPieceBytes = std::size_t{64} << 10;

enum class TZstdFailure {
    Corrupt,      // the decoder refused the bytes: a corrupt frame, a wrong base, no zstd frame, bytes after it
    Window,       // the frame asks for a window beyond 2^kZstdWindowLogMax
    NoMemory,     // the decoder could not get the memory of the frame's window
    ContentSize,  // the frame announces, or ends with, another byte count than expected
    TooLong,      // the output grew past the expected byte count
    Truncated,    // the input ended before the frame did
    BaseTooLarge, // the base is beyond its bound
};

class EZstdError : public std::runtime_error {
public:
    EZstdError(TZstdFailure AFailure, const std::string& AMessage) : std::runtime_error(AMessage), FFailure(AFailure) {}
    TZstdFailure Failure() const { return FFailure; }

private:
    TZstdFailure FFailure;
};

// A patch's base, read into memory. Throws EZstdError (BaseTooLarge) for a
// file of more than AMaxBytes, also one that grows past them while it is read
// (it is read, not locked), and platform::OsError when it cannot be read.
std::string ReadZstdBase(const std::string& APath, std::int64_t AMaxBytes = kZstdMaxBaseBytes);

class TZstdSink : public TDataSink {
public:
    // AOut receives the decoded bytes: exactly AContentSize of them, or a
    // failure. ABase: the patch's base ("" for a frame that needs none);
    // beyond kZstdMaxBaseBytes it is refused here (EZstdError BaseTooLarge).
    TZstdSink(TDataSink& AOut, std::int64_t AContentSize, std::string ABase = {});
    ~TZstdSink() override;
    TZstdSink(const TZstdSink&) = delete;
    TZstdSink& operator=(const TZstdSink&) = delete;

    // The frame's next bytes. Its header is checked before anything is
    // decoded: a skippable frame or one that needs a dictionary (Corrupt), a
    // window beyond the bound (Window), a content size other than expected
    // (ContentSize). Bytes after the frame's end are refused (Corrupt).
    void Write(const void* AData, std::size_t ASize) override;
    // The input has ended: throws EZstdError (Truncated) when the frame has
    // not, or the error the sink refused with before.
    void Finish();

    // Bytes written into AOut so far.
    std::int64_t Decoded() const { return FDecoded; }
    // True once the frame ended with every byte expected.
    bool Done() const { return FDone; }

private:
    void TakeHeader(const char*& AData, std::size_t& ASize);
    void CheckHeader();
    void Decode(const void* AData, std::size_t ASize);
    void Emit(std::size_t ASize);
    [[noreturn]] void Fail(TZstdFailure AFailure, const std::string& AMessage);

    TDataSink& FOut;
    const std::int64_t FContentSize;
    const std::string FBase;
    struct TDecoder;
    std::unique_ptr<TDecoder> FDecoder;
    // The frame's first bytes until its header is whole.
    std::string FHead;
    bool FHeaderChecked = false;
    bool FDone = false;
    std::int64_t FDecoded = 0;
    std::int64_t FConsumed = 0;
    // What the sink threw, refused again after.
    std::exception_ptr FFailed;
};
