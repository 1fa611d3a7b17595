#include <mutex>

#include "internal.h"
#include "platform/files.h"
#include "platform/text.h"

namespace platform {

namespace {

std::mutex g_treeMutex;
std::string g_tree;

// Every 0x5C separates here, also one after a lead byte: the system reads
// the path in its own code page, where it may be a separator (1252) or the
// second byte of a character (936). Cutting at it checks one prefix more,
// which in code page 936 ends in a lone lead byte and names no entry, so no
// link is missed in either reading.
bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// The length of dir's text at the start of path (ASCII letters of either
// case, either separator), or 0 when path does not start with it. A second
// byte that looks like a letter is folded too: that can only take more paths
// for ones below the tree, which are then checked.
std::size_t PrefixLength(const std::string& dir, const std::string& path)
{
    if (dir.empty() || path.size() < dir.size()) {
        return 0;
    }
    for (std::size_t i = 0; i < dir.size(); ++i) {
        const char a = dir[i];
        const char b = path[i];
        if (!(IsSeparator(a) && IsSeparator(b)) && UpperAsciiChar(a) != UpperAsciiChar(b)) {
            return 0;
        }
    }
    return dir.size();
}

}  // namespace

void SetLinkFreeTree(const std::string& dir)
{
    std::string tree = dir;
    if (!tree.empty() && !IsSeparator(tree.back())) {
        tree += PathSeparator();
    }
    std::lock_guard<std::mutex> lock(g_treeMutex);
    g_tree = tree;
}

bool CrossesLinkBelowTree(const std::string& path)
{
    std::string tree;
    {
        std::lock_guard<std::mutex> lock(g_treeMutex);
        tree = g_tree;
    }
    const std::size_t start = PrefixLength(tree, path);
    if (start == 0) {
        return false;
    }
    // Each component below the tree, from the first to the last.
    for (std::size_t i = start; i <= path.size(); ++i) {
        if ((i == path.size() || IsSeparator(path[i])) && i > start && !IsSeparator(path[i - 1])) {
            if (detail::IsLinkAt(path.substr(0, i))) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace platform
