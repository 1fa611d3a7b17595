// A small Win32 controls layer for the forms: windows bound to C++ objects
// through GWLP_USERDATA, owners of GDI objects, image lists and timers, and
// the few controls the forms need (panels, labels, page control, gauge,
// animator). Texts given here are GB2312 bytes; they are shown through the
// W functions after conversion from code page 936.
#pragma once
#include <windows.h>
#include <commctrl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/scope_exit.h"
#include "platform/scoped.h"

namespace ui {

// GB2312 bytes of UTF-16 (platform::WideFromCp936 goes the other way).
std::string Bytes(std::wstring_view AText);

// The window's text as GB2312 bytes (GetWindowTextW, then code page 936).
std::string WindowTextBytes(HWND AWnd);
void SetWindowTextBytes(HWND AWnd, std::string_view ABytes);

struct TDeleteObject {
    static constexpr std::nullptr_t Invalid() { return nullptr; }
    void operator()(HGDIOBJ AObject) const { DeleteObject(AObject); }
};

// Owns one GDI object (font, brush, bitmap, pen).
template <class T>
using TGdiObject = platform::Scoped<T, TDeleteObject>;

using TFont = TGdiObject<HFONT>;
using TBrush = TGdiObject<HBRUSH>;
using TBitmap = TGdiObject<HBITMAP>;

struct TDestroyImageList {
    static constexpr std::nullptr_t Invalid() { return nullptr; }
    void operator()(HIMAGELIST AList) const { ImageList_Destroy(AList); }
};

// Owns one image list.
class TImageList {
public:
    // Cuts a strip picture (a 24-bit BMP file image) into AWidth x AHeight
    // images; magenta is transparent. Throws std::runtime_error with the cause.
    void LoadStrip(std::string_view ABmpFile, int AWidth, int AHeight);
    HIMAGELIST Get() const { return FList.Get(); }
    int Count() const { return FList.Get() ? ImageList_GetImageCount(FList.Get()) : 0; }

private:
    platform::Scoped<HIMAGELIST, TDestroyImageList> FList;
};

// A bitmap made from a 24-bit BMP file image. Throws std::runtime_error.
TBitmap BitmapFromBmp(std::string_view ABmpFile);

// "宋体" with the GB2312 character set, AHeight pixels high.
TFont MakeFont(int AHeight, bool ABold);

// Base of the windows of this layer: one window procedure for all of them,
// the object found through GWLP_USERDATA, each message handed to HandleMessage
// through platform::HandOff (an exception waits in its slot for the dispatch).
// The object owns its window: the destructor destroys it if it still
// exists; a window destroyed first (with its parent) lets go of the object.
class TWindow {
public:
    TWindow() = default;
    virtual ~TWindow();
    TWindow(const TWindow&) = delete;
    TWindow& operator=(const TWindow&) = delete;

    HWND Handle() const { return FHandle; }

protected:
    // Destroys the window now (a form does so before its parts go).
    void DestroyHandle();
    // Creates the window of the class AClass (registered on first use with
    // the given background brush). Throws std::runtime_error with the cause.
    void CreateAs(const wchar_t* AClass, DWORD AExStyle, DWORD AStyle, const std::wstring& AText, int ALeft, int ATop,
                  int AWidth, int AHeight, HWND AParent, int AId, HBRUSH AClassBrush = nullptr);
    // Creates a hidden top-level form of the class AClass: no owner, a fixed
    // dialog border, a caption without buttons, always on top, centred on
    // the screen, the button face behind its parts; the font of its parts.
    void CreateForm(const wchar_t* AClass, std::string_view ACaption, int AClientWidth, int AClientHeight,
                    HFONT AFont, DWORD AExtraExStyle = 0);
    virtual LRESULT HandleMessage(UINT AMsg, WPARAM AWParam, LPARAM ALParam);
    LRESULT Default(UINT AMsg, WPARAM AWParam, LPARAM ALParam);

private:
    static LRESULT CALLBACK Proc(HWND AWnd, UINT AMsg, WPARAM AWParam, LPARAM ALParam);
    HWND FHandle = nullptr;
};

// Paints the parent's look under a child that has no background of its own.
void PaintParentBackground(HWND AChild, HDC ADC);

// A panel: background colour, an optional border, an optional picture
// stretched over its inside and an optional caption. Children with no
// background of their own (labels) get its look painted under them.
class TPanel : public TWindow {
public:
    enum class TBorder { None, Lowered, Flat, GrooveBottom, EtchedLine };
    void Create(HWND AParent, int AId, int ALeft, int ATop, int AWidth, int AHeight, TBorder ABorder, COLORREF AColor,
                HFONT AFont);
    void SetPicture(HBITMAP APicture) { FPicture = APicture; }
    // The caption is drawn left-aligned, centred vertically.
    void SetCaption(std::string_view ABytes);
    // A 1-pixel border leaves this much inside.
    int BorderWidth() const { return FBorder == TBorder::Lowered || FBorder == TBorder::Flat ? 1 : 0; }

protected:
    LRESULT HandleMessage(UINT AMsg, WPARAM AWParam, LPARAM ALParam) override;

private:
    void Paint(HDC ADC);
    TBorder FBorder = TBorder::None;
    COLORREF FColor = 0;
    TBrush FBrush;
    HBITMAP FPicture = nullptr;  // not owned
    HFONT FFont = nullptr;       // not owned
};

// A label: no background of its own, its own font and colour, optionally
// word-wrapped. "&" is shown as it is.
class TLabel : public TWindow {
public:
    void Create(HWND AParent, int AId, int ALeft, int ATop, int AWidth, int AHeight, std::string_view ABytes,
                HFONT AFont, COLORREF AColor = RGB(0, 0, 0), bool AWordWrap = false);
    void SetCaption(std::string_view ABytes);

protected:
    LRESULT HandleMessage(UINT AMsg, WPARAM AWParam, LPARAM ALParam) override;

private:
    HFONT FFont = nullptr;  // not owned
    COLORREF FColor = 0;
    bool FWordWrap = false;
};

// A picture control: an image-list image or a bitmap drawn over the parent's
// look.
class TImage : public TWindow {
public:
    void Create(HWND AParent, int ALeft, int ATop, int AWidth, int AHeight, HBITMAP APicture);

protected:
    LRESULT HandleMessage(UINT AMsg, WPARAM AWParam, LPARAM ALParam) override;

private:
    HBITMAP FPicture = nullptr;  // not owned
};

// A page control: pages in a fixed order, each a white panel with a caption
// and a TabVisible setting. Tabs that are visible are drawn in a row above the
// pages; with all of them hidden the pages fill the control.
class TPageControl : public TWindow {
public:
    static constexpr int kTabHeight = 20;
    void Create(HWND AParent, int AId, int ALeft, int ATop, int AWidth, int AHeight, HFONT AFont);
    // Adds a page; the panel stays valid for the control's life.
    TPanel& AddPage(std::string_view ACaption, COLORREF AColor);
    int PageCount() const { return static_cast<int>(FPages.size()); }
    TPanel& Page(int AIndex) { return *FPages[static_cast<std::size_t>(AIndex)].Panel; }
    std::string PageCaption(int AIndex) const { return FPages[static_cast<std::size_t>(AIndex)].Caption; }
    void SetTabVisible(int AIndex, bool AVisible);
    bool TabVisible(int AIndex) const { return FPages[static_cast<std::size_t>(AIndex)].TabVisible; }
    // Shows page AIndex (also when its tab is hidden); out of range: nothing.
    void SetActivePageIndex(int AIndex);
    int ActivePageIndex() const { return FActive; }

protected:
    LRESULT HandleMessage(UINT AMsg, WPARAM AWParam, LPARAM ALParam) override;

private:
    struct TPage {
        std::unique_ptr<TPanel> Panel;
        std::string Caption;
        bool TabVisible = true;
    };
    bool AnyTabVisible() const;
    void Layout();
    std::vector<TPage> FPages;
    int FActive = -1;
    HFONT FFont = nullptr;  // not owned
};

// A gauge: MinValue 0, MaxValue and Progress, the position always within
// 0..MaxValue. A bar in AColor on the button face, no border, no text. It
// repaints at once when the shown percentage changes. It also answers
// PBM_GETPOS and PBM_GETRANGE, so other processes can read it.
class TGauge : public TWindow {
public:
    void Create(HWND AParent, int AId, int ALeft, int ATop, int AWidth, int AHeight, COLORREF AColor);
    int MaxValue() const { return FMaxValue; }
    int Progress() const { return FProgress; }
    // Lowering the maximum below the position lowers the position.
    void SetMaxValue(int AValue);
    void SetProgress(int AValue);
    // Whole percent shown: Progress * 100 / MaxValue (0 with a maximum of 0).
    int PercentDone() const;
    // How many times the bar was painted (shows that a change of percentage
    // repaints at once and an unchanged one does not).
    int PaintCount() const { return FPaintCount; }

protected:
    LRESULT HandleMessage(UINT AMsg, WPARAM AWParam, LPARAM ALParam) override;

private:
    void Changed(int AOldPercent);
    int FMaxValue = 100;
    int FProgress = 0;
    int FPaintCount = 0;
    COLORREF FColor = 0;
};

// A count or position as a gauge takes it: values past the int range stay at
// its top instead of turning negative.
int GaugeValue(std::uint64_t AValue);

// Moves a form's total and step gauges by a progress report (the codes of
// WM_PROC_PROGRESS): BEGIN sets the step to 0 and its maximum to AValue, WORK
// the step to AValue, END moves the total one further and the step to 0.
// False for any other code, which changes nothing.
bool MoveGauges(TGauge& ATotal, TGauge& AStep, std::uint64_t AValue, std::intptr_t ACode);

// Owns a timer of a window.
class TTimer {
public:
    TTimer() = default;
    ~TTimer() { Stop(); }
    TTimer(const TTimer&) = delete;
    TTimer& operator=(const TTimer&) = delete;
    void Start(HWND AWnd, UINT_PTR AId, UINT AMs);
    void Stop();

private:
    HWND FWnd = nullptr;
    UINT_PTR FId = 0;
};

// An animator: cycles the images of an image list on a timer while Animate
// is on.
class TAnimator : public TWindow {
public:
    static constexpr UINT_PTR kTimerId = 1;
    void Create(HWND AParent, int AId, int ALeft, int ATop, int AWidth, int AHeight, HIMAGELIST AImages,
                int AFirstImage, UINT ADelayMs);
    void SetAnimate(bool AOn);
    bool Animate() const { return FAnimate; }
    int ImageIndex() const { return FIndex; }
    UINT Delay() const { return FDelay; }

protected:
    LRESULT HandleMessage(UINT AMsg, WPARAM AWParam, LPARAM ALParam) override;

private:
    HIMAGELIST FImages = nullptr;  // not owned
    int FIndex = 0;
    UINT FDelay = 0;
    bool FAnimate = false;
    TTimer FTimer;
};

// A push button ("&" marks the access key). With a two-state glyph (image 0
// enabled, image 1 disabled) the button draws itself.
HWND MakeButton(HWND AParent, int AId, int ALeft, int ATop, std::string_view ABytes, HFONT AFont, bool ADefault,
                bool AOwnerDrawn);
constexpr int kButtonWidth = 75;
constexpr int kButtonHeight = 25;
// Draws an owner-drawn button with its glyph (image 0, or 1 when disabled).
void DrawGlyphButton(const DRAWITEMSTRUCT& AItem, HIMAGELIST AGlyph);

// A read-only memo with a vertical scroll bar and no frame.
HWND MakeMemo(HWND AParent, int AId, int ALeft, int ATop, int AWidth, int AHeight, HFONT AFont);
// Lines go in and out as platform::SplitLines splits a text.
void SetMemoLines(HWND AMemo, const std::vector<std::string>& ALines);
std::vector<std::string> MemoLines(HWND AMemo);

// Suppresses the repainting of a window until the returned guard goes (a
// batch update), then repaints it whole.
[[nodiscard]] inline auto SuspendRedraw(HWND AWnd)
{
    SendMessageW(AWnd, WM_SETREDRAW, FALSE, 0);
    return platform::ScopeExit([AWnd] {
        SendMessageW(AWnd, WM_SETREDRAW, TRUE, 0);
        InvalidateRect(AWnd, nullptr, TRUE);
    });
}

}  // namespace ui
