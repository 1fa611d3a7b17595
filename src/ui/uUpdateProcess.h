// The small window shown while the downloaded files are backed up and copied
// into place: two gauges driven by WM_PROC_PROGRESS, closed by
// UM_PROGRESS_CLOSE, after which it frees itself.
#pragma once
#include <windows.h>

#include <cstddef>

#include "platform/types.h"
#include "uControls.h"

// What the progress form reads of the run: DM's update manager in the
// product, a fixture in tests.
struct TProgressSource {
    std::size_t FileCount = 0;  // the files to update: one unit of the step gauge each
};

class TfrmUpdateProcess : public ui::TWindow {
public:
    // Control ids: the panels are children of the form, each gauge a child
    // of its panel.
    enum : int {
        idPanelTotal = 101,
        idPanelStep,
        idGaugeTotal,
        idGaugeStep,
    };
    // Placement of the form's parts, in client pixels.
    static constexpr int kClientWidth = 322;
    static constexpr int kClientHeight = 116;
    static constexpr int kPanelLeft = 8;
    static constexpr int kTotalTop = 24;
    static constexpr int kStepTop = 72;
    static constexpr int kPanelWidth = 304;
    static constexpr int kPanelHeight = 22;

    // A new form for the source, hidden, without an owner: it lives until
    // its window is closed and frees itself then. Returns its window handle.
    // Throws platform::OsError or std::runtime_error when it cannot be made.
    static platform::Hwnd New(const TProgressSource& ASource);
    // The driver's factory: New, then shown modeless.
    static platform::Hwnd ShowNew(const TProgressSource& ASource);

    void FormCreate();
    // Hides the form and has it freed once the pending messages have been
    // processed, never inside the handler that asked for the close.
    void FormClose();
    LRESULT WMProcProgress(WPARAM AWParam, LPARAM ALParam);

    ui::TFont FFont;
    ui::TPanel RzPanel1;
    ui::TPanel RzPanel2;
    ui::TGauge GaugeTotal;
    ui::TGauge GaugeStep;

protected:
    LRESULT HandleMessage(UINT AMsg, WPARAM AWParam, LPARAM ALParam) override;

private:
    explicit TfrmUpdateProcess(const TProgressSource& ASource);
    // Only the end of the window releases the form.
    ~TfrmUpdateProcess() override;

    TProgressSource FSource;
};
