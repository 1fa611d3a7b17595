// The zstd sink, with the real decoder inside, on arbitrary frames: whatever
// the bytes, nothing beyond the expected byte count reaches the next sink,
// in pieces of at most kZstdPieceBytes, a finished frame gave exactly that
// count, and every refusal is an EZstdError (anything else escapes and is a
// finding). The frame's window is bounded by the sink, so no input makes the
// decoder take more than that.
//
// Input: one byte of flags (bit 0: decode against the base; bits 1-2: the
// piece size the frame is fed in, 1, 7, 4096 bytes or whole), three bytes of
// the expected count (little-endian, below 2 MiB), then the frame. The base
// is lines 1..20000 as seq writes them, the Base of the unit test's frames
// (tests/unit/engine/zstd_make_vectors.sh), so that its patch seeds apply.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "uZstdSink.h"

namespace {

void Check(bool AOk)
{
    if (!AOk) {
        std::abort();
    }
}

class TCheckedSink : public TDataSink {
public:
    explicit TCheckedSink(std::int64_t ABound) : FBound(ABound) {}
    void Write(const void* AData, std::size_t ASize) override
    {
        static_cast<void>(AData);
        Check(ASize > 0 && ASize <= kZstdPieceBytes);
        Size += static_cast<std::int64_t>(ASize);
        Check(Size <= FBound);
    }
    std::int64_t Size = 0;

private:
    const std::int64_t FBound;
};

const std::string& Base()
{
    static const std::string base = [] {
        std::string text;
        for (int i = 1; i <= 20000; ++i) {
            text.append(std::to_string(i)).push_back('\n');
        }
        return text;
    }();
    return base;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize)
{
    if (ASize < 4) {
        return 0;
    }
    const bool withBase = (AData[0] & 1) != 0;
    const std::size_t pieces[] = {1, 7, 4096, ASize};
    const std::size_t piece = pieces[(AData[0] >> 1) & 3];
    const std::int64_t expected = (AData[1] | (AData[2] << 8) | (AData[3] << 16)) & 0x1FFFFF;
    const std::uint8_t* frame = AData + 4;
    const std::size_t size = ASize - 4;

    TCheckedSink out(expected);
    TZstdSink sink(out, expected, withBase ? Base() : std::string());
    bool refused = false;
    try {
        for (std::size_t at = 0; at < size; at += piece) {
            sink.Write(frame + at, piece < size - at ? piece : size - at);
        }
        sink.Finish();
    } catch (const EZstdError&) {
        refused = true;
        // Refused once, refused for good.
        try {
            sink.Finish();
            Check(false);
        } catch (const EZstdError&) {
        }
    }
    Check(sink.Decoded() == out.Size);
    Check(refused || (sink.Done() && out.Size == expected));
    return 0;
}
