/*
 * Forms a window message number from an index above WM_PROC_BASE, then sends it, posts it, or only
 * returns the number.
 */
#include "uMessageUnit.h"

#include "platform/window.h"

platform::LResult TProcMessage::NotifyWindow(platform::Hwnd AWnd, std::uint8_t AIndex, platform::WParam AWParam,
                                             platform::LParam ALParam, std::uint8_t AMode)
{
    if (AWnd == 0) {
        return 0;
    }
    // AIndex 4 gives 1224 + 4 = 1228, WM_PROC_PROGRESS.
    const unsigned msg = WM_PROC_BASE + AIndex;
    switch (AMode) {
    case nmSend:
        return platform::SendMsg(AWnd, msg, AWParam, ALParam);
    case nmPost:
        // PostMsg's success becomes the result 1, its failure 0.
        return platform::PostMsg(AWnd, msg, AWParam, ALParam) ? 1 : 0;
    default:
        return static_cast<platform::LResult>(msg);
    }
}

platform::LResult TProcMessage::NotifyWindow(platform::Hwnd AWnd, std::uint8_t AIndex, platform::LParam ALParam,
                                             std::uint8_t AMode)
{
    return NotifyWindow(AWnd, AIndex, 0, ALParam, AMode);
}

TProcMessage& ProcMessage()
{
    static TProcMessage instance;
    return instance;
}
