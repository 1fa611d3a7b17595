// The small window shown while the downloaded files are backed up and copied
// into place: two gauges driven by WM_PROC_PROGRESS, closed by
// UM_PROGRESS_CLOSE, after which it frees itself.
#pragma once
#include <cstdint>

#include "platform/types.h"

// A progress bar that keeps its position within 0 to MaxValue.
class TGauge {
public:
    void Attach(platform::Hwnd AWnd) { FWnd = AWnd; }
    int MaxValue() const { return FMaxValue; }
    int Progress() const { return FProgress; }
    void SetMaxValue(int AValue);
    void SetProgress(int AValue);

private:
    void Show();
    platform::Hwnd FWnd = 0;
    int FMaxValue = 100;
    int FProgress = 0;
};

class TfrmUpdateProcess {
public:
    // Creates the hidden form without an owner; FormCreate sizes the gauges
    // from DM's update manager. Throws platform::OsError when the window
    // cannot be made.
    TfrmUpdateProcess();
    TfrmUpdateProcess(const TfrmUpdateProcess&) = delete;
    TfrmUpdateProcess& operator=(const TfrmUpdateProcess&) = delete;

    // The driver's factory: a new form, shown modeless; its window handle.
    static platform::Hwnd ShowNew();

    void Show();
    platform::Hwnd Handle() const { return FHandle; }

    void FormCreate();
    // Closing frees the form once the pending messages have been processed.
    void FormClose();
    platform::LResult WMProcProgress(platform::WParam AWParam, platform::LParam ALParam);

    TGauge GaugeTotal;
    TGauge GaugeStep;

    // Placement of the form's parts, in client pixels.
    static constexpr int kClientWidth = 322;
    static constexpr int kClientHeight = 116;
    static constexpr int kPanelLeft = 8;
    static constexpr int kTotalTop = 24;
    static constexpr int kStepTop = 72;
    static constexpr int kPanelWidth = 304;
    static constexpr int kPanelHeight = 22;

private:
    // Only the window's end releases the form.
    ~TfrmUpdateProcess() = default;
    friend struct TfrmUpdateProcessAccess;

    platform::Hwnd FHandle = 0;
};
