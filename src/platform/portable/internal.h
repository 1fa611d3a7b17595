// Pieces the portable code shares with one implementation (posix/ or win32/).
// Not part of the platform's interface.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dialogs.h"
#include "platform/files.h"
#include "platform/scoped.h"
#include "platform/socket.h"
#include "platform/types.h"

namespace platform::detail {

// Index of the last byte of path that is one of delims and not the second
// byte of a double-byte character; npos when there is none.
std::size_t LastDelimiter(std::string_view path, std::string_view delims,
                          const std::function<bool(unsigned char)>& isLeadByte);

// The lead bytes of a double-byte code page (932, 936, 949, 950); none for
// any other.
bool IsLeadByteOf(unsigned codePage, unsigned char c);
// The rule of the system's ANSI code page (natively: 936's).
bool IsSystemLeadByte(unsigned char c);

// The digest of a CopyCheckedFile, fed piece by piece; a copy without one
// (CopyFileOver) passes none.
class CopyCheck {
public:
    CopyCheck(DigestKind kind, std::string expected);
    ~CopyCheck();
    CopyCheck(const CopyCheck&) = delete;
    CopyCheck& operator=(const CopyCheck&) = delete;
    // The test hook, once src is open.
    void Opened() const;
    void Update(const void* data, std::size_t size);
    // Finishes the digest (once): true when it is the expected one.
    bool Matches();
    const std::string& Digest() const { return digest_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string expected_;
    std::string digest_;
};

// CopyFileOver, and with a check CopyCheckedFile: the bytes written are
// digested, and the target is replaced only when their digest matches.
bool CopyOver(const std::string& src, const std::string& dst, CopyCheck* check, CopyAttributes attributes);

// Marks a SendMsg of this thread as under way for IsOwnSendInProgress while
// it lives; made on the thread that delivers the message.
class OwnSend {
public:
    OwnSend(unsigned msg, WParam wparam);
    ~OwnSend();
    OwnSend(const OwnSend&) = delete;
    OwnSend& operator=(const OwnSend&) = delete;
};

// The sink set by SetDebugSink; false when there is none.
bool DeliverToDebugSink(const std::string& line);
// The responder set by SetMessageBoxResponder; false when there is none.
bool AskMessageBoxResponder(const MessageBoxCall& call, int& answer);

// Runs the exit hook when one is set (it may throw).
void RunExitHook(std::uint32_t code);
// The system's immediate end, without hook or BeforeExit work.
[[noreturn]] void SystemExit(std::uint32_t code);

// A stream of the C library, opened for reading: its close has nothing to
// report.
struct StdFileClose {
    static constexpr std::nullptr_t Invalid() { return nullptr; }
    void operator()(std::FILE* file) const { (void)std::fclose(file); }
};
using StdFile = Scoped<std::FILE*, StdFileClose>;

// True when this existing path is a symbolic link or directory junction
// (on Windows: a name-surrogate reparse point, or one without a readable tag).
bool IsLinkAt(const std::string& path);

// The system's name lookup itself (ResolveIpv4 without the pump).
std::vector<Ipv4Address> LookupIpv4(const std::string& host);
// ResolveIpv4 that takes its time from leftMs (reduced by the time spent);
// with a pump the lookup runs on a helper thread and a lookup that outlasts
// leftMs fails with SocketError (TimedOut).
std::vector<Ipv4Address> ResolveWithin(const std::string& host, unsigned& leftMs);

// The process's own command-line values after the program name.
std::vector<std::string> LoadProcessArgs();

}  // namespace platform::detail
