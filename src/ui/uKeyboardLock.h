// The keys that the keyboard lock swallows while the wizard is open: the
// decision alone, free of the system, so that it is testable everywhere.
#pragma once
#include <cstdint>

// LLKHF_ALTDOWN of KBDLLHOOKSTRUCT.flags: an Alt key is down.
constexpr std::uint32_t kLlkhfAltDown = 0x20;

// True when the event must be swallowed. The rules are tried in order and the
// first that matches decides; the key's direction does not matter:
//   1 VK_LWIN (91)       always
//   2 VK_ESCAPE (27)     with Ctrl down
//   3 VK_TAB (9)         with the Alt flag
//   4 VK_F4 (115)        with the Alt flag
//   5 VK_ESCAPE (27)     with the Alt flag
//   6 VK_SPACE (32)      with Ctrl down
//   7 VK_SNAPSHOT (44)   always
//   8 VK_LMENU (164)     always
// AFlags is KBDLLHOOKSTRUCT.flags; ACtrlDown is the high bit of
// GetAsyncKeyState(VK_CONTROL) at the moment of the event.
bool SwallowKey(std::uint32_t AVkCode, std::uint32_t AFlags, bool ACtrlDown);

// The rule that matched (1 to 8), 0 when none did: for traces and tests.
int MatchingKeyRule(std::uint32_t AVkCode, std::uint32_t AFlags, bool ACtrlDown);
