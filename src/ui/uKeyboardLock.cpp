/*
 * Decides, without calling the system, whether a low-level keyboard event is swallowed.
 * MatchingKeyRule walks kRules in order and returns the first match's number, counted from 1.
 * SwallowKey only tests that number against 0.
 */
#include "uKeyboardLock.h"

#include <iterator>

namespace {

enum class TCondition { None, CtrlDown, AltFlag };

struct TKeyRule {
    std::uint32_t VkCode;
    TCondition Condition;
};

// In the order in which the rules are tried.
constexpr TKeyRule kRules[] = {
    {91, TCondition::None},       // left Windows key
    {27, TCondition::CtrlDown},   // Ctrl+Esc
    {9, TCondition::AltFlag},     // Alt+Tab
    {115, TCondition::AltFlag},   // Alt+F4
    {27, TCondition::AltFlag},    // Alt+Esc
    {32, TCondition::CtrlDown},   // Ctrl+Space
    {44, TCondition::None},       // Print Screen
    {164, TCondition::None},      // left Alt
};
static_assert(std::size(kRules) == 8);

}  // namespace

int MatchingKeyRule(std::uint32_t AVkCode, std::uint32_t AFlags, bool ACtrlDown)
{
    const bool alt = (AFlags & kLlkhfAltDown) != 0;
    for (std::size_t i = 0; i < std::size(kRules); ++i) {
        const TKeyRule& rule = kRules[i];
        if (rule.VkCode != AVkCode) {
            continue;
        }
        // Example: Esc (27) with Ctrl down and the Alt flag set meets rule 2 and returns 2. With
        // only the Alt flag set, rule 2 fails and rule 5 returns 5.
        const bool met = rule.Condition == TCondition::None ||
                         (rule.Condition == TCondition::CtrlDown && ACtrlDown) ||
                         (rule.Condition == TCondition::AltFlag && alt);
        if (met) {
            return static_cast<int>(i) + 1;
        }
    }
    return 0;
}

bool SwallowKey(std::uint32_t AVkCode, std::uint32_t AFlags, bool ACtrlDown)
{
    return MatchingKeyRule(AVkCode, AFlags, ACtrlDown) != 0;
}
