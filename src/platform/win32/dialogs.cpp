#include <windows.h>

#include "../portable/internal.h"
#include "platform/dialogs.h"
#include "platform/text.h"

namespace platform {

int MessageBoxBytes(Hwnd owner, const std::string& text, const std::string& caption, unsigned style)
{
    int answer = 0;
    if (detail::AskMessageBoxResponder({owner, text, caption, style}, answer)) {
        return answer;
    }
    // The texts are GB2312 whatever the system's code page: convert them
    // explicitly so they show on a Windows of any display language.
    const std::wstring wtext = WideFromCp936(text);
    const std::wstring wcaption = WideFromCp936(caption);
    return MessageBoxW(reinterpret_cast<HWND>(owner), wtext.c_str(), wcaption.c_str(), style);
}

}  // namespace platform
