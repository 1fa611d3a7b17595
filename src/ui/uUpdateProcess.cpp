#include "uUpdateProcess.h"

#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <string>

#include "platform/files.h"
#include "platform/text.h"
#include "platform/window.h"
#include "uDM.h"
#include "uMessageUnit.h"

namespace {

const wchar_t kClassName[] = L"TfrmUpdateProcess";
// Sent to itself by FormClose: the form is destroyed from the message loop,
// never inside the handler that asked for the close.
constexpr UINT kRelease = WM_APP + 1;
constexpr COLORREF kOrange = RGB(255, 128, 0);

HWND AsHwnd(platform::Hwnd AWnd)
{
    return reinterpret_cast<HWND>(AWnd);
}

}  // namespace

struct TfrmUpdateProcessAccess {
    static LRESULT CALLBACK WindowProc(HWND AWnd, UINT AMsg, WPARAM AWParam, LPARAM ALParam);
    static void Register();
};

void TGauge::SetMaxValue(int AValue)
{
    FMaxValue = std::max(0, AValue);
    FProgress = std::min(FProgress, FMaxValue);
    Show();
}

void TGauge::SetProgress(int AValue)
{
    FProgress = std::clamp(AValue, 0, FMaxValue);
    Show();
}

void TGauge::Show()
{
    if (FWnd == 0) {
        return;
    }
    SendMessageW(AsHwnd(FWnd), PBM_SETRANGE32, 0, FMaxValue);
    SendMessageW(AsHwnd(FWnd), PBM_SETPOS, static_cast<WPARAM>(FProgress), 0);
}

void TfrmUpdateProcessAccess::Register()
{
    static const bool registered = [] {
        INITCOMMONCONTROLSEX controls{sizeof controls, ICC_PROGRESS_CLASS};
        InitCommonControlsEx(&controls);
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = &TfrmUpdateProcessAccess::WindowProc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
        wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
        wc.lpszClassName = kClassName;
        if (!RegisterClassExW(&wc)) {
            throw platform::OsError("RegisterClassExW(TfrmUpdateProcess)", GetLastError());
        }
        return true;
    }();
    (void)registered;
}

LRESULT CALLBACK TfrmUpdateProcessAccess::WindowProc(HWND AWnd, UINT AMsg, WPARAM AWParam, LPARAM ALParam)
{
    if (AMsg == WM_NCCREATE) {
        const auto* cs = reinterpret_cast<const CREATESTRUCTW*>(ALParam);
        SetWindowLongPtrW(AWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* form = reinterpret_cast<TfrmUpdateProcess*>(GetWindowLongPtrW(AWnd, GWLP_USERDATA));
    if (!form) {
        return DefWindowProcW(AWnd, AMsg, AWParam, ALParam);
    }
    switch (AMsg) {
    case WM_PROC_PROGRESS:
        return form->WMProcProgress(AWParam, ALParam);
    case WM_CLOSE:
        form->FormClose();
        return 0;
    case kRelease:
        DestroyWindow(AWnd);
        return 0;
    case WM_PAINT: {
        // The sunken frames of the two panels that hold the gauges.
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(AWnd, &ps);
        for (int top : {TfrmUpdateProcess::kTotalTop, TfrmUpdateProcess::kStepTop}) {
            RECT r{TfrmUpdateProcess::kPanelLeft, top, TfrmUpdateProcess::kPanelLeft + TfrmUpdateProcess::kPanelWidth,
                   top + TfrmUpdateProcess::kPanelHeight};
            DrawEdge(dc, &r, BDR_SUNKENOUTER, BF_RECT);
        }
        EndPaint(AWnd, &ps);
        return 0;
    }
    case WM_NCDESTROY:
        SetWindowLongPtrW(AWnd, GWLP_USERDATA, 0);
        delete form;
        return DefWindowProcW(AWnd, AMsg, AWParam, ALParam);
    default:
        return DefWindowProcW(AWnd, AMsg, AWParam, ALParam);
    }
}

TfrmUpdateProcess::TfrmUpdateProcess()
{
    TfrmUpdateProcessAccess::Register();
    const DWORD style = WS_POPUP | WS_CAPTION | WS_CLIPCHILDREN;
    const DWORD exStyle = WS_EX_DLGMODALFRAME | WS_EX_TOPMOST;
    RECT r{0, 0, kClientWidth, kClientHeight};
    AdjustWindowRectEx(&r, style, FALSE, exStyle);
    const int width = r.right - r.left;
    const int height = r.bottom - r.top;
    const int left = (GetSystemMetrics(SM_CXSCREEN) - width) / 2;
    const int top = (GetSystemMetrics(SM_CYSCREEN) - height) / 2;
    const std::wstring caption = platform::WideFromCp936("更新本地文件");
    HWND wnd = CreateWindowExW(exStyle, kClassName, caption.c_str(), style, left, top, width, height, nullptr,
                               nullptr, GetModuleHandleW(nullptr), this);
    if (!wnd) {
        throw platform::OsError("CreateWindowExW(TfrmUpdateProcess)", GetLastError());
    }
    FHandle = reinterpret_cast<platform::Hwnd>(wnd);
    // The gauges fill their panels inside the panels' 1-pixel frames.
    TGauge* gauges[] = {&GaugeTotal, &GaugeStep};
    const int tops[] = {kTotalTop, kStepTop};
    for (int i = 0; i < 2; ++i) {
        HWND bar = CreateWindowExW(0, PROGRESS_CLASSW, L"", WS_CHILD | WS_VISIBLE | PBS_SMOOTH, kPanelLeft + 1,
                                   tops[i] + 1, kPanelWidth - 2, kPanelHeight - 2, wnd, nullptr,
                                   GetModuleHandleW(nullptr), nullptr);
        SendMessageW(bar, PBM_SETBARCOLOR, 0, kOrange);
        SendMessageW(bar, PBM_SETBKCOLOR, 0, GetSysColor(COLOR_BTNFACE));
        gauges[i]->Attach(reinterpret_cast<platform::Hwnd>(bar));
    }
    FormCreate();
}

platform::Hwnd TfrmUpdateProcess::ShowNew()
{
    auto* form = new TfrmUpdateProcess();
    form->Show();
    return form->Handle();
}

void TfrmUpdateProcess::Show()
{
    ShowWindow(AsHwnd(FHandle), SW_SHOWNORMAL);
    UpdateWindow(AsHwnd(FHandle));
}

void TfrmUpdateProcess::FormCreate()
{
    GaugeTotal.SetMaxValue(2);
    GaugeStep.SetMaxValue(DM && DM->FUpdateManager ? static_cast<int>(DM->FUpdateManager->FUpdateFiles.size()) : 0);
    GaugeTotal.SetProgress(0);
    GaugeStep.SetProgress(0);
}

void TfrmUpdateProcess::FormClose()
{
    ShowWindow(AsHwnd(FHandle), SW_HIDE);
    PostMessageW(AsHwnd(FHandle), kRelease, 0, 0);
}

platform::LResult TfrmUpdateProcess::WMProcProgress(platform::WParam AWParam, platform::LParam ALParam)
{
    switch (ALParam) {
    case UM_PROGRESS_BEGIN:
        GaugeStep.SetProgress(0);
        GaugeStep.SetMaxValue(static_cast<int>(AWParam));
        break;
    case UM_PROGRESS_WORK:
        GaugeStep.SetProgress(static_cast<int>(AWParam));
        platform::ProcessMessages();
        break;
    case UM_PROGRESS_END:
        GaugeTotal.SetProgress(GaugeTotal.Progress() + 1);
        GaugeStep.SetProgress(0);
        break;
    case UM_PROGRESS_CLOSE:
        SendMessageW(AsHwnd(FHandle), WM_CLOSE, 0, 0);
        // The form may be gone after this: nothing of it is touched.
        platform::ProcessMessages();
        break;
    default:
        break;
    }
    return 0;
}
