// One owner per kernel handle, never copied (internal to the Win32 layer).
#pragma once
#include <windows.h>

namespace platform::win32 {

class ScopedHandle {
public:
    ScopedHandle() = default;
    explicit ScopedHandle(HANDLE h) : h_(h) {}
    ~ScopedHandle() { Close(); }
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;
    ScopedHandle(ScopedHandle&& o) noexcept : h_(o.Take()) {}
    ScopedHandle& operator=(ScopedHandle&& o) noexcept
    {
        if (this != &o) {
            Close();
            h_ = o.Take();
        }
        return *this;
    }
    bool Valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
    HANDLE Get() const { return h_; }
    HANDLE Take()
    {
        HANDLE h = h_;
        h_ = nullptr;
        return h;
    }
    void Close()
    {
        if (Valid()) {
            // The caller may still want the error of the call that failed.
            const DWORD saved = GetLastError();
            CloseHandle(h_);
            SetLastError(saved);
        }
        h_ = nullptr;
    }

private:
    HANDLE h_ = nullptr;
};

}  // namespace platform::win32
