/*
 * Runs the update wizard and the keyboard lock it holds. The constructor loads fonts and pictures,
 * builds the form and its six pages in CreateParts, then FormCreate installs the hook and InitForm
 * shows page 0. ShowModal loads the texts and file list, disables the thread's other windows and
 * pumps messages until FModalResult changes. The buttons move through GoToPage, which hands each
 * page's row of kPageStates to ApplyPage. Entering page 4 wakes the worker once, and its status
 * and progress reports move the gauges and enable Next again when all is done.
 */
#include "uUpdate.h"

#include <algorithm>
#include <iterator>

#include "platform/files.h"
#include "platform/scope_exit.h"
#include "platform/text.h"
#include "platform/window.h"
#include "uFileRcd.h"
#include "uMessageUnit.h"
#include "uPictures.h"
#include "uShare.h"
#include "uUpdateManager.h"

// Shared by the hook procedure, which passes it to CallNextHookEx, and by TKeyboardLock, which
// fills and empties it; being one global, it holds one hook at a time.
platform::Scoped<HHOOK, TUnhook> HookHandle;

LRESULT CALLBACK LowLevelKeyboardProc(int nCode, WPARAM wParam, LPARAM lParam)
{
    // A negative code must go straight to CallNextHookEx without the event being looked at.
    if (nCode >= 0) {
        const auto* key = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lParam);
        // KBDLLHOOKSTRUCT.flags report Alt but not Ctrl, so Ctrl's state is read at this moment;
        // the high bit 0x8000 means the key is down.
        const bool ctrlDown = (GetAsyncKeyState(VK_CONTROL) & 0x8000) != 0;
        if (SwallowKey(key->vkCode, key->flags, ctrlDown)) {
            // A nonzero result keeps the event from the later hooks and from the window it was
            // meant for.
            return 1;
        }
    }
    return CallNextHookEx(HookHandle.Get(), nCode, wParam, lParam);
}

HHOOK InstallKeyboardHook()
{
    // Thread id 0 makes the hook global. A low-level hook is called in the thread that installed
    // it, so that thread must keep pumping messages, as ShowModal's loop does.
    return SetWindowsHookExA(WH_KEYBOARD_LL, &LowLevelKeyboardProc, GetModuleHandleA(nullptr), 0);
}

TKeyboardLock::TKeyboardLock(TInstallHook AInstall)
{
    // Unhooks any hook still held in HookHandle before installing, so the new lock replaces it
    // rather than leaving two installed.
    HookHandle.Reset();
    HHOOK hook = AInstall();
    // Read straight after the install, before any later call can replace the thread's last error.
    const unsigned long code = GetLastError();
    HookHandle.Reset(hook);
    if (!HookHandle.IsValid()) {
        DebugOutFmt("键盘锁定失败[%s]:%s", platform::ErrorText(code).c_str(), std::to_string(code).c_str());
    }
}

TKeyboardLock::~TKeyboardLock()
{
    // A removed hook's handle is not passed on to CallNextHookEx again.
    HookHandle.Reset();
}

namespace {

// What each page sets when it becomes the active one.
struct TPageState {
    const char* Caption;      // the page's caption, also in the title
    bool PreviousEnabled;     // btnPrevious leads back one page
    const char* NextCaption;  // btnNext's caption
    bool Closes;              // reaching the page ends the wizard
    bool StartsDownload;      // entering the page starts the download
};

// Indexed by page number. The rows must stay in the order in which CreateParts adds the pages,
// since GoToPage and ApplyPage use one index for both.
constexpr TPageState kPageStates[] = {
    {"欢迎", false, "下一步(&N)", false, false},
    {"授权协议", true, "我同意(&A)", false, false},
    {"修改内容", true, "下一步(&N)", false, false},
    {"升级文件", true, "下一步(&N)", false, false},
    {"升级进度", false, "下一步(&N)", false, true},
    {"升级完成", false, "完成(&C)", true, false},
};
static_assert(std::size(kPageStates) == TfrmUpdate::kPageCount, "one state per page");

// Must be the index of the only row with StartsDownload set; ApplyPage checks both, so moving the
// progress page needs both changed.
constexpr int kDownloadPage = 4;
constexpr COLORREF kWhite = RGB(255, 255, 255);
constexpr COLORREF kGaugeGreen = RGB(0, 128, 0);

struct TColumn {
    const char* Caption;
    int Width;
    int Format;
};

// Column 0 holds the entry's Name; columns 1 to 3 take Size, Version and Path, in the order of
// FillFileList's subItems.
constexpr TColumn kColumns[] = {
    {"文件名", 100, LVCFMT_LEFT},
    {"  大小", 60, LVCFMT_LEFT},
    {"新版本", 65, LVCFMT_CENTER},
    {"    目录", 145, LVCFMT_LEFT},
};

}  // namespace

// ---------------------------------------------------------------------------
// Creation and destruction

TfrmUpdate::TfrmUpdate(TWizardSource ASource) : FSource(std::move(ASource))
{
    // Runs once per process, on the first wizard; the list view made in CreateParts needs its
    // window class registered first.
    static const bool commonControls = [] {
        INITCOMMONCONTROLSEX controls{sizeof controls, ICC_LISTVIEW_CLASSES | ICC_STANDARD_CLASSES};
        return InitCommonControlsEx(&controls) != FALSE;
    }();
    (void)commonControls;

    // Fonts and pictures come before CreateForm and CreateParts because the form and its parts are
    // created with them.
    FFont = ui::MakeFont(12, false);
    FBannerFont = ui::MakeFont(21, true);
    FHeadingFont = ui::MakeFont(19, true);
    imgAni.LoadStrip(UiPicture("animation.bmp"), 32, 32);
    imgIcon.LoadStrip(UiPicture("icons.bmp"), 16, 16);
    imgClose.LoadStrip(UiPicture("close_glyph.bmp"), 16, 16);
    FSidePicture = ui::BitmapFromBmp(UiPicture("side.bmp"));
    FBannerPicture = ui::BitmapFromBmp(UiPicture("banner.bmp"));
    FWelcomePicture = ui::BitmapFromBmp(UiPicture("welcome.bmp"));

    // The order matters: FormCreate's InitForm reaches the buttons and pages that CreateParts
    // makes.
    CreateForm(L"TfrmUpdate", "自动升级", kClientWidth, kClientHeight, FFont.Get(), WS_EX_CONTROLPARENT);
    CreateParts();
    FormCreate();
}

TfrmUpdate::~TfrmUpdate()
{
    // The window is hidden first, then FormDestroy removes the keyboard hook and clears
    // MainNotifyWnd while the window still exists.
    ShowWindow(Handle(), SW_HIDE);
    FormDestroy();
    // The parts go with the window, before the fonts and pictures they use.
    DestroyHandle();
}

void TfrmUpdate::CreateParts()
{
    HWND form = Handle();
    HFONT font = FFont.Get();
    using TBorder = ui::TPanel::TBorder;

    // In the tab order of the form.
    Bevel1.Create(form, idBevel, 0, 283, kClientWidth, 2, TBorder::EtchedLine, GetSysColor(COLOR_BTNFACE), font);
    plnImg.Create(form, idImg, 3, 47, 117, 231, TBorder::Lowered, GetSysColor(COLOR_BTNFACE), font);
    plnImg.SetPicture(FSidePicture.Get());
    Page.Create(form, idPage, 126, 71, 376, 208, font);
    pnlTitle.Create(form, idTitle, 126, 47, 376, 27, TBorder::Flat, kWhite, font);
    pnlTitle.SetCaption("xxxx");
    btnAbout = ui::MakeButton(form, idBtnAbout, 15, 292, "关于(&A)", font, false, false);
    EnableWindow(btnAbout, FALSE);
    btnPrevious = ui::MakeButton(form, idBtnPrevious, 239, 292, "上一步(&P)", font, false, false);
    btnNext = ui::MakeButton(form, idBtnNext, 327, 292, "我同意(&A)", font, true, false);
    btnClose = ui::MakeButton(form, idBtnClose, 415, 292, "退出(&X)", font, false, true);
    RzPanel1.Create(form, idBanner, 0, 0, kClientWidth, 41, TBorder::GrooveBottom, GetSysColor(COLOR_BTNFACE), font);
    RzPanel1.SetPicture(FBannerPicture.Get());
    RzLabel1.Create(RzPanel1.Handle(), 0, 8, 10, 300, 24, "自动升级向导", FBannerFont.Get(), RGB(51, 153, 102));

    // The pages, in their order; page 0 keeps the button face.
    HWND welcome = Page.AddPage(kPageStates[0].Caption, GetSysColor(COLOR_BTNFACE)).Handle();
    Image2.Create(welcome, 3, 3, 41, 41, FWelcomePicture.Get());
    RzLabel3.Create(welcome, 0, 49, 13, 323, 22, "欢迎使用“自动升级向导”安装向导", FHeadingFont.Get());
    RzLabel4.Create(welcome, 0, 11, 55, 358, 47,
                    "    这个升级安装向导将指引您完成系统的自动升级，在开始安装\r\n\r\n"
                    "之前，建议先关闭正在运行的程序。",
                    font, RGB(0, 0, 0), true);
    RzLabel5.Create(welcome, 0, 11, 111, 358, 14, "单击[下一步(N)继续]", font);

    // Taken from the agreement page and reused for the notes and files pages: each page's memo or
    // list fills the same client rectangle.
    RECT page;
    HWND agreement = Page.AddPage(kPageStates[1].Caption, kWhite).Handle();
    GetClientRect(agreement, &page);
    mmoProtocol = ui::MakeMemo(agreement, idMmoProtocol, 0, 0, page.right, page.bottom, font);
    // The built-in text stays until LoadTexts finds Protocol.txt.
    ui::SetMemoLines(mmoProtocol, DefaultProtocol());

    HWND notes = Page.AddPage(kPageStates[2].Caption, kWhite).Handle();
    mmoNote = ui::MakeMemo(notes, idMmoNote, 0, 0, page.right, page.bottom, font);

    HWND files = Page.AddPage(kPageStates[3].Caption, kWhite).Handle();
    // LVS_SHAREIMAGELISTS keeps the list view from destroying imgIcon's image list when the list
    // view goes, so imgIcon stays its only owner.
    lsvFiles = CreateWindowExW(0, WC_LISTVIEWW, L"",
                               WS_CHILD | WS_VISIBLE | WS_TABSTOP | LVS_REPORT | LVS_SINGLESEL | LVS_NOSORTHEADER |
                                   LVS_SHAREIMAGELISTS | LVS_SHOWSELALWAYS,
                               0, 0, page.right, page.bottom, files,
                               reinterpret_cast<HMENU>(static_cast<INT_PTR>(idLsvFiles)), GetModuleHandleW(nullptr),
                               nullptr);
    if (!lsvFiles) {
        const DWORD code = GetLastError();
        throw platform::OsError("CreateWindowExW(SysListView32): " + platform::ErrorText(code), code);
    }
    SendMessageW(lsvFiles, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    ListView_SetExtendedListViewStyle(lsvFiles, LVS_EX_FULLROWSELECT);
    ListView_SetImageList(lsvFiles, imgIcon.Get(), LVSIL_SMALL);
    // Column i is inserted at index i, so the order of kColumns is the display order.
    for (std::size_t i = 0; i < std::size(kColumns); ++i) {
        std::wstring caption = platform::WideFromCp936(kColumns[i].Caption);
        LVCOLUMNW column{};
        column.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_FMT;
        column.fmt = kColumns[i].Format;
        column.cx = kColumns[i].Width;
        // caption lives until the end of the iteration, past the synchronous send that uses its
        // buffer.
        column.pszText = caption.data();
        SendMessageW(lsvFiles, LVM_INSERTCOLUMNW, i, reinterpret_cast<LPARAM>(&column));
    }

    HWND progress = Page.AddPage(kPageStates[4].Caption, kWhite).Handle();
    Animator.Create(progress, idAnimator, 4, 5, 32, 32, imgAni.Get(), 6, 200);
    // Animates from creation; only UM_ALL_DONE in WMProcStatus stops it.
    Animator.SetAnimate(true);
    lblUpdateProcess.Create(progress, idLblUpdateProcess, 48, 16, 320, 14, "正在升级,请稍候...", font);
    lblTotal.Create(progress, idLblTotal, 16, 56, 345, 14, "总进度", font);
    GaugeTotal.Create(progress, idGaugeTotal, 16, 72, 345, 18, kGaugeGreen);
    lblFileName.Create(progress, idLblFileName, 16, 96, 345, 14, "", font);
    GaugeStep.Create(progress, idGaugeStep, 16, 112, 345, 18, kGaugeGreen);

    HWND finish = Page.AddPage(kPageStates[5].Caption, kWhite).Handle();
    RzLabel2.Create(finish, 0, 11, 11, 200, 14, "升级完成!", font);
}

std::vector<std::string> TfrmUpdate::DefaultProtocol()
{
    return {
        "软件升级许可协议",
        "",
        "请在升级前仔细阅读以下条款。单击“我同意”即表示您接受这些条款。",
        "",
        "1. 本升级程序只替换本软件自身的文件，替换之前会把原有文件备份到程序目录下的 Backup 文件夹。",
        "2. 升级文件从软件发布方指定的服务器下载，下载后按升级列表中的校验值逐一核对。",
        "3. 升级过程中请不要关闭计算机，也不要运行正在升级的程序。",
        "4. 如果升级未能完成，可以从 Backup 文件夹恢复原有文件，或者重新运行升级程序。",
        "5. 升级后的软件仍然适用您此前接受的软件许可协议。",
    };
}

void TfrmUpdate::FormCreate()
{
    // The lock is held from the form's creation, not from its showing, until FormDestroy.
    FLock = std::make_unique<TKeyboardLock>();
    InitForm();
}

void TfrmUpdate::FormDestroy()
{
    FLock.reset();
    // Reports that come after the wizard reach no window rather than one
    // that may have taken over its handle.
    if (MainNotifyWnd == reinterpret_cast<platform::Hwnd>(Handle())) {
        MainNotifyWnd = 0;
    }
}

void TfrmUpdate::InitForm()
{
    // A mandatory update disables btnClose, which also makes HandleMessage ignore WM_CLOSE.
    EnableWindow(btnClose, FSource.UpdateKind != kUpdateKindMandatory);
    HideTabs();
    // Page 0's row disables Previous and sets Next's caption.
    GoToPage(0);
    FUpdating = false;
    // Points MainNotifyWnd at this form; FormDestroy clears it again.
    MainNotifyWnd = reinterpret_cast<platform::Hwnd>(Handle());
    GaugeTotal.SetProgress(0);
    GaugeStep.SetProgress(0);
}

void TfrmUpdate::HideTabs()
{
    // Every tab is hidden: the pages change only through GoToPage.
    for (int i = 0; i < Page.PageCount(); ++i) {
        Page.SetTabVisible(i, false);
    }
}

int TfrmUpdate::PageCount() const
{
    return Page.PageCount();
}

void TfrmUpdate::SetTitle(const std::string& AText)
{
    pnlTitle.SetCaption(AText);
}

// ---------------------------------------------------------------------------
// Texts and the file list

void TfrmUpdate::FormShow()
{
    LoadTexts();
}

namespace {

// The lines of a text file that exists; throws platform::OsError when it
// cannot be read.
std::vector<std::string> FileLines(const std::string& APath)
{
    std::string text;
    if (!platform::ReadWholeFile(APath, text)) {
        throw platform::OsError("cannot read " + APath + ": " + platform::LastErrorText(), platform::LastErrorCode());
    }
    return platform::SplitLines(text);
}

}  // namespace

void TfrmUpdate::LoadTexts()
{
    const std::string protocol = FSource.ProgramDir + "Protocol.txt";
    // A file replaces the memo's lines only when it exists. One that exists but cannot be read
    // throws out of FormShow, and so out of ShowModal before any window is disabled.
    if (platform::FileExists(protocol)) {
        ui::SetMemoLines(mmoProtocol, FileLines(protocol));
    }
    const std::string note = FSource.UpdateDir + "Note.txt";
    if (platform::FileExists(note)) {
        ui::SetMemoLines(mmoNote, FileLines(note));
    }
    FillFileList();
}

void TfrmUpdate::FillFileList()
{
    const auto batch = ui::SuspendRedraw(lsvFiles);
    // A null list leaves the file list empty.
    if (!FSource.FileRcds) {
        return;
    }
    const std::size_t count = FSource.FileRcds->Count();
    for (std::size_t i = 0; i < count; ++i) {
        const TFileRcd* rcd = (*FSource.FileRcds)[i];
        // The notes are shown on their own page; an entry is the notes by
        // where it is installed, as the engine and the publisher see it.
        if (!rcd || IsNoteFile(rcd->Path)) {
            continue;
        }
        std::wstring caption = platform::WideFromCp936(rcd->Name);
        LVITEMW item{};
        item.mask = LVIF_TEXT | LVIF_IMAGE;
        // Appends after the rows already there; the returned index, not iItem, is used for the
        // subitems.
        item.iItem = ListView_GetItemCount(lsvFiles);
        item.iImage = 0;
        item.pszText = caption.data();
        const int row = static_cast<int>(
            SendMessageW(lsvFiles, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)));
        if (row < 0) {
            throw std::runtime_error("the file list did not take the row of " + rcd->Name);
        }
        // Matches columns 1 to 3 of kColumns: size, version, then the directory from Path.
        const std::string* subItems[] = {&rcd->Size, &rcd->Version, &rcd->Path};
        for (int c = 0; c < 3; ++c) {
            std::wstring text = platform::WideFromCp936(*subItems[c]);
            LVITEMW sub{};
            sub.iSubItem = c + 1;
            sub.pszText = text.data();
            SendMessageW(lsvFiles, LVM_SETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&sub));
        }
    }
}

// ---------------------------------------------------------------------------
// Pages

void TfrmUpdate::GoToPage(std::int32_t Index)
{
    // FCurrentPage takes the index even when it is out of range; then no page, button or title
    // changes.
    FCurrentPage = Index;
    if (Index < 0 || Index >= PageCount()) {
        return;
    }
    Page.SetActivePageIndex(Index);
    ApplyPage(Index);
    const int active = Page.ActivePageIndex();
    // Example: index 2 gives a title of "[3] " followed by the third page's caption.
    SetTitle(Format("[%d] %s", active + 1, Page.PageCaption(active).c_str()));
}

// The one place where a page's state reaches the buttons.
void TfrmUpdate::ApplyPage(int AIndex)
{
    // AIndex is in range here, because GoToPage returns before calling this otherwise.
    const TPageState& state = kPageStates[AIndex];
    EnableWindow(btnPrevious, state.PreviousEnabled);
    // Next keeps its enabled state. Only StartDownload disables it and UM_ALL_DONE enables it, so
    // on page 4 it stays off until the download is done.
    ui::SetWindowTextBytes(btnNext, state.NextCaption);
    if (state.Closes) {
        // Close ends the modal loop, so reaching the last page finishes the wizard with mrCancel,
        // the same result as quitting.
        Close();
    }
    if (state.StartsDownload && AIndex == kDownloadPage) {
        StartDownload();
    }
}

void TfrmUpdate::StartDownload()
{
    // Once per wizard: a second entry must not queue the files again.
    if (FUpdating) {
        return;
    }
    FUpdating = true;
    // Both buttons are disabled before pending messages are handled, so a click already queued
    // reaches OnCommand on a disabled button and is dropped.
    EnableWindow(btnPrevious, FALSE);
    EnableWindow(btnNext, FALSE);
    platform::ProcessMessages();
    lblFileName.SetCaption("");
    // The total gauge counts files; MoveGauges moves both gauges later as reports arrive.
    GaugeTotal.SetMaxValue(ui::GaugeValue(FSource.FileCount));
    GaugeStep.SetProgress(0);
    DebugOut("开始下载升级文件...", 0);
    // With an empty StartDownload, the wizard stays on page 4 with Next disabled.
    if (FSource.StartDownload) {
        FSource.StartDownload();
    }
}

void TfrmUpdate::btnNextClick()
{
    // An out-of-range result, such as 6 from the last page, changes only FCurrentPage in GoToPage.
    GoToPage(FCurrentPage + 1);
}

void TfrmUpdate::btnPreviousClick()
{
    GoToPage(FCurrentPage - 1);
}

void TfrmUpdate::btnCloseClick()
{
    // Before the download starts, no confirmation is asked.
    if (!FUpdating) {
        Close();
        return;
    }
    // The box has no owner: while it is open, the wizard takes no clicks.
    HWND wnd = Handle();
    // EnableWindow returns nonzero when the window was already disabled, so the ScopeExit enables
    // it again only if this call disabled it.
    const bool wasDisabled = EnableWindow(wnd, FALSE) != FALSE;
    const platform::ScopeExit enable([wnd, wasDisabled] {
        if (!wasDisabled) {
            EnableWindow(wnd, TRUE);
        }
    });
    // MB_DEFBUTTON2 makes Cancel the default, so Enter keeps the update running.
    if (ShowConfirmBox("正在升级,确认要放弃升级吗?", MB_DEFBUTTON2, MB_OKCANCEL) == IDOK) {
        Close();
    }
}

// ---------------------------------------------------------------------------
// Reports of the worker and the manager

LRESULT TfrmUpdate::WMProcStatus(WPARAM AWParam, LPARAM ALParam)
{
    switch (ALParam) {
    case UM_ALL_DONE:
        // Both gauges are filled to their maxima, whatever count the reports reached.
        GaugeTotal.SetProgress(GaugeTotal.MaxValue());
        GaugeStep.SetProgress(GaugeStep.MaxValue());
        // Next now leads to the finish page, whose row makes ApplyPage call Close.
        EnableWindow(btnNext, TRUE);
        Animator.SetAnimate(false);
        lblUpdateProcess.SetCaption("文件下载完成!");
        break;
    case UM_STATUS_TEXT:
        // An address is read only from this thread's own send of it (the
        // worker's, through the platform): the same message posted, or sent
        // by another thread or process, carries a number and nothing more.
        if (static_cast<std::int32_t>(AWParam) > 0 && InSendMessageEx(nullptr) == ISMEX_NOSEND &&
            platform::IsOwnSendInProgress(WM_PROC_STATUS, AWParam)) {
            lblFileName.SetCaption(*reinterpret_cast<const std::string*>(AWParam));
            platform::ProcessMessages();
        }
        break;
    default:
        break;
    }
    return 0;
}

LRESULT TfrmUpdate::WMProcProgress(WPARAM AWParam, LPARAM ALParam)
{
    // UM_PROGRESS_CLOSE is the progress form's; here it changes nothing.
    ui::MoveGauges(GaugeTotal, GaugeStep, AWParam, ALParam);
    return 0;
}

// ---------------------------------------------------------------------------
// The window

void TfrmUpdate::OnCommand(int AId, int ACode, HWND AControl)
{
    // A disabled button takes no click, also not one sent by Enter or by
    // another program.
    if (ACode != BN_CLICKED || !AControl || !IsWindowEnabled(AControl)) {
        return;
    }
    // Only the three buttons act; btnAbout stays disabled from creation, and other ids fall
    // through.
    switch (AId) {
    case idBtnNext:
        btnNextClick();
        break;
    case idBtnPrevious:
        btnPreviousClick();
        break;
    case idBtnClose:
        btnCloseClick();
        break;
    default:
        break;
    }
}

LRESULT TfrmUpdate::HandleMessage(UINT AMsg, WPARAM AWParam, LPARAM ALParam)
{
    switch (AMsg) {
    case WM_PROC_STATUS:
        return WMProcStatus(AWParam, ALParam);
    case WM_PROC_PROGRESS:
        return WMProcProgress(AWParam, ALParam);
    case WM_COMMAND:
        // LOWORD is the control id, HIWORD the notification code, and lParam the control's window.
        OnCommand(LOWORD(AWParam), HIWORD(AWParam), reinterpret_cast<HWND>(ALParam));
        return 0;
    case WM_DRAWITEM: {
        const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(ALParam);
        // Only btnClose is drawn here, with imgClose's glyph; any other owner-drawn item returns
        // FALSE.
        if (item->CtlID == idBtnClose) {
            ui::DrawGlyphButton(*item, imgClose.Get());
            return TRUE;
        }
        return FALSE;
    }
    case DM_GETDEFID:
        // Names btnNext as the default button, so IsDialogMessageW in ShowModal turns Enter into
        // its click.
        return MAKELONG(idBtnNext, DC_HASDEFID);
    case WM_CLOSE:
        // No close box; a close from elsewhere goes the way of btnClose, and
        // a mandatory update cannot be left.
        if (IsWindowEnabled(btnClose)) {
            btnCloseClick();
        }
        return 0;
    case WM_PRINTCLIENT: {
        RECT r;
        GetClientRect(Handle(), &r);
        // Fills the whole client area with the button face on the DC given in wParam.
        FillRect(reinterpret_cast<HDC>(AWParam), &r, GetSysColorBrush(COLOR_BTNFACE));
        return 0;
    }
    default:
        return Default(AMsg, AWParam, ALParam);
    }
}

void TfrmUpdate::Close()
{
    // While modal, the loop sees mrCancel after the current message returns, and its endModal
    // ScopeExit hides the window; otherwise the form is hidden here.
    FModalResult = mrCancel;
    if (!FModal) {
        ShowWindow(Handle(), SW_HIDE);
    }
}

namespace {

struct TThreadWindows {
    // The window to leave alone, and the windows this enumeration disabled.
    HWND Except;
    std::vector<HWND> Disabled;
};

BOOL CALLBACK DisableWindow(HWND AWnd, LPARAM AData)
{
    auto* windows = reinterpret_cast<TThreadWindows*>(AData);
    // Only visible, enabled windows are touched, so ones already disabled are not recorded and
    // ShowModal never enables them.
    if (AWnd != windows->Except && IsWindowVisible(AWnd) && IsWindowEnabled(AWnd)) {
        EnableWindow(AWnd, FALSE);
        windows->Disabled.push_back(AWnd);
    }
    // TRUE continues the enumeration over the rest of the thread's top-level windows.
    return TRUE;
}

// Disables the other visible windows of the thread; the ones it disabled.
std::vector<HWND> DisableOtherWindows(HWND AExcept)
{
    TThreadWindows windows{AExcept, {}};
    EnumThreadWindows(GetCurrentThreadId(), &DisableWindow, reinterpret_cast<LPARAM>(&windows));
    return std::move(windows.Disabled);
}

}  // namespace

int TfrmUpdate::ShowModal()
{
    // FormShow can throw; it runs before anything is disabled, so nothing needs restoring then.
    FormShow();
    FModalResult = mrNone;
    const std::vector<HWND> others = DisableOtherWindows(Handle());
    // Windows destroyed during the loop are skipped by IsWindow.
    const platform::ScopeExit enableOthers([&others] {
        for (HWND wnd : others) {
            if (IsWindow(wnd)) {
                EnableWindow(wnd, TRUE);
            }
        }
    });
    FModal = true;
    // Declared after enableOthers, so it runs first: the wizard is hidden before the other windows
    // are enabled again.
    const platform::ScopeExit endModal([this] {
        FModal = false;
        ShowWindow(Handle(), SW_HIDE);
    });
    ShowWindow(Handle(), SW_SHOWNORMAL);
    SetForegroundWindow(Handle());
    SetFocus(btnNext);
    MSG msg;
    // Close, or the WM_QUIT case below, changes FModalResult; the loop checks it after each
    // message.
    while (FModalResult == mrNone) {
        const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        if (got == -1) {
            const DWORD code = GetLastError();
            // The throw still runs both ScopeExits, so the other windows are enabled and the
            // wizard hidden.
            throw platform::OsError("GetMessageW: " + platform::ErrorText(code), code);
        }
        if (got == 0) {
            // The end of the application: the loop that owns it sees it too.
            PostQuitMessage(static_cast<int>(msg.wParam));
            FModalResult = mrCancel;
            break;
        }
        // IsDialogMessageW handles Tab between controls and Enter through DM_GETDEFID; other
        // messages are dispatched normally.
        if (!IsDialogMessageW(Handle(), &msg)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        platform::RethrowWindowError();
    }
    return FModalResult;
}
