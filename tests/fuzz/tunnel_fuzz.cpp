// The CONNECT tunnel's reply on arbitrary bytes: a success ends at the first
// empty line of a 2xx reply, and every byte the proxy sent after it reaches
// the client first, in order; anything else is an ENetError.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "HttpProxyIOHandler.h"
#include "ScriptedConnection.h"

namespace {

void Check(bool AOk)
{
    if (!AOk) {
        std::abort();
    }
}

// Where the reply ends by the rule "first CR LF CR LF, LF LF, CR LF LF or
// LF CR LF", written independently of the handler's state table.
std::size_t ReplyEnd(const std::string& AText)
{
    for (std::size_t i = 1; i < AText.size(); ++i) {
        if (AText[i] != '\n') {
            continue;
        }
        const std::string before = AText.substr(0, i + 1);
        for (const char* end : {"\r\n\r\n", "\n\n", "\r\n\n", "\n\r\n"}) {
            const std::string e = end;
            if (before.size() >= e.size() && before.compare(before.size() - e.size(), e.size(), e) == 0) {
                // The empty line must start right after a line end.
                return i + 1;
            }
        }
    }
    return std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize)
{
    auto script = std::make_shared<TScript>();
    script->Incoming.assign(reinterpret_cast<const char*>(AData), ASize);
    script->StallAtEnd = true;
    TIdSocksInfo info;
    info.Host = "proxy.test";
    info.Port = 3128;
    THttpProxyIOHandler handler;
    handler.SocksInfo = &info;
    handler.Connector = ScriptedConnector(script);
    bool ok = false;
    try {
        handler.Open("files.test", 80);
        ok = true;
    } catch (const ENetError&) {
    }
    const std::size_t end = ReplyEnd(script->Incoming);
    if (ok) {
        Check(end != std::string::npos && script->Pos >= end);
        Check(script->Incoming.compare(0, 5, "HTTP/") == 0 && script->Incoming[9] == '2');
        // Read in pieces, the reply may have taken the target's first bytes
        // with it: they are the client's.
        std::string rest;
        char buf[256];
        try {
            for (std::size_t n; (n = handler.Recv(buf, sizeof buf)) > 0;) {
                rest.append(buf, n);
            }
        } catch (const ENetError&) {
            // The scripted proxy stalls after its last byte.
        }
        Check(rest == script->Incoming.substr(end));
    }
    return 0;
}
