// The real wizard window under Wine: created with a fixture source in place
// of the update manager, driven by WM_COMMAND/BN_CLICKED to its buttons and
// by the status and progress messages, read back through its controls.
#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/debug.h"
#include "platform/dialogs.h"
#include "platform/files.h"
#include "platform/pump.h"
#include "platform/window.h"
#include "scratch_dir.h"
#include "uMessageUnit.h"
#include "uUpdate.h"
#include "uUpdateManager.h"

namespace {

// Window text as bytes, compared directly with the UTF-8 literals in these tests.
std::string Text(HWND AWnd)
{
    return ui::WindowTextBytes(AWnd);
}

// Asks the control itself, not the wrapper, so the checks see what the bar really holds.
int GaugePos(const ui::TGauge& AGauge)
{
    return static_cast<int>(SendMessageW(AGauge.Handle(), PBM_GETPOS, 0, 0));
}

// FALSE selects the high limit of the range.
int GaugeMax(const ui::TGauge& AGauge)
{
    return static_cast<int>(SendMessageW(AGauge.Handle(), PBM_GETRANGE, FALSE, 0));
}

// Every record gets the same 32-character checksum text.
std::unique_ptr<TFileRcd> Rcd(const char* AName, const char* APath, const char* ASize, const char* AVersion)
{
    auto r = std::make_unique<TFileRcd>();
    r->Name = AName;
    r->Path = APath;
    r->Size = ASize;
    r->Version = AVersion;
    r->MD5 = "0123456789ABCDEF0123456789ABCDEF";
    return r;
}

// What the download start saw of the wizard at the moment of the call.
struct TStartSeen {
    bool Updating;
    bool NextEnabled;
    bool PreviousEnabled;
    std::string FileName;
    // TotalMax and StepPos are read from the wrappers at the moment StartDownload is called.
    int TotalMax;
    int StepPos;
};

class WizardTest : public ::testing::Test {
protected:
    // Message boxes go to the responder, which records each call and returns Answer instead of
    // showing anything. Files has three entries and sets FileCount. Records has seven, among them
    // a null entry, two note files differing only in case and folder, and a non-ASCII path, so the
    // file list's filtering is exercised.
    void SetUp() override
    {
        platform::InitMainThread();
        platform::SetMessageBoxResponder([this](const platform::MessageBoxCall& ACall) {
            Boxes.push_back(ACall);
            return Answer;
        });
        Files = {"Main.exe", "Plugins\\Report.dll", "Note.txt"};
        Records.Add(Rcd("Main.exe", "Main.exe", "1024", "2.0.0.1"));
        Records.Add(Rcd("Report.dll", "Plugins\\Report.dll", "2048", "1.2.0.5"));
        Records.Add(Rcd("Unchanged.dll", "Unchanged.dll", "512", ""));
        Records.Add(Rcd("NOTE.TXT", "NOTE.TXT", "10", ""));
        Records.Add(Rcd("note.txt", "sub\\note.txt", "10", ""));
        // A null record; the file list test shows that FillFileList skips it.
        Records.Add(std::unique_ptr<TFileRcd>());
        Records.Add(Rcd("说明.doc", "文档\\说明.doc", "77", "1.0"));
    }

    void TearDown() override
    {
        // The wizard is destroyed before the responder is cleared. Its destruction also releases
        // the keyboard hook and MainNotifyWnd, as the hook test checks.
        Form.reset();
        platform::SetMessageBoxResponder({});
    }

    // StartDownload reads *Form, so it may run only while a wizard exists; here it is always
    // called from inside a click on that wizard. It records the wizard's state and then runs the
    // optional Transfer.
    TWizardSource Source(std::uint8_t AKind)
    {
        TWizardSource s;
        s.UpdateKind = AKind;
        s.FileCount = Files.size();
        s.FileRcds = &Records;
        s.ProgramDir = ProgramDir.Path();
        s.UpdateDir = UpdateDir.Path();
        s.StartDownload = [this] {
            TfrmUpdate& f = *Form;
            Starts.push_back({f.FUpdating, IsWindowEnabled(f.btnNext) != FALSE,
                              IsWindowEnabled(f.btnPrevious) != FALSE, Text(f.lblFileName.Handle()),
                              f.GaugeTotal.MaxValue(), f.GaugeStep.Progress()});
            // Other is set only by the modal tests; it records whether the modal run had disabled
            // that window.
            if (Other) {
                OtherEnabled.push_back(IsWindowEnabled(Other) != FALSE);
            }
            if (Transfer) {
                Transfer();
            }
        };
        return s;
    }

    // The wizard as ShowWizard creates it, hidden (hiding a shown window
    // costs Wine two seconds without a window manager).
    TfrmUpdate& Make(std::uint8_t AKind = 0)
    {
        // The old wizard is destroyed before the new one is made, so two wizards never exist at
        // once. Creating one sets the global MainNotifyWnd and HookHandle.
        Form.reset();
        Form = std::make_unique<TfrmUpdate>(Source(AKind));
        return *Form;
    }

    // Sends WM_COMMAND just as the button would. This bypasses the button's own disabled state, so
    // the "disabled buttons take no click" steps show that the wizard checks that state itself.
    void Click(int AId)
    {
        HWND button = GetDlgItem(Form->Handle(), AId);
        ASSERT_NE(button, nullptr);
        SendMessageW(Form->Handle(), WM_COMMAND, MAKEWPARAM(AId, BN_CLICKED), reinterpret_cast<LPARAM>(button));
    }

    // A plain SendMessageW; a status text arriving this way is not read (see the status text
    // tests).
    LRESULT Send(unsigned AMsg, WPARAM AWParam, LPARAM ALParam)
    {
        return SendMessageW(Form->Handle(), AMsg, AWParam, ALParam);
    }

    // Through the platform, as the download worker sends.
    LRESULT SendOwn(unsigned AMsg, WPARAM AWParam, LPARAM ALParam)
    {
        // The one route whose status-text wParam the wizard reads as a string address.
        return platform::SendMsg(reinterpret_cast<platform::Hwnd>(Form->Handle()), AMsg, AWParam, ALParam);
    }

    std::string Title() { return Text(Form->pnlTitle.Handle()); }

    // ProgramDir holds Protocol.txt and UpdateDir holds Note.txt for the text tests.
    ScratchDir ProgramDir;
    ScratchDir UpdateDir;
    std::vector<std::string> Files;
    TPointerList Records;
    std::vector<TStartSeen> Starts;
    std::vector<platform::MessageBoxCall> Boxes;
    // The default answer refuses a close during the download unless a test sets IDOK.
    int Answer = IDCANCEL;
    HWND Other = nullptr;
    std::vector<bool> OtherEnabled;
    // Run by the download's start, as the queue runs inside the modal loop.
    std::function<void()> Transfer;
    // Declared last, so it is destroyed before the records and folders its source points to.
    std::unique_ptr<TfrmUpdate> Form;
};

// ---------------------------------------------------------------------------
// Pages and buttons

TEST_F(WizardTest, ClicksWalkThePagesWithTheirTitlesAndButtons)
{
    // A step with Click of none clicks nothing: the first one checks the state at creation, and
    // every later one sends UM_ALL_DONE.
    const int none = 0;
    const struct {
        int Click;  // button clicked before the check; 0: a report of all done
        const char* Title;
        bool Previous;
        const char* Next;
        bool NextEnabled;
        int Starts;
        int ModalResult;
    } steps[] = {
        {none, "[1] 欢迎", false, "下一步(&N)", true, 0, 0},
        {TfrmUpdate::idBtnNext, "[2] 授权协议", true, "我同意(&A)", true, 0, 0},
        {TfrmUpdate::idBtnPrevious, "[1] 欢迎", false, "下一步(&N)", true, 0, 0},
        {TfrmUpdate::idBtnPrevious, "[1] 欢迎", false, "下一步(&N)", true, 0, 0},
        {TfrmUpdate::idBtnNext, "[2] 授权协议", true, "我同意(&A)", true, 0, 0},
        {TfrmUpdate::idBtnNext, "[3] 修改内容", true, "下一步(&N)", true, 0, 0},
        {TfrmUpdate::idBtnNext, "[4] 升级文件", true, "下一步(&N)", true, 0, 0},
        {TfrmUpdate::idBtnPrevious, "[3] 修改内容", true, "下一步(&N)", true, 0, 0},
        {TfrmUpdate::idBtnNext, "[4] 升级文件", true, "下一步(&N)", true, 0, 0},
        {TfrmUpdate::idBtnNext, "[5] 升级进度", false, "下一步(&N)", false, 1, 0},
        // Disabled buttons take no click.
        {TfrmUpdate::idBtnNext, "[5] 升级进度", false, "下一步(&N)", false, 1, 0},
        {TfrmUpdate::idBtnPrevious, "[5] 升级进度", false, "下一步(&N)", false, 1, 0},
        {none, "[5] 升级进度", false, "下一步(&N)", true, 1, 0},
        {TfrmUpdate::idBtnNext, "[6] 升级完成", false, "完成(&C)", true, 1, TfrmUpdate::mrCancel},
    };
    // Previous on the welcome page stays there. Entering the progress page (index 4) disables both
    // buttons and starts the download once; ALL_DONE enables Next; Next then reaches the finish
    // page and sets mrCancel.
    TfrmUpdate& f = Make();
    int n = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE("step " + std::to_string(n++));
        if (s.Click == none) {
            // n has already been incremented, so n > 1 means this is not the first step.
            if (n > 1) {
                Send(WM_PROC_STATUS, 0, UM_ALL_DONE);
            }
        } else {
            Click(s.Click);
        }
        EXPECT_EQ(Title(), s.Title);
        EXPECT_EQ(IsWindowEnabled(f.btnPrevious) != FALSE, s.Previous);
        EXPECT_EQ(Text(f.btnNext), s.Next);
        EXPECT_EQ(IsWindowEnabled(f.btnNext) != FALSE, s.NextEnabled);
        EXPECT_EQ(static_cast<int>(Starts.size()), s.Starts);
        EXPECT_EQ(f.ModalResult(), s.ModalResult);
    }
    EXPECT_EQ(f.FCurrentPage, 5);
    EXPECT_EQ(f.Page.ActivePageIndex(), 5);
}

TEST_F(WizardTest, TheCaptionsOfTheFormAreReplacedAtCreation)
{
    TfrmUpdate& f = Make();
    EXPECT_EQ(Title(), "[1] 欢迎");
    EXPECT_EQ(Text(f.btnNext), "下一步(&N)");
    EXPECT_EQ(Text(f.Handle()), "自动升级");
    EXPECT_EQ(Text(f.btnAbout), "关于(&A)");
    // The about button is shown but disabled.
    EXPECT_FALSE(IsWindowEnabled(f.btnAbout));
    EXPECT_EQ(Text(f.btnClose), "退出(&X)");
    EXPECT_EQ(f.PageCount(), 6);
    // Every tab is hidden, so only the buttons move between pages.
    for (int i = 0; i < f.PageCount(); ++i) {
        EXPECT_FALSE(f.Page.TabVisible(i)) << "page " << i;
    }
    RECT client;
    GetClientRect(f.Handle(), &client);
    // Client area expected at 506 by 323 pixels.
    EXPECT_EQ(client.right, 506);
    EXPECT_EQ(client.bottom, 323);
    const LONG_PTR style = GetWindowLongPtrW(f.Handle(), GWL_STYLE);
    const LONG_PTR exStyle = GetWindowLongPtrW(f.Handle(), GWL_EXSTYLE);
    EXPECT_EQ(style & WS_SYSMENU, 0) << "no buttons in the caption bar";
    EXPECT_EQ(style & WS_THICKFRAME, 0) << "fixed size";
    EXPECT_NE(exStyle & WS_EX_TOPMOST, 0);
}

TEST_F(WizardTest, GoToPageOutOfRangeOnlyStoresTheIndex)
{
    TfrmUpdate& f = Make();
    Click(TfrmUpdate::idBtnNext);
    // Out-of-range indexes are stored without changing the shown page, its title or its buttons.
    for (int index : {-1, 6, 100}) {
        SCOPED_TRACE(index);
        f.GoToPage(index);
        EXPECT_EQ(f.FCurrentPage, index);
        EXPECT_EQ(f.Page.ActivePageIndex(), 1);
        EXPECT_EQ(Title(), "[2] 授权协议");
        EXPECT_EQ(Text(f.btnNext), "我同意(&A)");
        EXPECT_TRUE(IsWindowEnabled(f.btnPrevious));
    }
    // btnPrevious stayed enabled: from the stored 6 it leads to the finish
    // page, which ends the wizard.
    f.GoToPage(6);
    Click(TfrmUpdate::idBtnPrevious);
    EXPECT_EQ(f.Page.ActivePageIndex(), 5);
    EXPECT_EQ(Title(), "[6] 升级完成");
    EXPECT_EQ(f.ModalResult(), TfrmUpdate::mrCancel);
}

// ---------------------------------------------------------------------------
// The download

TEST_F(WizardTest, TheProgressPageStartsTheDownloadOnceWithTheGaugesReady)
{
    TfrmUpdate& f = Make();
    // The label and step gauge are dirtied first to show that the start clears them.
    f.lblFileName.SetCaption("old text");
    f.GaugeStep.SetMaxValue(10);
    f.GaugeStep.SetProgress(7);
    for (int i = 0; i < 4; ++i) {
        Click(TfrmUpdate::idBtnNext);
    }
    ASSERT_EQ(Starts.size(), 1u);
    const TStartSeen& seen = Starts[0];
    EXPECT_TRUE(seen.Updating);
    EXPECT_FALSE(seen.NextEnabled);
    EXPECT_FALSE(seen.PreviousEnabled);
    EXPECT_EQ(seen.FileName, "");
    // One unit per file to update, not per row of the list.
    EXPECT_EQ(seen.TotalMax, 3);
    EXPECT_EQ(ListView_GetItemCount(f.lsvFiles), 0) << "the list fills when the wizard is shown";
    EXPECT_EQ(seen.StepPos, 0);
    // A second entry of the page starts nothing more.
    f.GoToPage(4);
    EXPECT_EQ(Starts.size(), 1u);
}

TEST_F(WizardTest, ProgressReportsMoveTheGaugesWithinTheirRange)
{
    const struct {
        const char* Name;
        std::vector<std::pair<WPARAM, LPARAM>> Reports;
        int TotalPos, TotalMax, StepPos, StepMax;
    } cases[] = {
        {"nothing yet", {}, 0, 3, 0, 100},
        {"begin", {{500, UM_PROGRESS_BEGIN}}, 0, 3, 0, 500},
        {"begin and work", {{500, UM_PROGRESS_BEGIN}, {120, UM_PROGRESS_WORK}}, 0, 3, 120, 500},
        {"work past the step", {{500, UM_PROGRESS_BEGIN}, {900, UM_PROGRESS_WORK}}, 0, 3, 500, 500},
        {"a lower maximum lowers the position",
         {{500, UM_PROGRESS_BEGIN}, {400, UM_PROGRESS_WORK}, {300, UM_PROGRESS_BEGIN}}, 0, 3, 0, 300},
        {"end", {{500, UM_PROGRESS_BEGIN}, {500, UM_PROGRESS_WORK}, {0, UM_PROGRESS_END}}, 1, 3, 0, 500},
        {"more ends than files",
         {{0, UM_PROGRESS_END}, {0, UM_PROGRESS_END}, {0, UM_PROGRESS_END}, {0, UM_PROGRESS_END}, {0, UM_PROGRESS_END}},
         3, 3, 0, 100},
        {"close is ignored", {{500, UM_PROGRESS_BEGIN}, {250, UM_PROGRESS_WORK}, {0, UM_PROGRESS_CLOSE}}, 0, 3, 250, 500},
        {"other codes are ignored", {{500, UM_PROGRESS_BEGIN}, {250, UM_PROGRESS_WORK}, {7, 405}, {7, 400}, {7, 103}},
         0, 3, 250, 500},
        {"a size past the int range fills the step",
         {{0xFFFFFFF0u, UM_PROGRESS_BEGIN}, {0xFFFFFFF0u, UM_PROGRESS_WORK}}, 0, 3, 0x7FFFFFFF, 0x7FFFFFFF},
        {"all done fills both", {{500, UM_PROGRESS_BEGIN}, {10, UM_PROGRESS_WORK}, {0, UM_PROGRESS_END}}, 1, 3, 0, 500},
    };
    // Make does not clear Starts, so it is cleared here for each case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Starts.clear();
        TfrmUpdate& f = Make();
        for (int i = 0; i < 4; ++i) {
            Click(TfrmUpdate::idBtnNext);
        }
        for (const auto& [w, l] : c.Reports) {
            EXPECT_EQ(Send(WM_PROC_PROGRESS, w, l), 0);
        }
        EXPECT_EQ(GaugePos(f.GaugeTotal), c.TotalPos);
        EXPECT_EQ(GaugeMax(f.GaugeTotal), c.TotalMax);
        EXPECT_EQ(GaugePos(f.GaugeStep), c.StepPos);
        EXPECT_EQ(GaugeMax(f.GaugeStep), c.StepMax);
    }
}

// The step gauge repaints only when its whole-number percentage changes. With a range of 1000: 5
// and 9 are 0%, no repaint; 10 is 1%, repaint; 19 is still 1%; 500 is 50%, repaint, and 500 again
// is not; 2000 clamps to 1000, 100%, repaint; 3000 clamps to 100% again, no repaint.
TEST_F(WizardTest, AGaugeRepaintsAtOnceWhenItsPercentageChanges)
{
    TfrmUpdate& f = Make();
    for (int i = 0; i < 4; ++i) {
        Click(TfrmUpdate::idBtnNext);
    }
    // The window is shown so paints actually happen; SW_SHOWNOACTIVATE leaves focus alone.
    ShowWindow(f.Handle(), SW_SHOWNOACTIVATE);
    UpdateWindow(f.Handle());
    Send(WM_PROC_PROGRESS, 1000, UM_PROGRESS_BEGIN);
    const struct {
        WPARAM Work;
        bool Repaints;
    } steps[] = {{5, false}, {9, false}, {10, true}, {19, false}, {500, true}, {500, false}, {2000, true}, {3000, false}};
    for (const auto& s : steps) {
        SCOPED_TRACE(s.Work);
        const int before = f.GaugeStep.PaintCount();
        Send(WM_PROC_PROGRESS, s.Work, UM_PROGRESS_WORK);
        EXPECT_EQ(f.GaugeStep.PaintCount() > before, s.Repaints);
    }
}

TEST_F(WizardTest, AllDoneFillsTheGaugesStopsTheAnimationAndEnablesNext)
{
    TfrmUpdate& f = Make();
    for (int i = 0; i < 4; ++i) {
        Click(TfrmUpdate::idBtnNext);
    }
    Send(WM_PROC_PROGRESS, 800, UM_PROGRESS_BEGIN);
    Send(WM_PROC_PROGRESS, 200, UM_PROGRESS_WORK);
    EXPECT_TRUE(f.Animator.Animate());
    EXPECT_FALSE(IsWindowEnabled(f.btnNext));
    EXPECT_EQ(Text(f.lblUpdateProcess.Handle()), "正在升级,请稍候...");

    // ALL_DONE moves the total to its range of 3 and the step to its range of 800, whatever was
    // reported before.
    Send(WM_PROC_STATUS, 0, UM_ALL_DONE);
    EXPECT_EQ(GaugePos(f.GaugeTotal), 3);
    EXPECT_EQ(GaugePos(f.GaugeStep), 800);
    EXPECT_TRUE(IsWindowEnabled(f.btnNext));
    EXPECT_FALSE(IsWindowEnabled(f.btnPrevious));
    EXPECT_FALSE(f.Animator.Animate());
    EXPECT_EQ(Text(f.lblUpdateProcess.Handle()), "文件下载完成!");
    const int image = f.Animator.ImageIndex();
    // The timer message is sent directly with the animator's timer id instead of waiting for the
    // delay.
    SendMessageW(f.Animator.Handle(), WM_TIMER, ui::TAnimator::kTimerId, 0);
    EXPECT_EQ(f.Animator.ImageIndex(), image) << "a stopped animation stands still";
}

TEST_F(WizardTest, TheAnimationStartsAtImageSixAndCyclesEightImages)
{
    TfrmUpdate& f = Make();
    EXPECT_TRUE(f.Animator.Animate());
    // The delay is 200 ms.
    EXPECT_EQ(f.Animator.Delay(), 200u);
    EXPECT_EQ(f.imgAni.Count(), 8);
    EXPECT_EQ(f.imgIcon.Count(), 7);
    std::vector<int> seen{f.Animator.ImageIndex()};
    for (int i = 0; i < 3; ++i) {
        SendMessageW(f.Animator.Handle(), WM_TIMER, ui::TAnimator::kTimerId, 0);
        seen.push_back(f.Animator.ImageIndex());
    }
    // It starts at image 6 and wraps modulo 8: 6, 7, 0, 1.
    EXPECT_EQ(seen, (std::vector<int>{6, 7, 0, 1}));
}

TEST_F(WizardTest, StatusTextsShowInTheFileLabelAndZeroIsIgnored)
{
    TfrmUpdate& f = Make();
    for (int i = 0; i < 4; ++i) {
        Click(TfrmUpdate::idBtnNext);
    }
    std::string text = "正在下载文件 Plugins\\Report.dll";
    SendOwn(WM_PROC_STATUS, reinterpret_cast<WPARAM>(&text), UM_STATUS_TEXT);
    // The label keeps the text as it was during the send; changing the string afterwards does not
    // reach it.
    text = "changed after the send";
    EXPECT_EQ(Text(f.lblFileName.Handle()), "正在下载文件 Plugins\\Report.dll");

    SendOwn(WM_PROC_STATUS, 0, UM_STATUS_TEXT);
    EXPECT_EQ(Text(f.lblFileName.Handle()), "正在下载文件 Plugins\\Report.dll");
    // A negative wParam is no text either, nor is another code.
    SendOwn(WM_PROC_STATUS, static_cast<WPARAM>(-5), UM_STATUS_TEXT);
    SendOwn(WM_PROC_STATUS, reinterpret_cast<WPARAM>(&text), UM_FILE_DONE);
    EXPECT_EQ(Text(f.lblFileName.Handle()), "正在下载文件 Plugins\\Report.dll");
    EXPECT_EQ(Text(f.lblUpdateProcess.Handle()), "正在升级,请稍候...");
}

// The wParam of a status text is the address of the sender's text only in
// the worker's own send; the same message from anyone else is not read, be
// its number a live text's address (the label would show it) or none.
TEST_F(WizardTest, AStatusTextPostedOrSentByAnyoneElseIsNotRead)
{
    TfrmUpdate& f = Make();
    for (int i = 0; i < 4; ++i) {
        Click(TfrmUpdate::idBtnNext);
    }
    std::string shown = "正在下载文件 Main.exe";
    SendOwn(WM_PROC_STATUS, reinterpret_cast<WPARAM>(&shown), UM_STATUS_TEXT);
    const std::string other = "another sender's text";
    const HWND wnd = f.Handle();
    // Three numbers: the address of a live string, a small value and a large one. None of them may
    // reach the label.
    const WPARAM numbers[] = {reinterpret_cast<WPARAM>(&other), 0x10, 0x7FFF0000};
    for (const WPARAM w : numbers) {
        SCOPED_TRACE(w);
        const struct {
            const char* name;
            std::function<void()> deliver;
        } ways[] = {
            {"posted by another thread",
             [&] {
                 // The thread is joined before pumping, so the message is already queued when
                 // ProcessMessages runs.
                 std::thread([wnd, w] { PostMessageW(wnd, WM_PROC_STATUS, w, UM_STATUS_TEXT); }).join();
                 platform::ProcessMessages();
             }},
            {"posted by this thread",
             [&] {
                 PostMessageW(wnd, WM_PROC_STATUS, w, UM_STATUS_TEXT);
                 platform::ProcessMessages();
             }},
            {"sent by another thread",
             [&] {
                 // A send from another thread is delivered only while this thread pumps, so it
                 // pumps until the sender returns, for at most 10 s.
                 std::atomic<bool> done{false};
                 std::thread sender([&] {
                     SendMessageW(wnd, WM_PROC_STATUS, w, UM_STATUS_TEXT);
                     done = true;
                 });
                 EXPECT_TRUE(platform::PumpMessagesUntil([&] { return done.load(); }, 10000));
                 sender.join();
             }},
            {"sent by this thread, not through the platform", [&] { Send(WM_PROC_STATUS, w, UM_STATUS_TEXT); }},
        };
        for (const auto& way : ways) {
            SCOPED_TRACE(way.name);
            way.deliver();
            EXPECT_EQ(Text(f.lblFileName.Handle()), "正在下载文件 Main.exe");
        }
    }
}

// ---------------------------------------------------------------------------
// Leaving the wizard

TEST_F(WizardTest, CloseBeforeTheDownloadEndsAtOnceAndAfterItAsks)
{
    const struct {
        const char* Name;
        int PagesBefore;  // clicks on btnNext before btnClose
        int Answer;
        int Boxes;
        int ModalResult;
    } cases[] = {
        {"welcome page", 0, IDOK, 0, TfrmUpdate::mrCancel},
        {"file list", 3, IDOK, 0, TfrmUpdate::mrCancel},
        {"downloading, cancelled", 4, IDCANCEL, 1, 0},
        {"downloading, confirmed", 4, IDOK, 1, TfrmUpdate::mrCancel},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Boxes.clear();
        Answer = c.Answer;
        TfrmUpdate& f = Make();
        for (int i = 0; i < c.PagesBefore; ++i) {
            Click(TfrmUpdate::idBtnNext);
        }
        Click(TfrmUpdate::idBtnClose);
        ASSERT_EQ(static_cast<int>(Boxes.size()), c.Boxes);
        EXPECT_EQ(f.ModalResult(), c.ModalResult);
        // The form is enabled again after the box closes.
        EXPECT_TRUE(IsWindowEnabled(f.Handle())) << "enabled again after the box";
        if (c.Boxes) {
            EXPECT_EQ(Boxes[0].text, "正在升级,确认要放弃升级吗?");
            // The low four bits of the style pick the button set; MB_DEFBUTTON2 makes Cancel the
            // default.
            EXPECT_EQ(Boxes[0].style & 0xF, static_cast<unsigned>(MB_OKCANCEL));
            EXPECT_EQ(Boxes[0].style & MB_DEFMASK, static_cast<unsigned>(MB_DEFBUTTON2));
        }
        // Only the cases that reached the progress page started a download.
        EXPECT_EQ(Starts.size(), c.PagesBefore >= 4 ? 1u : 0u);
        Starts.clear();
    }
}

TEST_F(WizardTest, OnlyAMandatoryUpdateDisablesTheExitButton)
{
    const struct {
        std::uint8_t Kind;
        bool Enabled;
    } cases[] = {{0, true}, {1, true}, {2, false}, {3, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.Kind));
        TfrmUpdate& f = Make(c.Kind);
        EXPECT_EQ(IsWindowEnabled(f.btnClose) != FALSE, c.Enabled);
        // Neither a click nor a close from elsewhere leaves a mandatory update.
        Click(TfrmUpdate::idBtnClose);
        EXPECT_EQ(f.ModalResult(), c.Enabled ? TfrmUpdate::mrCancel : 0);
        // Back on the welcome page, a WM_CLOSE that were allowed would end the wizard at once,
        // without a box.
        f.GoToPage(0);
        Send(WM_CLOSE, 0, 0);
        EXPECT_EQ(f.ModalResult(), c.Enabled ? TfrmUpdate::mrCancel : 0);
    }
}

TEST_F(WizardTest, AModalRunEndsOnTheFinishPage)
{
    TfrmUpdate& f = Make();
    // The messages posted below queue up before ShowModal and run inside its loop. Four Next
    // clicks start the download (recording Other as disabled), ALL_DONE enables Next, and the last
    // Next reaches the finish page, which ends the run.
    ShowWindow(f.Handle(), SW_HIDE);
    Other = CreateWindowExW(0, L"STATIC", L"other", WS_POPUP | WS_VISIBLE, 0, 0, 10, 10, nullptr, nullptr,
                            GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(Other, nullptr);
    HWND form = f.Handle();
    auto post = [form](int AId) {
        PostMessageW(form, WM_COMMAND, MAKEWPARAM(AId, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(form, AId)));
    };
    for (int i = 0; i < 4; ++i) {
        post(TfrmUpdate::idBtnNext);
    }
    // Queued behind the clicks: the end of the download, then the last click.
    PostMessageW(form, WM_PROC_STATUS, 0, UM_ALL_DONE);
    post(TfrmUpdate::idBtnNext);
    const int result = f.ShowModal();
    EXPECT_EQ(result, TfrmUpdate::mrCancel);
    EXPECT_EQ(Starts.size(), 1u);
    EXPECT_EQ(OtherEnabled, std::vector<bool>{false}) << "the other window is disabled during the run";
    EXPECT_EQ(f.FCurrentPage, 5);
    EXPECT_EQ(Title(), "[6] 升级完成");
    // The run ends with the wizard hidden.
    EXPECT_FALSE(IsWindowVisible(f.Handle()));
    EXPECT_TRUE(IsWindowEnabled(Other)) << "enabled again after the run";
    DestroyWindow(Other);
    Other = nullptr;
}

// A transfer that pumps lets every click through to the wizard while it
// runs: a confirmed close waits for the transfer's end, and no click starts
// a second download or leaves the progress page meanwhile.
TEST_F(WizardTest, ClicksDuringAPumpedTransferNeitherStartAnotherNorCutItShort)
{
    Answer = IDOK;
    TfrmUpdate& f = Make();
    ShowWindow(f.Handle(), SW_HIDE);
    HWND form = f.Handle();
    auto post = [form](int AId) {
        PostMessageW(form, WM_COMMAND, MAKEWPARAM(AId, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(form, AId)));
    };
    int pageDuring = -1;
    int resultDuring = -1;
    std::size_t boxesDuring = 0;
    // Inside the download start, clicks and a WM_CLOSE are queued and then pumped. The pump's
    // clock is a counter, not real time, so the ten PumpIfDue calls do not depend on timing. Both
    // closes ask and are confirmed, setting mrCancel, yet the page stays at 4 and no second
    // download starts.
    Transfer = [&] {
        post(TfrmUpdate::idBtnClose);
        post(TfrmUpdate::idBtnNext);
        post(TfrmUpdate::idBtnPrevious);
        PostMessageW(form, WM_CLOSE, 0, 0);
        post(TfrmUpdate::idBtnNext);
        std::uint64_t ticks = 0;
        const platform::ThreadPump pump([] { platform::ProcessMessages(); }, 1, [&ticks] { return ++ticks; });
        for (int i = 0; i < 10; ++i) {
            platform::PumpIfDue();
        }
        pageDuring = f.FCurrentPage;
        resultDuring = f.ModalResult();
        boxesDuring = Boxes.size();
    };
    for (int i = 0; i < 4; ++i) {
        post(TfrmUpdate::idBtnNext);
    }
    const int result = f.ShowModal();
    EXPECT_EQ(Starts.size(), 1u);
    EXPECT_EQ(boxesDuring, 2u) << "btnClose and the close from elsewhere each ask, during the transfer";
    EXPECT_EQ(pageDuring, 4);
    EXPECT_EQ(resultDuring, TfrmUpdate::mrCancel);
    EXPECT_EQ(result, TfrmUpdate::mrCancel);
    // The confirmed close ends the run only after the transfer returns, still on the progress
    // page.
    EXPECT_EQ(f.FCurrentPage, 4);
}

TEST_F(WizardTest, AnErrorInTheModalRunReachesItsCallerWithTheOtherWindowsEnabledAgain)
{
    TfrmUpdate& f = Make();
    Other = CreateWindowExW(0, L"STATIC", L"other", WS_POPUP | WS_VISIBLE, 0, 0, 10, 10, nullptr, nullptr,
                            GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(Other, nullptr);
    // A window whose handler throws; its posted message is processed inside the modal loop.
    platform::HiddenWindow failing([](unsigned, platform::WParam, platform::LParam) -> platform::LResult {
        throw std::runtime_error("from a window of the run");
    });
    ASSERT_TRUE(platform::PostMsg(failing.Handle(), platform::kWmUser + 1, 0, 0));
    try {
        f.ShowModal();
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "from a window of the run");
    }
    // Even after the exception, the other window is enabled again and the wizard is hidden.
    EXPECT_TRUE(IsWindowEnabled(Other));
    EXPECT_FALSE(IsWindowVisible(f.Handle()));
    DestroyWindow(Other);
    Other = nullptr;
}

TEST_F(WizardTest, TheWizardIsTheNotifyTargetAndHoldsTheKeyboardLockWhileItExists)
{
    // Cleared first, so the check cannot pass on a value left over from before.
    MainNotifyWnd = 0;
    TfrmUpdate& f = Make();
    EXPECT_EQ(MainNotifyWnd, reinterpret_cast<platform::Hwnd>(f.Handle()));
    EXPECT_NE(HookHandle.Get(), nullptr);
    Form.reset();
    EXPECT_EQ(HookHandle.Get(), nullptr);
    EXPECT_EQ(MainNotifyWnd, 0u);
}

TEST_F(WizardTest, TheHookSwallowsTheRulesEventsAndPassesTheOthers)
{
    Make();
    // Ctrl is up here: the Ctrl rules do not match.
    ASSERT_EQ(GetAsyncKeyState(VK_CONTROL) & 0x8000, 0);
    const struct {
        DWORD Vk;
        DWORD Flags;
        bool Swallowed;
    } cases[] = {
        {VK_LWIN, 0, true},          {VK_RWIN, 0, false},        {VK_TAB, LLKHF_ALTDOWN, true},
        {VK_TAB, 0, false},          {VK_F4, LLKHF_ALTDOWN, true}, {VK_F4, 0, false},
        {VK_ESCAPE, LLKHF_ALTDOWN, true}, {VK_ESCAPE, 0, false},  {VK_SPACE, 0, false},
        {VK_SNAPSHOT, 0, true},      {VK_LMENU, 0, true},        {VK_RMENU, LLKHF_ALTDOWN, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Vk);
        KBDLLHOOKSTRUCT key{};
        key.vkCode = c.Vk;
        key.flags = c.Flags;
        for (WPARAM direction : {WM_KEYDOWN, WM_KEYUP, WM_SYSKEYDOWN, WM_SYSKEYUP}) {
            // The hook is called directly with a made-up event; a return of 1 means the event is
            // swallowed. Left Win, Alt+Tab, Alt+F4, Alt+Esc, Print Screen and left Alt are
            // swallowed in every direction, while right Win and right Alt pass.
            const LRESULT r = LowLevelKeyboardProc(HC_ACTION, direction, reinterpret_cast<LPARAM>(&key));
            EXPECT_EQ(r == 1, c.Swallowed) << "direction " << direction;
        }
        // A negative code is always passed on.
        EXPECT_NE(LowLevelKeyboardProc(-1, WM_KEYDOWN, reinterpret_cast<LPARAM>(&key)), 1);
    }
}

// ---------------------------------------------------------------------------
// Texts and the file list

TEST_F(WizardTest, TheTextsComeFromTheirFilesWithAnyLineEnd)
{
    // The built-in agreement is used only when Protocol.txt is missing; an empty file gives no
    // lines.
    const std::vector<std::string> builtIn = TfrmUpdate::DefaultProtocol();
    const struct {
        const char* Name;
        const char* Protocol;  // null: no file
        const char* Note;
        std::vector<std::string> ProtocolLines;
        std::vector<std::string> NoteLines;
    } cases[] = {
        {"no files", nullptr, nullptr, builtIn, {}},
        {"empty agreement", "", nullptr, {}, {}},
        {"CR LF, LF and CR", "一\r\n二\n三\r四", "甲\n\n乙\r\n", {"一", "二", "三", "四"}, {"甲", "", "乙"}},
        {"a last line end makes no line", "条款\r\n", "x\r", {"条款"}, {"x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Both files are removed so each case starts with neither; a delete of a missing file
        // fails without effect.
        DeleteFileA((ProgramDir / "Protocol.txt").c_str());
        DeleteFileA((UpdateDir / "Note.txt").c_str());
        if (c.Protocol) {
            WriteFileBytes(ProgramDir / "Protocol.txt", c.Protocol);
        }
        if (c.Note) {
            WriteFileBytes(UpdateDir / "Note.txt", c.Note);
        }
        TfrmUpdate& f = Make();
        f.FormShow();
        EXPECT_EQ(ui::MemoLines(f.mmoProtocol), c.ProtocolLines);
        EXPECT_EQ(ui::MemoLines(f.mmoNote), c.NoteLines);
    }
}

TEST_F(WizardTest, TheFileListShowsEveryEntryButNoteTxtInItsColumns)
{
    TfrmUpdate& f = Make();
    f.FormShow();
    // Four rows from seven records: the null entry and both note files are left out. The columns
    // are name, size, version and path, and every row uses image 0.
    const std::vector<std::vector<std::string>> rows = {
        {"Main.exe", "1024", "2.0.0.1", "Main.exe"},
        {"Report.dll", "2048", "1.2.0.5", "Plugins\\Report.dll"},
        {"Unchanged.dll", "512", "", "Unchanged.dll"},
        {"说明.doc", "77", "1.0", "文档\\说明.doc"},
    };
    ASSERT_EQ(ListView_GetItemCount(f.lsvFiles), static_cast<int>(rows.size()));
    for (std::size_t r = 0; r < rows.size(); ++r) {
        for (int c = 0; c < 4; ++c) {
            wchar_t buffer[256] = {};
            LVITEMW item{};
            item.iSubItem = c;
            item.pszText = buffer;
            item.cchTextMax = 256;
            // wParam selects the row and iSubItem the column.
            SendMessageW(f.lsvFiles, LVM_GETITEMTEXTW, r, reinterpret_cast<LPARAM>(&item));
            EXPECT_EQ(ui::Bytes(buffer), rows[r][static_cast<std::size_t>(c)]) << "row " << r << " column " << c;
        }
        LVITEMW image{};
        image.mask = LVIF_IMAGE;
        image.iItem = static_cast<int>(r);
        SendMessageW(f.lsvFiles, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&image));
        EXPECT_EQ(image.iImage, 0);
    }
    const struct {
        const char* Caption;
        int Width;
        int Format;
    } columns[] = {{"文件名", 100, LVCFMT_LEFT}, {"  大小", 60, LVCFMT_LEFT}, {"新版本", 65, LVCFMT_CENTER},
                   {"    目录", 145, LVCFMT_LEFT}};
    for (int c = 0; c < 4; ++c) {
        SCOPED_TRACE(c);
        wchar_t buffer[64] = {};
        LVCOLUMNW column{};
        column.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_FMT;
        column.pszText = buffer;
        column.cchTextMax = 64;
        ASSERT_TRUE(SendMessageW(f.lsvFiles, LVM_GETCOLUMNW, c, reinterpret_cast<LPARAM>(&column)));
        EXPECT_EQ(ui::Bytes(buffer), columns[c].Caption);
        EXPECT_EQ(column.cx, columns[c].Width);
        EXPECT_EQ(column.fmt & LVCFMT_JUSTIFYMASK, columns[c].Format);
    }
    // The list is not emptied first.
    f.FillFileList();
    EXPECT_EQ(ListView_GetItemCount(f.lsvFiles), 8);
}

TEST_F(WizardTest, TheNotesAreLeftOutByTheFileNameOfTheirPath)
{
    // A record is left out when the file name part of its Path equals Note.txt in any case; Name
    // plays no part. Extensions, folders named Note.txt and longer names are kept.
    const struct {
        const char* Name;
        const char* Path;
        bool Shown;
    } cases[] = {
        {"Note.txt", "Note.txt", false},
        {"Note.txt", "Readme.txt", true},  // named like the notes, installed elsewhere
        {"Readme.txt", "Note.txt", false},
        {"x", "NOTE.TXT", false},
        {"x", "sub\\note.TXT", false},
        {"Note.txt", "Note.txt.bak", true},
        {"Note.txt", "Note.txt\\a.txt", true},
        {"Note.txt", "MyNote.txt", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Name) + " at " + c.Path);
        // The fixture's records are replaced by the single case record, which the next Make picks
        // up.
        Records.Clear();
        Records.Add(Rcd(c.Name, c.Path, "10", ""));
        TfrmUpdate& f = Make();
        f.FillFileList();
        ASSERT_EQ(ListView_GetItemCount(f.lsvFiles), c.Shown ? 1 : 0);
        if (c.Shown) {
            wchar_t buffer[64] = {};
            LVITEMW item{};
            item.iSubItem = 3;
            item.pszText = buffer;
            item.cchTextMax = 64;
            SendMessageW(f.lsvFiles, LVM_GETITEMTEXTW, 0, reinterpret_cast<LPARAM>(&item));
            EXPECT_EQ(ui::Bytes(buffer), c.Path);
        }
    }
}

// ---------------------------------------------------------------------------
// The keyboard lock

TEST(KeyboardLockHook, ARefusedHookIsTracedWithTheSystemsReasonAndItsCode)
{
    for (const DWORD code : {DWORD{ERROR_ACCESS_DENIED}, DWORD{ERROR_NOT_ENOUGH_MEMORY}}) {
        SCOPED_TRACE(code);
        // Static so the installer lambda, which captures nothing, can read the code.
        static DWORD s_code;
        s_code = code;
        std::vector<std::string> traces;
        // Traces are collected into the vector, and the sink is cleared afterwards so later tests
        // do not write into it once it is gone.
        platform::SetDebugSink([&traces](const std::string& ALine) { traces.push_back(ALine); });
        {
            const TKeyboardLock lock([]() -> HHOOK {
                SetLastError(s_code);
                return nullptr;
            });
            // After a refused hook, HookHandle holds no valid handle.
            EXPECT_FALSE(HookHandle.IsValid());
        }
        platform::SetDebugSink({});
        ASSERT_EQ(traces.size(), 1u);
        // One trace line carrying the system's text for the code and the code in decimal.
        EXPECT_EQ(traces[0], "☆ 键盘锁定失败[" + platform::ErrorText(code) + "]:" + std::to_string(code));
    }
}

}  // namespace
