// Owners of the Win32 layer's own handles (internal to it).
#pragma once
#include <windows.h>

#include <cstddef>

#include "platform/scoped.h"

namespace platform::win32 {

// A kernel object. The system's calls return either null or
// INVALID_HANDLE_VALUE for none, so neither is closed.
struct HandleClose {
    static constexpr std::nullptr_t Invalid() { return nullptr; }
    static bool IsValid(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
    void operator()(HANDLE h) const { CloseHandle(h); }
};
using Handle = Scoped<HANDLE, HandleClose>;

// A directory search of FindFirstFileA.
struct FindHandleClose {
    static HANDLE Invalid() { return INVALID_HANDLE_VALUE; }
    void operator()(HANDLE h) const { ::FindClose(h); }
};
using FindHandle = Scoped<HANDLE, FindHandleClose>;

// Memory the system allocated for the caller with LocalAlloc (FormatMessage,
// crypt32's decoding).
struct LocalClose {
    static constexpr std::nullptr_t Invalid() { return nullptr; }
    void operator()(void* p) const { LocalFree(p); }
};
template <class T>
using LocalMemory = Scoped<T*, LocalClose>;

}  // namespace platform::win32
