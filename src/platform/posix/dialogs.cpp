#include <cstdio>

#include "../portable/internal.h"
#include "platform/dialogs.h"

namespace platform {

int MessageBoxBytes(Hwnd owner, const std::string& text, const std::string& caption, unsigned style)
{
    int answer = 0;
    if (detail::AskMessageBoxResponder({owner, text, caption, style}, answer)) {
        return answer;
    }
    // No user natively: show the box on stderr and take its preselected button.
    answer = DefaultButton(style);
    std::fprintf(stderr, "[message box] %s: %s (style 0x%X) -> %d\n", caption.c_str(), text.c_str(), style,
                 answer);
    return answer;
}

}  // namespace platform
