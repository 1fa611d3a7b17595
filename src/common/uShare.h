// Shared helpers: message boxes, the lock, notifier lists, debugger trace and
// text splitting.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/text.h"

// printf-style checking where the compiler offers it (GCC and clang; MSVC has none).
#if defined(__clang__)
#define UPDATE_PRINTF(fmt, first) __attribute__((format(printf, fmt, first)))
#elif defined(__GNUC__)
#define UPDATE_PRINTF(fmt, first) __attribute__((format(gnu_printf, fmt, first)))
#else
#define UPDATE_PRINTF(fmt, first)
#endif

// Shows an error box: no owner, caption "错误", top-most, OK only.
void ShowErrorBox(const std::string& AText);
// Shows a confirmation box: no owner, caption "请确认", top-most, question
// icon plus the caller's styles; returns the button chosen (IDOK = 1).
int ShowConfirmBox(const std::string& AText, int ADefButton, int AButtons);

// The system's only lock: re-entrant for the thread that holds it.
class TLock {
public:
    TLock() = default;
    TLock(const TLock&) = delete;
    TLock& operator=(const TLock&) = delete;
    void Enter() { FSection.lock(); }
    void Leave() { FSection.unlock(); }

private:
    std::recursive_mutex FSection;
};

// Holds a TLock for a scope.
class TLockGuard {
public:
    explicit TLockGuard(TLock& ALock) : FLock(ALock) { FLock.Enter(); }
    ~TLockGuard() { FLock.Leave(); }
    TLockGuard(const TLockGuard&) = delete;
    TLockGuard& operator=(const TLockGuard&) = delete;

private:
    TLock& FLock;
};

// A method pointer: the object and the code address. Two notifiers are the
// same when both parts are equal.
struct TNotifierMethod {
    void* Object = nullptr;
    void (*Code)(void* AObject, std::uint8_t ALevel, const std::string& AText) = nullptr;
    bool operator==(const TNotifierMethod&) const = default;
};

struct TOnNotifierRecord {
    TNotifierMethod Handler;
    std::int32_t Tag = 0;
    std::string Ident;
};

// A notifier list owns its records: one leaves it only through the two
// routines below, which release it.
using TNotifierList = std::vector<std::unique_ptr<TOnNotifierRecord>>;

// Removes and releases every record whose handler equals AHandler; the others
// keep their order.
void RemoveNotifier(TNotifierList& AList, TNotifierMethod AHandler);
// Releases every record and the list; AList becomes null.
void FreeNotifierList(std::unique_ptr<TNotifierList>& AList);

// Every byte 0x00-0x1F and 0x7F as "\xHH" (upper-case hex). Outside text (a
// list, a server's or a proxy's answer) embedded in a log line or a trace
// can then neither end the line, forge the next one, cut it at a NUL nor
// carry terminal controls. The system's own texts hold no such byte; the
// second byte of a GBK character is never one.
std::string EscapeControlBytes(const std::string& AText);

// Sends "☆ " + text (ACode 0) or "★" + ACode + ":" + text to the debugger,
// the text's control bytes written as by EscapeControlBytes.
void DebugOut(const std::string& AText, std::int32_t ACode = 0);
// printf-style formatting, then DebugOut.
void DebugOutFmt(const char* AFormat, ...) UPDATE_PRINTF(1, 2);
void DebugOutFmtCode(std::int32_t ACode, const char* AFormat, ...) UPDATE_PRINTF(2, 3);

// printf-style formatting into a string (%s takes a C string, %d an int).
std::string Format(const char* AFormat, ...) UPDATE_PRINTF(1, 2);

// Bytes of value 0x20 or below removed at both ends (platform/text.h).
using platform::TrimControl;

// Splits at the first ASeparator; both parts trimmed of bytes <= 0x20.
// Without a separator both outputs are empty.
void SplitString(const std::string& ASource, char ASeparator, std::string& ALeft, std::string& ARight);
void SplitNameValue(const std::string& ASource, std::string& AName, std::string& AValue);

// ASCII case, the second byte of a double-byte character left alone
// (platform/text.h).
using platform::SameTextAscii;
using platform::UpperAscii;
