// Small helpers shared by the end-to-end tools: an owned handle, option
// parsing and hex output. The tools print plain ASCII only, so that Wine's
// console layer changes nothing; texts of the program under test are given
// as hexadecimal bytes.
#pragma once
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace e2e {

class Handle {
public:
    explicit Handle(HANDLE h = nullptr) : h_(h) {}
    ~Handle() { Reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE Get() const { return h_; }
    bool Valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
    void Reset(HANDLE h = nullptr)
    {
        if (Valid()) {
            const DWORD saved = GetLastError();
            CloseHandle(h_);
            SetLastError(saved);
        }
        h_ = h;
    }

private:
    HANDLE h_;
};

inline std::string Hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Prints one "key=value" line and flushes, so a script polling the output
// file sees it at once.
inline void Emit(const char* key, const std::string& value)
{
    std::printf("%s=%s\n", key, value.c_str());
    std::fflush(stdout);
}

[[noreturn]] inline void Fail(int status, const char* what)
{
    std::fprintf(stderr, "%s (error %lu)\n", what, GetLastError());
    std::fflush(stderr);
    std::exit(status);
}

// "--name value" options before the positional arguments.
class Options {
public:
    Options(int argc, char** argv, int first) : argc_(argc), argv_(argv), next_(first) {}

    // Returns false when the next argument is no option.
    bool Next(std::string& name, std::string& value)
    {
        if (next_ >= argc_ || std::strncmp(argv_[next_], "--", 2) != 0) {
            return false;
        }
        name = argv_[next_] + 2;
        if (name.empty()) {  // "--" ends the options
            ++next_;
            return false;
        }
        if (next_ + 1 >= argc_) {
            std::fprintf(stderr, "option --%s needs a value\n", name.c_str());
            std::exit(64);
        }
        value = argv_[next_ + 1];
        next_ += 2;
        return true;
    }
    int Rest() const { return next_; }

private:
    int argc_;
    char** argv_;
    int next_;
};

inline unsigned long ToNumber(const std::string& text)
{
    char* end = nullptr;
    const unsigned long n = std::strtoul(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0') {
        std::fprintf(stderr, "not a number: %s\n", text.c_str());
        std::exit(64);
    }
    return n;
}

}  // namespace e2e
