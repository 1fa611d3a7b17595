/*
 * Splits a command line into arguments with the quote and backslash rules of the C runtime, and
 * serves the process's own arguments from a list that is loaded on first use or set by SetArgs.
 * Args loads the list through detail::LoadProcessArgs only while none is held, under g_argsMutex;
 * SetArgs takes the same mutex to replace it. ArgCount and ArgAt read through Args.
 */
#include <mutex>
#include <optional>

#include "internal.h"
#include "platform/process.h"
#include "platform/text.h"

namespace platform {

namespace {

std::mutex g_argsMutex;
// Empty until the first Args call or a SetArgs; once filled it is replaced only by SetArgs.
std::optional<std::vector<std::string>> g_args;

const std::vector<std::string>& Args()
{
    std::lock_guard<std::mutex> lock(g_argsMutex);
    if (!g_args) {
        g_args = detail::LoadProcessArgs();
    }
    return *g_args;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// Blanks outside quotes end an argument, and a quote toggles quoting and is dropped; for the line
// a "b c" d\"e  the three arguments are a, b c and d"e.
std::vector<std::string> SplitCommandLine(const std::string& line)
{
    std::vector<std::string> out;
    std::size_t i = 0;
    const std::size_t n = line.size();
    while (true) {
        while (i < n && IsBlank(line[i])) {
            ++i;
        }
        if (i >= n) {
            break;
        }
        std::string arg;
        bool quoted = false;
        // Inside quotes a blank belongs to the argument; a quote left open runs to the end of the
        // line.
        while (i < n && (quoted || !IsBlank(line[i]))) {
            // The runtime reads a double-byte character of the system's code
            // page whole: its second byte may equal a backslash and is none.
            if (IsAnsiLeadByte(static_cast<unsigned char>(line[i])) && i + 1 < n) {
                arg.append(line, i, 2);
                i += 2;
                continue;
            }
            if (line[i] == '\\') {
                std::size_t slashes = 0;
                while (i < n && line[i] == '\\') {
                    ++slashes;
                    ++i;
                }
                if (i < n && line[i] == '"') {
                    // 2n backslashes + quote: n backslashes, the quote toggles;
                    // 2n+1: n backslashes and a literal quote.
                    arg.append(slashes / 2, '\\');
                    if (slashes % 2 == 1) {
                        arg += '"';
                        ++i;
                    }
                } else {
                    // A run of backslashes before any byte other than a quote is copied unchanged.
                    arg.append(slashes, '\\');
                }
                continue;
            }
            if (line[i] == '"') {
                if (quoted && i + 1 < n && line[i + 1] == '"') {
                    arg += '"';  // "" inside quotes is one literal quote
                    i += 2;
                    continue;
                }
                quoted = !quoted;
                ++i;
                continue;
            }
            arg += line[i++];
        }
        // A pair of quotes alone yields an empty argument here, and it is kept.
        out.push_back(std::move(arg));
    }
    return out;
}

int ArgCount() { return static_cast<int>(Args().size()); }

// Positions count from 1, the first value after the program name; 0, negatives and positions past
// ArgCount give an empty string.
std::string ArgAt(int position)
{
    const auto& args = Args();
    if (position < 1 || static_cast<std::size_t>(position) > args.size()) {
        return {};
    }
    return args[static_cast<std::size_t>(position) - 1];
}

// argv[0], the program name, is skipped and a null entry becomes an empty string; the list is
// built before the lock is taken.
void SetArgs(int argc, char** argv)
{
    std::vector<std::string> values;
    for (int i = 1; i < argc; ++i) {
        values.emplace_back(argv[i] != nullptr ? argv[i] : "");
    }
    std::lock_guard<std::mutex> lock(g_argsMutex);
    g_args = std::move(values);
}

}  // namespace platform
