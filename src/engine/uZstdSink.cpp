/*
 * Decodes one zstd frame that is pushed in through Write, and passes its output on to another sink
 * in bounded pieces. Write first sends bytes to TakeHeader. TakeHeader buffers them in FHead until
 * ZSTD_getFrameHeader can parse the whole header, checks that header, and then hands the buffered
 * bytes to Decode. Later bytes go straight to Decode. Decode loops ZSTD_decompressStream into the
 * one reused Piece buffer, and Emit forwards each filled piece while keeping FDecoded within
 * FContentSize. An exception thrown anywhere on that path is stored in FFailed and rethrown by
 * every later Write or Finish.
 */
#include "uZstdSink.h"

#include <algorithm>
#include <exception>
#include <new>
#include <utility>

// ZSTD_getFrameHeader: the frame's header read before any byte is decoded.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include "platform/files.h"
#include "platform/pump.h"

namespace {

// Two overloads let the frame header's unsigned long long fields and the sink's signed counts go
// into messages without a cast.
std::string Count(std::int64_t AValue)
{
    return std::to_string(AValue);
}

std::string Count(unsigned long long AValue)
{
    return std::to_string(AValue);
}

}  // namespace

// Keeps zstd's types out of the header; TFree lets the unique_ptr release the context with
// ZSTD_freeDCtx.
struct TZstdSink::TDecoder {
    struct TFree {
        void operator()(ZSTD_DCtx* ADctx) const noexcept { ZSTD_freeDCtx(ADctx); }
    };
    std::unique_ptr<ZSTD_DCtx, TFree> Dctx;
    std::unique_ptr<char[]> Piece;
};

std::string ReadZstdBase(const std::string& APath, std::int64_t AMaxBytes)
{
    // A negative size is the platform's report that the file could not be examined.
    const std::int64_t size = platform::FileSizeOf(APath);
    if (size < 0) {
        throw platform::OsError("cannot read " + APath + ": " + platform::LastErrorText(), platform::LastErrorCode());
    }
    // One refusal serves both checks: the size seen before reading and the size reached while
    // reading.
    const auto tooLarge = [&] {
        return EZstdError(TZstdFailure::BaseTooLarge,
                          "the base " + APath + " holds more than " + Count(AMaxBytes) + " bytes");
    };
    if (size > AMaxBytes) {
        throw tooLarge();
    }
    std::string base;
    base.reserve(static_cast<std::size_t>(size));
    const bool read = platform::ReadFilePieces(APath, [&](const void* AData, std::size_t ASize) {
        // Checked before appending, so a file that grows is refused without holding more than
        // AMaxBytes: with AMaxBytes 100, 90 bytes held and a piece of 20, 110 > 100 throws.
        if (static_cast<std::int64_t>(base.size() + ASize) > AMaxBytes) {
            throw tooLarge();
        }
        base.append(static_cast<const char*>(AData), ASize);
    });
    if (!read) {
        throw platform::OsError("cannot read " + APath + ": " + platform::LastErrorText(), platform::LastErrorCode());
    }
    return base;
}

TZstdSink::TZstdSink(TDataSink& AOut, std::int64_t AContentSize, std::string ABase)
    : FOut(AOut), FContentSize(AContentSize), FBase(std::move(ABase)), FDecoder(std::make_unique<TDecoder>())
{
    // A negative count would make the unsigned comparison in TakeHeader and the bound in Emit
    // meaningless.
    if (FContentSize < 0) {
        throw std::invalid_argument("TZstdSink: a negative content size");
    }
    if (static_cast<std::int64_t>(FBase.size()) > kZstdMaxBaseBytes) {
        throw EZstdError(TZstdFailure::BaseTooLarge, "a base of " + Count(static_cast<std::int64_t>(FBase.size())) +
                                                         " bytes, more than " + Count(kZstdMaxBaseBytes));
    }
    // ZSTD_createDCtx returns null when it cannot allocate.
    FDecoder->Dctx.reset(ZSTD_createDCtx());
    if (!FDecoder->Dctx) {
        throw std::bad_alloc();
    }
    ZSTD_DCtx* dctx = FDecoder->Dctx.get();
    // The prefix is referenced, not copied: FBase lives as long as the sink.
    if (ZSTD_isError(ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, kZstdWindowLogMax)) ||
        (!FBase.empty() && ZSTD_isError(ZSTD_DCtx_refPrefix(dctx, FBase.data(), FBase.size())))) {
        // The prefix is set only for a non-empty base, so a plain compressed copy decodes without
        // one.
        throw std::logic_error("TZstdSink: the decoder refused its parameters");
    }
    // Allocated once; every pass of Decode overwrites it from its start.
    FDecoder->Piece.reset(new char[kZstdPieceBytes]);
}

TZstdSink::~TZstdSink() = default;

void TZstdSink::Fail(TZstdFailure AFailure, const std::string& AMessage)
{
    throw EZstdError(AFailure, AMessage);
}

// A failure of FOut passes through here as well, so it too is stored and rethrown on later calls.
void TZstdSink::Write(const void* AData, std::size_t ASize)
{
    if (FFailed) {
        std::rethrow_exception(FFailed);
    }
    try {
        const char* data = static_cast<const char*>(AData);
        // TakeHeader advances AData and shrinks ASize past what it took, so only the remainder
        // reaches Decode below; while the header is incomplete, ASize ends at 0.
        if (!FHeaderChecked) {
            TakeHeader(data, ASize);
        }
        // FHeaderChecked is tested again because TakeHeader may have just set it.
        if (FHeaderChecked && ASize > 0) {
            Decode(data, ASize);
        }
    } catch (...) {
        // The decoder's state no longer follows the input.
        FFailed = std::current_exception();
        throw;
    }
}

// Gathers the frame's header (at most ZSTD_FRAMEHEADERSIZE_MAX bytes, never
// more of the input) and, once it is whole, checks it and decodes what was
// gathered.
void TZstdSink::TakeHeader(const char*& AData, std::size_t& ASize)
{
    while (ASize > 0) {
        // Never takes more than the room left in FHead: with 5 bytes gathered and 3 arriving, all
        // 3 go in.
        const std::size_t take = std::min(ASize, ZSTD_FRAMEHEADERSIZE_MAX - FHead.size());
        // Reached only when FHead is full and the header still asks for more bytes.
        if (take == 0) {
            Fail(TZstdFailure::Corrupt, "a frame header longer than zstd's longest");
        }
        FHead.append(AData, take);
        AData += take;
        ASize -= take;
        ZSTD_frameHeader header{};
        // rc is 0 when the header is whole, an error code, or otherwise the number of bytes the
        // header needs.
        const std::size_t rc = ZSTD_getFrameHeader(&header, FHead.data(), FHead.size());
        if (ZSTD_isError(rc)) {
            Fail(TZstdFailure::Corrupt, std::string("not a zstd frame: ") + ZSTD_getErrorName(rc));
        }
        if (rc != 0) {
            // When ASize is already 0 the loop ends, and the bytes stay in FHead for the next
            // Write.
            continue;  // the header takes rc bytes: more are to come
        }
        if (header.frameType != ZSTD_frame) {
            Fail(TZstdFailure::Corrupt, "a skippable frame, not a zstd frame of content");
        }
        if (header.dictID != 0) {
            Fail(TZstdFailure::Corrupt, "the frame needs dictionary " + Count(static_cast<std::int64_t>(header.dictID)));
        }
        // 1ULL << 26 is 67108864 bytes.
        if (header.windowSize > (1ULL << kZstdWindowLogMax)) {
            Fail(TZstdFailure::Window, "the frame's window of " + Count(header.windowSize) + " bytes is beyond " +
                                           Count(1ULL << kZstdWindowLogMax));
        }
        // An unknown size passes here; the byte count at the frame's end and the bound in Emit
        // still hold it.
        if (header.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN &&
            header.frameContentSize != static_cast<unsigned long long>(FContentSize)) {
            Fail(TZstdFailure::ContentSize, "the frame holds " + Count(header.frameContentSize) +
                                                " bytes, not the " + Count(FContentSize) + " expected");
        }
        FHeaderChecked = true;
        // Swapping empties FHead, so Finish counts these bytes once, through FConsumed, and not
        // again as FHead's size.
        std::string head;
        head.swap(FHead);
        // The gathered bytes must be decoded before the rest of this Write, which Write passes on
        // after this call returns.
        Decode(head.data(), head.size());
        return;
    }
}

void TZstdSink::Decode(const void* AData, std::size_t ASize)
{
    // Any input after the frame's last byte is refused, in this call or a later one.
    if (FDone) {
        Fail(TZstdFailure::Corrupt, "bytes after the end of the frame");
    }
    ZSTD_DCtx* dctx = FDecoder->Dctx.get();
    ZSTD_inBuffer in{AData, ASize, 0};
    for (;;) {
        // out is rebuilt each pass, so each piece starts again at the start of Piece.
        ZSTD_outBuffer out{FDecoder->Piece.get(), kZstdPieceBytes, 0};
        const std::size_t rc = ZSTD_decompressStream(dctx, &out, &in);
        if (ZSTD_isError(rc)) {
            // Fail never returns, so no case falls through to the next.
            switch (ZSTD_getErrorCode(rc)) {
            case ZSTD_error_frameParameter_windowTooLarge:
                Fail(TZstdFailure::Window, std::string("the frame's window is beyond the bound: ") + ZSTD_getErrorName(rc));
            case ZSTD_error_memory_allocation:
                Fail(TZstdFailure::NoMemory, std::string("no memory for the frame's window: ") + ZSTD_getErrorName(rc));
            default:
                Fail(TZstdFailure::Corrupt, std::string("the zstd decoder refused the frame: ") + ZSTD_getErrorName(rc));
            }
        }
        FConsumed += static_cast<std::int64_t>(in.pos);
        // The consumed bytes are cut off and in.pos is reset to 0, so the next pass adds only
        // newly consumed bytes to FConsumed.
        in.src = static_cast<const char*>(in.src) + in.pos;
        in.size -= in.pos;
        in.pos = 0;
        // The piece is emitted before rc is looked at, so the frame's last output is written
        // before the end checks.
        Emit(out.pos);
        if (rc == 0) {
            // The frame ended here and everything it held is out.
            FDone = true;
            if (FDecoded != FContentSize) {
                Fail(TZstdFailure::ContentSize, "the frame ended after " + Count(FDecoded) + " bytes, not the " +
                                                    Count(FContentSize) + " expected");
            }
            if (in.size > 0) {
                Fail(TZstdFailure::Corrupt, "bytes after the end of the frame");
            }
            return;
        }
        // A completely full piece means the decoder may still hold output even when no input is
        // left, so the loop runs again to flush it.
        if (in.size == 0 && out.pos < out.size) {
            return;  // all taken, nothing more to flush: the next bytes are due
        }
        // Runs between pieces, so a small input that expands a great deal does not hold the thread
        // for long.
        platform::PumpIfDue();
    }
}

void TZstdSink::Emit(std::size_t ASize)
{
    if (ASize == 0) {
        return;
    }
    // Compares against the bytes still expected: with FContentSize 100, FDecoded 90 and a piece of
    // 20, 20 > 10 fails and nothing is written.
    if (static_cast<std::int64_t>(ASize) > FContentSize - FDecoded) {
        Fail(TZstdFailure::TooLong, "the frame holds more than the " + Count(FContentSize) + " bytes expected");
    }
    // FDecoded grows only after FOut has taken the piece, so a throwing FOut leaves it at what
    // FOut actually received.
    FOut.Write(FDecoder->Piece.get(), ASize);
    FDecoded += static_cast<std::int64_t>(ASize);
}

void TZstdSink::Finish()
{
    if (FFailed) {
        std::rethrow_exception(FFailed);
    }
    if (!FDone) {
        // Counts the input decoded so far plus header bytes still buffered in FHead.
        const std::int64_t read = FConsumed + static_cast<std::int64_t>(FHead.size());
        // Stored so that every later call rethrows this same Truncated error.
        FFailed = std::make_exception_ptr(EZstdError(
            TZstdFailure::Truncated, "the frame was cut off after " + Count(read) + " bytes (" + Count(FDecoded) +
                                         " bytes of output)"));
        std::rethrow_exception(FFailed);
    }
}
