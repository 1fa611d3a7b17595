// SOCKS 4, 4A and 5 replies on arbitrary bytes: the negotiation ends in a
// success or an ENetError, never takes more bytes than the reply holds, and
// never puts the password into a message.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ScriptedConnection.h"
#include "uSocks.h"

namespace {

void Check(bool AOk)
{
    if (!AOk) {
        std::abort();
    }
}

const char kPassword[] = "fuzz-secret-pw";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize)
{
    if (ASize < 2) {
        return 0;
    }
    TIdSocksInfo info;
    info.Host = "proxy.test";
    info.Port = 1080;
    info.Version = static_cast<TSocksVersion>(1 + AData[0] % 3);
    if (AData[0] & 0x10) {
        info.Authentication = saUsernamePassword;
        info.Username = "fuzzer";
        info.Password = kPassword;
    }
    const std::string host = (AData[0] & 0x20) ? "files.test" : "127.0.0.1";
    auto script = std::make_shared<TScript>();
    script->Chunk = 1 + AData[1] % 16;
    script->StallAtEnd = (AData[0] & 0x40) != 0;
    script->Incoming.assign(reinterpret_cast<const char*>(AData) + 2, ASize - 2);
    TIdIOHandlerSocket handler;
    handler.SocksInfo = &info;
    handler.Connector = ScriptedConnector(script);
    handler.Resolver = [](const std::string&) { return platform::Ipv4Address{10, 0, 0, 1}; };
    try {
        handler.Open(host, 8080);
        Check(handler.Connected());
    } catch (const ENetError& e) {
        Check(std::string(e.what()).find(kPassword) == std::string::npos);
        Check(!handler.Connected());
    }
    Check(script->Pos <= script->Incoming.size());
    return 0;
}
