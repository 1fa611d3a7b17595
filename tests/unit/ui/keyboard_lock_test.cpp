// The keyboard lock's rules as a table: which events are swallowed, and by
// which rule, in both builds.
#include <gtest/gtest.h>

#include <cstdint>

#include "uKeyboardLock.h"

namespace {

constexpr std::uint32_t kAlt = kLlkhfAltDown;
// Flags that must not count as the Alt flag: injected (0x10), extended (0x01),
// key up (0x80).
constexpr std::uint32_t kOtherFlags = 0x10 | 0x01 | 0x80;

struct TKeyCase {
    const char* Name;
    std::uint32_t VkCode;
    std::uint32_t Flags;
    bool CtrlDown;
    int Rule;  // the rule that swallows the event; 0: it passes
};

const TKeyCase kCases[] = {
    {"left Windows key", 91, 0, false, 1},
    {"left Windows key with Ctrl and Alt", 91, kAlt, true, 1},
    {"right Windows key", 92, 0, false, 0},
    {"right Windows key with Alt", 92, kAlt, false, 0},
    {"Ctrl+Esc", 27, 0, true, 2},
    {"Ctrl+Alt+Esc: the Ctrl rule comes first", 27, kAlt, true, 2},
    {"Esc alone", 27, 0, false, 0},
    {"Esc with other flags", 27, kOtherFlags, false, 0},
    {"Alt+Esc", 27, kAlt, false, 5},
    {"Alt+Tab", 9, kAlt, false, 3},
    {"Tab alone", 9, 0, false, 0},
    {"Ctrl+Tab", 9, 0, true, 0},
    {"Alt+F4", 115, kAlt, false, 4},
    {"Alt+F4 on its way up", 115, kAlt | 0x80, false, 4},
    {"F4 alone", 115, 0, false, 0},
    {"Ctrl+F4", 115, 0, true, 0},
    {"Ctrl+Space", 32, 0, true, 6},
    {"Space alone", 32, 0, false, 0},
    {"Alt+Space", 32, kAlt, false, 0},
    {"Print Screen", 44, 0, false, 7},
    {"Print Screen injected", 44, 0x10, false, 7},
    {"left Alt", 164, 0, false, 8},
    {"left Alt with its own Alt flag", 164, kAlt, false, 8},
    {"right Alt", 165, kAlt, false, 0},
    {"Alt itself (VK_MENU)", 18, kAlt, false, 0},
    {"left Ctrl", 162, 0, true, 0},
    {"letter N with Alt", 'N', kAlt, false, 0},
    {"Enter", 13, 0, false, 0},
};

TEST(KeyboardLock, SwallowsTheListedKeysByTheFirstMatchingRule)
{
    for (const TKeyCase& c : kCases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(MatchingKeyRule(c.VkCode, c.Flags, c.CtrlDown), c.Rule);
        EXPECT_EQ(SwallowKey(c.VkCode, c.Flags, c.CtrlDown), c.Rule != 0);
    }
}

}  // namespace
