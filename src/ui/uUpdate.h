// The update wizard TfrmUpdate: six pages (welcome, agreement, change notes,
// file list, download progress, finish), driven by its buttons and by the
// status and progress messages of the worker and the manager. While it
// exists, a low-level keyboard hook swallows the keys that would switch,
// close or leave it.
#pragma once
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "uControls.h"
#include "uKeyboardLock.h"

class TPointerList;

struct TUnhook {
    static constexpr std::nullptr_t Invalid() { return nullptr; }
    void operator()(HHOOK AHook) const { UnhookWindowsHookEx(AHook); }
};
// The installed keyboard hook; 0 when none is installed.
extern platform::Scoped<HHOOK, TUnhook> HookHandle;
// Swallows (result 1) the events that SwallowKey names; passes the others on.
LRESULT CALLBACK LowLevelKeyboardProc(int nCode, WPARAM wParam, LPARAM lParam);

// Installs LowLevelKeyboardProc for every thread of the desktop; null (with
// the thread's last error) when the system refuses.
HHOOK InstallKeyboardHook();
using TInstallHook = HHOOK (*)();

// Holds the keyboard lock for its life. A hook that cannot be installed
// leaves HookHandle 0, is traced with the system's reason, and the wizard
// works without it. Tests give a stand-in for the installation.
class TKeyboardLock {
public:
    explicit TKeyboardLock(TInstallHook AInstall = &InstallKeyboardHook);
    ~TKeyboardLock();
    TKeyboardLock(const TKeyboardLock&) = delete;
    TKeyboardLock& operator=(const TKeyboardLock&) = delete;
};

// What the wizard reads of the run: DM's update manager in the product, a
// fixture in tests. The list of entries stays valid while the wizard exists.
struct TWizardSource {
    std::uint8_t UpdateKind = 0;             // 2: mandatory, cannot be left
    std::size_t FileCount = 0;               // the files to download
    const TPointerList* FileRcds = nullptr;  // every valid list entry
    std::string ProgramDir;                  // holds "Protocol.txt"
    std::string UpdateDir;                   // holds "Note.txt"
    std::function<void()> StartDownload;     // wakes the worker
};

class TfrmUpdate : public ui::TWindow {
public:
    // Control ids (GetDlgItem on the form for the buttons; the others are
    // children of their pages).
    enum : int {
        idBtnAbout = 101,
        idBtnPrevious,
        idBtnNext,
        idBtnClose,
        idPage = 120,
        idTitle,
        idImg,
        idBanner,
        idBevel,
        idMmoProtocol,
        idMmoNote,
        idLsvFiles,
        idAnimator,
        idLblUpdateProcess,
        idLblTotal,
        idGaugeTotal,
        idLblFileName,
        idGaugeStep,
    };
    static constexpr int kClientWidth = 506;
    static constexpr int kClientHeight = 323;
    static constexpr int kPageCount = 6;
    static constexpr int mrNone = 0;
    static constexpr int mrCancel = 2;

    // Creates the hidden form without an owner, then FormCreate. Throws
    // platform::OsError or std::runtime_error with the cause.
    explicit TfrmUpdate(TWizardSource ASource);
    // FormDestroy, then the window and its parts.
    ~TfrmUpdate() override;

    // FormShow, then the window is shown and the other windows of the thread
    // are disabled until Close ends the loop. Returns the modal result.
    int ShowModal();
    // Ends the modal loop when control returns to it (the cancel result).
    void Close();
    int ModalResult() const { return FModalResult; }

    // Event and message handlers.
    void FormCreate();
    void FormShow();
    void FormDestroy();
    void btnNextClick();
    void btnPreviousClick();
    void btnCloseClick();
    LRESULT WMProcStatus(WPARAM AWParam, LPARAM ALParam);
    LRESULT WMProcProgress(WPARAM AWParam, LPARAM ALParam);

    // Own operations.
    void InitForm();
    void HideTabs();
    void LoadTexts();
    void FillFileList();
    void GoToPage(std::int32_t Index);
    int PageCount() const;
    void SetTitle(const std::string& AText);

    // The built-in agreement, shown until "Protocol.txt" replaces it.
    static std::vector<std::string> DefaultProtocol();

    // Pictures (owned here, used by the parts below).
    ui::TFont FFont;
    ui::TFont FBannerFont;
    ui::TFont FHeadingFont;
    ui::TImageList imgAni;
    ui::TImageList imgIcon;
    ui::TImageList imgClose;
    ui::TBitmap FSidePicture;
    ui::TBitmap FBannerPicture;
    ui::TBitmap FWelcomePicture;

    // Parts, with the names of the form.
    ui::TPanel Bevel1;
    ui::TPanel plnImg;
    ui::TPageControl Page;
    ui::TPanel pnlTitle;
    HWND btnAbout = nullptr;
    HWND btnPrevious = nullptr;
    HWND btnNext = nullptr;
    HWND btnClose = nullptr;
    ui::TPanel RzPanel1;
    ui::TLabel RzLabel1;
    ui::TImage Image2;
    ui::TLabel RzLabel3;
    ui::TLabel RzLabel4;
    ui::TLabel RzLabel5;
    HWND mmoProtocol = nullptr;
    HWND mmoNote = nullptr;
    HWND lsvFiles = nullptr;
    ui::TAnimator Animator;
    ui::TLabel lblUpdateProcess;
    ui::TLabel lblTotal;
    ui::TGauge GaugeTotal;
    ui::TLabel lblFileName;
    ui::TGauge GaugeStep;
    ui::TLabel RzLabel2;

    std::int32_t FCurrentPage = 0;
    bool FUpdating = false;

protected:
    LRESULT HandleMessage(UINT AMsg, WPARAM AWParam, LPARAM ALParam) override;

private:
    void CreateParts();
    void ApplyPage(int AIndex);
    void StartDownload();
    void OnCommand(int AId, int ACode, HWND AControl);

    TWizardSource FSource;
    std::unique_ptr<TKeyboardLock> FLock;
    int FModalResult = mrNone;
    bool FModal = false;
};
