// What the frames of zstd_vectors.h decode to, rebuilt by the tests: lines
// of numbers as seq writes them (see zstd_make_vectors.sh).
#pragma once
#include <cstddef>
#include <string>

namespace zstd_contents {

// A frame of zstd_vectors.h as its bytes.
template <std::size_t N>
std::string Frame(const char (&AVector)[N])
{
    return std::string(AVector, N - 1);
}

inline std::string Lines(int AFrom, int ATo)
{
    std::string text;
    for (int i = AFrom; i <= ATo; ++i) {
        text.append(std::to_string(i)).push_back('\n');
    }
    return text;
}

// kPlain's content.
inline std::string Small()
{
    return Lines(1, 500);
}

// kPatch's base.
inline std::string Base()
{
    return Lines(1, 20000);
}

// What kPatch makes of Base().
inline std::string New()
{
    std::string text;
    for (int i = 1; i <= 20000; ++i) {
        text.append(i == 1234 ? "changed" : i == 15000 ? "x y z" : std::to_string(i)).push_back('\n');
    }
    return text + Lines(7, 900);
}

}  // namespace zstd_contents
