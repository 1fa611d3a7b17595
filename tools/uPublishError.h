// The one error type of the publisher's tool: its text names the file or
// folder concerned and the cause.
#pragma once
#include <stdexcept>
#include <string>
#include <vector>

class TPublishError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// AHead, then each of ALines on a line of its own, indented: one error that
// names every file concerned.
inline std::string Lines(const std::string& AHead, const std::vector<std::string>& ALines)
{
    std::string text = AHead;
    for (const std::string& line : ALines) {
        text += "\n  " + line;
    }
    return text;
}
