// The real local-file progress form under Wine: made for a fixture source,
// driven by WM_PROC_PROGRESS through platform::SendMsg as the driver sends
// it, read back through its windows (the gauges answer PBM_GETPOS and
// PBM_GETRANGE).
#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/window.h"
#include "uControls.h"
#include "uMessageUnit.h"
#include "uUpdateProcess.h"

namespace {

// Position and upper range bound of one progress bar, as read back from the control; the defaulted
// == lets EXPECT_EQ compare a whole state at once.
struct TGaugeState {
    int Pos;
    int Max;
    bool operator==(const TGaugeState&) const = default;
};

// Found by gtest through argument-dependent lookup, so a failing comparison prints as "Pos of Max"
// instead of raw bytes.
void PrintTo(const TGaugeState& AState, std::ostream* AOut)
{
    *AOut << AState.Pos << " of " << AState.Max;
}

class ProgressFormTest : public ::testing::Test {
protected:
    // Sets up the platform's main-thread state before any form exists, then drains pending
    // messages so nothing left over from earlier work gets processed inside a form's handler,
    // where the pending-message test would count it.
    void SetUp() override
    {
        platform::InitMainThread();
        platform::ProcessMessages();
    }

    // The IsWindow guard skips tests that already closed their form, since a second close would
    // reach no window.
    void TearDown() override
    {
        // The form frees itself only through its close.
        if (IsWindow(Form)) {
            Send(0, UM_PROGRESS_CLOSE);
        }
    }

    // A hidden form (hiding a shown window costs Wine two seconds without a
    // window manager).
    HWND Make(std::size_t AFileCount)
    {
        // New hands back a platform handle that is cast to HWND. Each call overwrites Form, so a
        // test that makes several forms closes each one before making the next.
        Form = reinterpret_cast<HWND>(TfrmUpdateProcess::New(TProgressSource{AFileCount}));
        return Form;
    }

    // Goes through platform::SendMsg, not SendMessageW, the same route the driver takes; the error
    // test relies on this path carrying an exception back to the sender.
    platform::LResult Send(platform::WParam AWParam, platform::LParam ACode)
    {
        return platform::SendMsg(reinterpret_cast<platform::Hwnd>(Form), WM_PROC_PROGRESS, AWParam, ACode);
    }

    // The gauges are children of their panels, not of the form, so the lookup takes two steps: the
    // panel id on the form, then the gauge id inside that panel.
    HWND Gauge(int APanel, int AGauge) const { return GetDlgItem(GetDlgItem(Form, APanel), AGauge); }

    TGaugeState State(int APanel, int AGauge) const
    {
        HWND gauge = Gauge(APanel, AGauge);
        // PBM_GETRANGE with FALSE returns the high limit, so Max is the top of the range; the low
        // limit is not checked.
        return {static_cast<int>(SendMessageW(gauge, PBM_GETPOS, 0, 0)),
                static_cast<int>(SendMessageW(gauge, PBM_GETRANGE, FALSE, 0))};
    }
    TGaugeState Total() const { return State(TfrmUpdateProcess::idPanelTotal, TfrmUpdateProcess::idGaugeTotal); }
    TGaugeState Step() const { return State(TfrmUpdateProcess::idPanelStep, TfrmUpdateProcess::idGaugeStep); }

    HWND Form = nullptr;
};

// The window rectangle comes in screen coordinates. Treated as two POINTs (top-left and
// bottom-right), it is mapped into the parent's client coordinates.
RECT PlaceIn(HWND AWnd, HWND AParent)
{
    RECT r;
    GetWindowRect(AWnd, &r);
    MapWindowPoints(nullptr, AParent, reinterpret_cast<POINT*>(&r), 2);
    return r;
}

// An ASSERT in a void helper returns only from the helper. Each edge is compared on its own so a
// failure names the edge that differs.
void ExpectPlace(HWND AWnd, HWND AParent, RECT AExpected)
{
    ASSERT_NE(AWnd, nullptr);
    const RECT r = PlaceIn(AWnd, AParent);
    EXPECT_EQ(r.left, AExpected.left);
    EXPECT_EQ(r.top, AExpected.top);
    EXPECT_EQ(r.right, AExpected.right);
    EXPECT_EQ(r.bottom, AExpected.bottom);
}

TEST_F(ProgressFormTest, AFixedTopMostFormWithTwoGaugesInSunkenPanels)
{
    Make(5);
    EXPECT_EQ(ui::WindowTextBytes(Form), "更新本地文件");
    RECT client;
    GetClientRect(Form, &client);
    // Client area expected at 322 by 116 pixels.
    EXPECT_EQ(client.right, 322);
    EXPECT_EQ(client.bottom, 116);
    const LONG_PTR style = GetWindowLongPtrW(Form, GWL_STYLE);
    EXPECT_EQ(style & WS_SYSMENU, 0) << "no buttons in the caption bar";
    EXPECT_EQ(style & WS_THICKFRAME, 0) << "fixed size";
    EXPECT_NE(GetWindowLongPtrW(Form, GWL_EXSTYLE) & WS_EX_TOPMOST, 0);
    EXPECT_EQ(GetWindow(Form, GW_OWNER), nullptr);
    EXPECT_FALSE(IsWindowVisible(Form)) << "New leaves the showing to the caller";

    const struct {
        int Panel;
        int Gauge;
        int Top;
    } parts[] = {
        {TfrmUpdateProcess::idPanelTotal, TfrmUpdateProcess::idGaugeTotal, 24},
        {TfrmUpdateProcess::idPanelStep, TfrmUpdateProcess::idGaugeStep, 72},
    };
    for (const auto& p : parts) {
        SCOPED_TRACE(p.Top);
        HWND panel = GetDlgItem(Form, p.Panel);
        // For the total panel this expects (8,24)-(312,46) in the form, and (1,1)-(303,21) for its
        // gauge inside it: a one-pixel inset for the sunken border.
        ExpectPlace(panel, Form, {8, p.Top, 8 + 304, p.Top + 22});
        ExpectPlace(Gauge(p.Panel, p.Gauge), panel, {1, 1, 1 + 302, 1 + 20});
    }
    // The total gauge has two units, one per pass. The "both passes" case shows an END moving it
    // from 0 to 1.
    EXPECT_EQ(Total(), (TGaugeState{0, 2}));
    EXPECT_EQ(Step(), (TGaugeState{0, 5})) << "one unit per file to update";
}

TEST_F(ProgressFormTest, ReportsMoveTheGaugesWithinTheirRange)
{
    using TReports = std::vector<std::pair<platform::WParam, platform::LParam>>;
    // WORK sets the step position to its wParam rather than adding to it, so reports of 0, 1 and 2
    // leave the step at 2, not 3.
    const TReports backupPass = {{0, UM_PROGRESS_WORK}, {1, UM_PROGRESS_WORK}, {2, UM_PROGRESS_WORK}};
    const struct {
        const char* Name;
        std::size_t Files;
        TReports Reports;
        TGaugeState Total;
        TGaugeState Step;
    } cases[] = {
        {"nothing yet", 3, {}, {0, 2}, {0, 3}},
        {"the backup pass", 3, backupPass, {0, 2}, {2, 3}},
        {"its end", 3, {{0, UM_PROGRESS_WORK}, {1, UM_PROGRESS_WORK}, {2, UM_PROGRESS_WORK}, {0, UM_PROGRESS_END}},
         {1, 2}, {0, 3}},
        {"both passes",
         3,
         {{0, UM_PROGRESS_WORK}, {1, UM_PROGRESS_WORK}, {2, UM_PROGRESS_WORK}, {0, UM_PROGRESS_END},
          {0, UM_PROGRESS_WORK}, {1, UM_PROGRESS_WORK}, {2, UM_PROGRESS_WORK}},
         {1, 2}, {2, 3}},
        {"begin resets the step and sets its maximum", 3, {{2, UM_PROGRESS_WORK}, {10, UM_PROGRESS_BEGIN}}, {0, 2},
         {0, 10}},
        {"work past the maximum fills the step", 3, {{7, UM_PROGRESS_WORK}}, {0, 2}, {3, 3}},
        {"more ends than steps fill the total", 3,
         {{0, UM_PROGRESS_END}, {0, UM_PROGRESS_END}, {0, UM_PROGRESS_END}}, {2, 2}, {0, 3}},
        {"other codes change nothing", 3,
         {{1, UM_PROGRESS_WORK}, {9, 400}, {9, 405}, {9, UM_ALL_DONE}, {9, UM_STATUS_TEXT}}, {0, 2}, {1, 3}},
        {"no files", 0, {{0, UM_PROGRESS_WORK}}, {0, 2}, {0, 0}},
        {"a value past the int range stays at its top", 3,
         {{0xFFFFFFF0u, UM_PROGRESS_BEGIN}, {0xFFFFFFF0u, UM_PROGRESS_WORK}}, {0, 2}, {0x7FFFFFFF, 0x7FFFFFFF}},
    };
    // Each case gets a fresh form and closes it at the end. The IsWindow check confirms the close
    // ended the window before the next Make replaces Form.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Make(c.Files);
        for (const auto& [w, code] : c.Reports) {
            // Every report returns 0 whatever its code.
            EXPECT_EQ(Send(w, code), 0);
        }
        EXPECT_EQ(Total(), c.Total);
        EXPECT_EQ(Step(), c.Step);
        Send(0, UM_PROGRESS_CLOSE);
        EXPECT_FALSE(IsWindow(Form));
    }
}

// Only WORK and CLOSE process the queue inside the handler. A marker posted to another window is
// counted once during the send only for those codes; the later ProcessMessages delivers it in
// every other case, so the count always ends at 1.
TEST_F(ProgressFormTest, OnlyWorkAndCloseProcessThePendingMessages)
{
    const struct {
        platform::LParam Code;
        bool Processes;
    } cases[] = {
        {UM_PROGRESS_BEGIN, false}, {UM_PROGRESS_WORK, true}, {UM_PROGRESS_END, false},
        {UM_PROGRESS_CLOSE, true},  {405, false},
    };
    // A user message number of its own, so that other traffic to the hidden window is not counted
    // as the marker.
    constexpr unsigned kMarker = platform::kWmUser + 77;
    int delivered = 0;
    platform::HiddenWindow other([&delivered](unsigned AMsg, platform::WParam, platform::LParam) {
        delivered += AMsg == kMarker ? 1 : 0;
        return platform::LResult{0};
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Code);
        Make(3);
        delivered = 0;
        ASSERT_TRUE(platform::PostMsg(other.Handle(), kMarker, 0, 0));
        Send(1, c.Code);
        EXPECT_EQ(delivered, c.Processes ? 1 : 0);
        platform::ProcessMessages();
        EXPECT_EQ(delivered, 1);
        // The CLOSE case has already ended the form, hence the guard.
        if (IsWindow(Form)) {
            Send(0, UM_PROGRESS_CLOSE);
        }
    }
}

TEST_F(ProgressFormTest, CloseHidesTheShownFormAndEndsItsWindow)
{
    // ShowNew, unlike New, leaves the form visible.
    const platform::Hwnd form = TfrmUpdateProcess::ShowNew(TProgressSource{2});
    Form = reinterpret_cast<HWND>(form);
    EXPECT_TRUE(IsWindowVisible(Form));
    Send(0, UM_PROGRESS_WORK);
    EXPECT_EQ(Send(0, UM_PROGRESS_CLOSE), 0);
    EXPECT_FALSE(IsWindow(Form)) << "the close's own processing ends the window";
    // Reports after the end reach no window.
    EXPECT_EQ(Send(1, UM_PROGRESS_WORK), 0);
    EXPECT_EQ(Send(0, UM_PROGRESS_CLOSE), 0);
}

TEST_F(ProgressFormTest, AnErrorOfAMessageItProcessesReachesTheSender)
{
    // The form processes the pending messages inside its handler: an error
    // of one of them travels through the form's window procedure too.
    platform::HiddenWindow failing([](unsigned, platform::WParam AWParam, platform::LParam) -> platform::LResult {
        throw std::runtime_error("pending " + std::to_string(AWParam));
    });
    Make(3);
    // Posted rather than sent, so the message is still pending when the form processes the queue
    // inside its WORK handler.
    ASSERT_TRUE(platform::PostMsg(failing.Handle(), platform::kWmUser + 1, 7, 0));
    try {
        Send(2, UM_PROGRESS_WORK);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "pending 7");
    }
    // The step already reads 2: the report moved the gauge before the pending messages were
    // processed and the exception thrown.
    EXPECT_EQ(Step(), (TGaugeState{2, 3}));
    // The exception does not come back on a later send, because the pending message was consumed
    // by the earlier one.
    EXPECT_NO_THROW(Send(0, UM_PROGRESS_END)) << "reported once";
    EXPECT_EQ(Total(), (TGaugeState{1, 2}));
}

}  // namespace
