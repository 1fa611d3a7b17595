/*
 * Shows a heap-allocated progress form that frees itself. New and ShowNew build it and hand back
 * only its window handle. WM_PROC_PROGRESS reports move its two gauges. A WM_CLOSE, also sent on
 * UM_PROGRESS_CLOSE, hides the form and posts kRelease, and on that message the form deletes
 * itself.
 */
#include "uUpdateProcess.h"

#include "platform/window.h"
#include "uMessageUnit.h"
#include "uUpdateManager.h"

namespace {

// Posted to itself by FormClose: the form is freed from the message loop.
constexpr UINT kRelease = WM_APP + 1;
constexpr COLORREF kOrange = RGB(255, 128, 0);

}  // namespace

TfrmUpdateProcess::TfrmUpdateProcess(const TProgressSource& ASource)
    : FFont(ui::MakeFont(12, false)), FSource(ASource)
{
    CreateForm(L"TfrmUpdateProcess", "更新本地文件", kClientWidth, kClientHeight, FFont.Get());

    // Each gauge fills its panel inside the panel's 1-pixel border.
    const COLORREF face = GetSysColor(COLOR_BTNFACE);
    RzPanel1.Create(Handle(), idPanelTotal, kPanelLeft, kTotalTop, kPanelWidth, kPanelHeight,
                    ui::TPanel::TBorder::Lowered, face, FFont.Get());
    RzPanel2.Create(Handle(), idPanelStep, kPanelLeft, kStepTop, kPanelWidth, kPanelHeight,
                    ui::TPanel::TBorder::Lowered, face, FFont.Get());
    // Example: with a border of 1 and a panel 300 by 20, the gauge is 298 by 18 at (1, 1).
    const int inside = RzPanel1.BorderWidth();
    GaugeTotal.Create(RzPanel1.Handle(), idGaugeTotal, inside, inside, kPanelWidth - 2 * inside,
                      kPanelHeight - 2 * inside, kOrange);
    GaugeStep.Create(RzPanel2.Handle(), idGaugeStep, inside, inside, kPanelWidth - 2 * inside,
                     kPanelHeight - 2 * inside, kOrange);
    FormCreate();
}

TfrmUpdateProcess::~TfrmUpdateProcess()
{
    // The parts go with the window, before the font they use.
    DestroyHandle();
}

platform::Hwnd TfrmUpdateProcess::New(const TProgressSource& ASource)
{
    // Owned by its window from here on (see kRelease).
    auto* form = new TfrmUpdateProcess(ASource);
    // No pointer is returned: the form is reached only by messages to this handle.
    return reinterpret_cast<platform::Hwnd>(form->Handle());
}

platform::Hwnd TfrmUpdateProcess::ShowNew(const TProgressSource& ASource)
{
    const platform::Hwnd form = New(ASource);
    HWND wnd = reinterpret_cast<HWND>(form);
    ShowWindow(wnd, SW_SHOWNORMAL);
    UpdateWindow(wnd);
    return form;
}

void TfrmUpdateProcess::FormCreate()
{
    GaugeTotal.SetMaxValue(2);
    GaugeStep.SetMaxValue(ui::GaugeValue(FSource.FileCount));
    GaugeTotal.SetProgress(0);
    GaugeStep.SetProgress(0);
}

void TfrmUpdateProcess::FormClose()
{
    ShowWindow(Handle(), SW_HIDE);
    // Posting rather than deleting here lets the handler that called FormClose return before the
    // destructor runs.
    PostMessageW(Handle(), kRelease, 0, 0);
}

LRESULT TfrmUpdateProcess::WMProcProgress(WPARAM AWParam, LPARAM ALParam)
{
    switch (ALParam) {
    case UM_PROGRESS_CLOSE:
        // Goes through FormClose, so the form is hidden and its release is queued.
        SendMessageW(Handle(), WM_CLOSE, 0, 0);
        // The form may be gone after this: nothing of it is touched.
        platform::ProcessMessages();
        break;
    case UM_PROGRESS_WORK:
        ui::MoveGauges(GaugeTotal, GaugeStep, AWParam, ALParam);
        // Pending messages are handled so the moved gauges can be drawn.
        platform::ProcessMessages();
        break;
    default:
        ui::MoveGauges(GaugeTotal, GaugeStep, AWParam, ALParam);
        break;
    }
    return 0;
}

LRESULT TfrmUpdateProcess::HandleMessage(UINT AMsg, WPARAM AWParam, LPARAM ALParam)
{
    switch (AMsg) {
    case WM_PROC_PROGRESS:
        return WMProcProgress(AWParam, ALParam);
    case WM_CLOSE:
        FormClose();
        return 0;
    case kRelease:
        // The destructor destroys the window; nothing of the form is used after this.
        delete this;
        return 0;
    default:
        return Default(AMsg, AWParam, ALParam);
    }
}
