#include <mutex>

#include "internal.h"
#include "platform/files.h"
#include "platform/text.h"

namespace platform {

namespace {

std::mutex g_treeMutex;
std::string g_tree;

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// The length of dir's text at the start of path (letters of either case,
// either separator), or 0 when path does not start with it.
std::size_t PrefixLength(const std::string& dir, const std::string& path)
{
    if (dir.empty() || path.size() < dir.size()) {
        return 0;
    }
    for (std::size_t i = 0; i < dir.size(); ++i) {
        const char a = dir[i];
        const char b = path[i];
        if (IsCp936LeadByte(static_cast<unsigned char>(a)) && i + 1 < dir.size()) {
            if (a != b || dir[i + 1] != path[i + 1]) {
                return 0;
            }
            ++i;
        } else if (!(IsSeparator(a) && IsSeparator(b)) && UpperAsciiChar(a) != UpperAsciiChar(b)) {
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
        if (i < path.size() && IsCp936LeadByte(static_cast<unsigned char>(path[i])) && i + 1 < path.size()) {
            ++i;
            continue;
        }
        if ((i == path.size() || IsSeparator(path[i])) && i > start && !IsSeparator(path[i - 1])) {
            if (detail::IsLinkAt(path.substr(0, i))) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace platform
