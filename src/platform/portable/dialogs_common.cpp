/*
 * Picks the button a message box focuses by default, working from the style bits alone.
 */
#include "platform/dialogs.h"

namespace platform {

int DefaultButton(unsigned style)
{
    struct Buttons {
        int ids[3];
        unsigned count;
    };
    static constexpr Buttons kByType[] = {
        {{kIdOk}, 1},                                 // MB_OK
        {{kIdOk, kIdCancel}, 2},                      // MB_OKCANCEL
        {{kIdAbort, kIdRetry, kIdIgnore}, 3},         // MB_ABORTRETRYIGNORE
        {{kIdYes, kIdNo, kIdCancel}, 3},              // MB_YESNOCANCEL
        {{kIdYes, kIdNo}, 2},                         // MB_YESNO
        {{kIdRetry, kIdCancel}, 2},                   // MB_RETRYCANCEL
        {{kIdCancel, kIdTryAgain, kIdContinue}, 3},   // MB_CANCELTRYCONTINUE
    };
    // The low four bits choose the button set and bits 8 to 11 the default's index in it; for
    // style 0x103 the set is Yes, No, Cancel and index 1 gives kIdNo.
    const unsigned type = style & 0xFu;
    if (type >= sizeof(kByType) / sizeof(kByType[0])) {
        return kIdOk;  // the system shows OK for unknown types
    }
    const Buttons& b = kByType[type];
    const unsigned def = (style & 0xF00u) >> 8;
    // An index past the set's count falls back to its first button.
    return def < b.count ? b.ids[def] : b.ids[0];
}

}  // namespace platform
