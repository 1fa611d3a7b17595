// The HTTP response reader on arbitrary bytes, delivered in pieces of a
// fuzzed size, for a whole file or a resume: it must end in a success or an
// ENetError, keep its work events paired, never report more or other bytes
// than reached the sink, take a part only from the asked offset, and never
// pass more than a body limit to the sink.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ScriptedConnection.h"
#include "uHttpClient.h"

namespace {

void Check(bool AOk)
{
    if (!AOk) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize)
{
    if (ASize < 1) {
        return 0;
    }
    auto script = std::make_shared<TScript>();
    script->Chunk = 1 + AData[0] % 64;
    const bool resume = (AData[0] & 0x80) != 0;
    const bool limited = (AData[0] & 0x40) != 0;
    script->Incoming.assign(reinterpret_cast<const char*>(AData) + 1, ASize - 1);
    TIdIOHandlerSocket handler;
    handler.Connector = ScriptedConnector(script);
    TIdHTTP http;
    http.IOHandler = &handler;
    http.Request.ContentRangeStart = resume ? 3 : 0;
    http.Request.MaxContentLength = limited ? 100 : -1;
    int begins = 0;
    int ends = 0;
    std::int64_t announced = -1;
    std::int64_t reported = 0;
    http.OnWorkBegin = [&](TWorkMode, std::int64_t AMax) {
        ++begins;
        announced = AMax;
    };
    http.OnWork = [&](TWorkMode, std::int64_t ACount) {
        Check(ACount > reported);
        reported = ACount;
    };
    http.OnWorkEnd = [&](TWorkMode) { ++ends; };
    TMemorySink sink;
    bool ok = false;
    try {
        http.Get("http://files.test/a.dat", sink);
        ok = true;
    } catch (const ENetError&) {
    }
    Check(begins == ends && begins <= 1);
    Check(!limited || sink.Data.size() <= 100);
    // A part is counted from its offset in the whole file.
    const std::int64_t offset = http.Response.RangeStart;
    Check(offset == 0 || (resume && offset == 3 && http.ResponseCode() == 206));
    Check(reported == (reported == 0 ? 0 : offset) + static_cast<std::int64_t>(sink.Data.size()));
    // Only a response read to its exact end keeps its connection: a success,
    // or a refused status whose page was read and dropped.
    const bool refused = http.ResponseCode() != 0 && (http.ResponseCode() < 200 || http.ResponseCode() > 299);
    Check(ok || refused || !handler.Connected());
    if (ok) {
        Check(begins == 1);
        Check(http.ResponseCode() >= 200 && http.ResponseCode() <= 299);
        // A success never delivers less than an announced length.
        if (http.ResponseCode() != 206) {
            Check(announced == 0 || announced == static_cast<std::int64_t>(sink.Data.size()));
        }
    } else if (http.ResponseCode() != 0 && (http.ResponseCode() < 200 || http.ResponseCode() > 299)) {
        Check(sink.Data.empty());
    }
    return 0;
}
