// An in-memory peer for the network transport: it delivers a scripted reply a
// few bytes at a time, keeps every byte sent to it, and can make its n-th
// operation fail, so that each error path of a handshake or of the response
// reader runs without sockets. It can answer request by request, as a server
// that keeps its connections does, and keep a clock of its own that each
// delivery moves on, for the time limits of a transfer.
#pragma once
#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "uIOHandler.h"

struct TScript {
    std::string Incoming;           // the peer's bytes, in order
    std::size_t Chunk = 1 << 20;    // most bytes one Recv hands over
    int FailAt = -1;                // this operation (Send and Recv counted together, from 0) fails
    bool FailAsTimeout = false;     // ... with a time-out instead of a socket error
    bool ShortSend = false;         // ... a failing Send takes one byte less instead of throwing
    bool StallAtEnd = false;        // after the last byte: a time-out instead of a close
    bool RefuseConnect = false;     // the connector fails
    // Request by request: each request sent (a header ended by an empty
    // line) appends the next reply to Incoming; an empty reply closes the
    // connection without one. A new connection starts after all that was
    // sent on the last, read or not.
    std::deque<std::string> Replies;
    // The peer's clock: every delivery takes RecvMs; a delivery or a stall
    // longer than the reader's read time-out fails after that time-out.
    std::uint64_t Now = 0;
    unsigned RecvMs = 0;

    // What happened.
    std::string Sent;
    std::string ConnectedHost;
    int ConnectedPort = 0;
    int Connects = 0;
    int Ops = 0;
    std::size_t Pos = 0;
    unsigned ReadTimeoutMs = 0;  // the last one the reader set; 0: none
    int Requests = 0;

    std::string Unread() const { return Incoming.substr(Pos); }
};

class TScriptedConnection : public TIdConnection {
public:
    explicit TScriptedConnection(std::shared_ptr<TScript> AScript) : FScript(std::move(AScript)) {}

    std::size_t Send(const void* AData, std::size_t ASize) override
    {
        TScript& s = *FScript;
        if (s.Ops++ == s.FailAt) {
            if (s.ShortSend && ASize > 0) {
                s.Sent.append(static_cast<const char*>(AData), ASize - 1);
                return ASize - 1;
            }
            Fail(TNetFailure::Send, "scripted send failure");
        }
        s.Sent.append(static_cast<const char*>(AData), ASize);
        if (!s.Replies.empty() && s.Sent.size() >= 4 && s.Sent.compare(s.Sent.size() - 4, 4, "\r\n\r\n") == 0) {
            ++s.Requests;
            FClosed = FClosed || s.Replies.front().empty();
            s.Incoming += s.Replies.front();
            s.Replies.pop_front();
        }
        return ASize;
    }

    void SetReadTimeout(unsigned AMs) override { FScript->ReadTimeoutMs = AMs; }

    std::size_t Recv(void* AData, std::size_t ASize) override
    {
        TScript& s = *FScript;
        if (s.Ops++ == s.FailAt) {
            Fail(TNetFailure::Recv, "scripted receive failure");
        }
        const std::size_t left = s.Incoming.size() - s.Pos;
        if (left == 0) {
            if (s.StallAtEnd && !FClosed) {
                s.Now += s.ReadTimeoutMs;
                throw ENetError(TNetFailure::TimedOut, "no data from the scripted peer");
            }
            return 0;
        }
        if (s.ReadTimeoutMs != 0 && s.RecvMs > s.ReadTimeoutMs) {
            s.Now += s.ReadTimeoutMs;
            throw ENetError(TNetFailure::TimedOut, "no data from the scripted peer");
        }
        s.Now += s.RecvMs;
        const std::size_t n = std::min({ASize, left, s.Chunk});
        s.Incoming.copy(static_cast<char*>(AData), n, s.Pos);
        s.Pos += n;
        return n;
    }

private:
    [[noreturn]] void Fail(TNetFailure AFailure, const char* AWhat) const
    {
        if (FScript->FailAsTimeout) {
            throw ENetError(TNetFailure::TimedOut, "scripted time-out");
        }
        throw ENetError(AFailure, AWhat);
    }

    std::shared_ptr<TScript> FScript;
    bool FClosed = false;  // the peer has closed it, after what it sent
};

// A connector whose every connection plays the same script.
inline TIdConnector ScriptedConnector(std::shared_ptr<TScript> AScript)
{
    return [AScript](const std::string& AHost, int APort, const TIdTimeouts&) -> std::unique_ptr<TIdConnection> {
        AScript->ConnectedHost = AHost;
        AScript->ConnectedPort = APort;
        ++AScript->Connects;
        AScript->Pos = AScript->Replies.empty() && AScript->Requests == 0 ? AScript->Pos : AScript->Incoming.size();
        if (AScript->RefuseConnect) {
            throw ENetError(TNetFailure::Connect, "cannot connect to " + AHost + ":" + std::to_string(APort) +
                                                      ": scripted refusal");
        }
        return std::make_unique<TScriptedConnection>(AScript);
    };
}
