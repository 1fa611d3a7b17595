/*
 * Creates and paints a small set of Win32 controls. Each TWindow subclass registers its own window
 * class on first use, and CreateAs passes the object as the creation parameter. TWindow::Proc then
 * attaches the object through GWLP_USERDATA and routes each message to its HandleMessage. Text
 * crosses the API as CP936 bytes, converted to UTF-16 at each call. Panels and page controls
 * forward WM_COMMAND, WM_NOTIFY and WM_DRAWITEM to their parent, while labels, images and
 * animators first paint their parent's background through WM_PRINTCLIENT so they look transparent.
 */
#include "uControls.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <set>
#include <stdexcept>

#include "platform/files.h"
#include "platform/text.h"
#include "platform/window.h"
#include "uMessageUnit.h"

namespace ui {

namespace {

// Reads GetLastError at once, so it must be called right after the failing call, before any other
// API call can change the code.
platform::OsError LastError(const std::string& AWhat)
{
    const DWORD code = GetLastError();
    return platform::OsError(AWhat + ": " + platform::ErrorText(code), code);
}

// memcpy allows an unaligned offset. The value is read in the machine's byte order, which on
// Windows matches the little-endian fields of a BMP. AAt + 4 must not pass the end of AData.
std::uint32_t ReadU32(std::string_view AData, std::size_t AAt)
{
    std::uint32_t v = 0;
    std::memcpy(&v, AData.data() + AAt, sizeof v);
    return v;
}

struct TDeleteDC {
    static constexpr std::nullptr_t Invalid() { return nullptr; }
    void operator()(HDC ADC) const { DeleteDC(ADC); }
};
// A memory DC like ALike.
using TMemoryDC = platform::Scoped<HDC, TDeleteDC>;

// Carries the window because ReleaseDC needs the same window that GetDC was given.
struct TReleaseDC {
    static constexpr std::nullptr_t Invalid() { return nullptr; }
    HWND Wnd = nullptr;
    void operator()(HDC ADC) const { ReleaseDC(Wnd, ADC); }
};
// The DC of a window (of the screen for none), got with GetDC.
using TWindowDC = platform::Scoped<HDC, TReleaseDC>;

TWindowDC WindowDC(HWND AWnd)
{
    return TWindowDC(GetDC(AWnd), TReleaseDC{AWnd});
}

// Holds the PAINTSTRUCT that BeginPaint filled, since EndPaint must receive that same structure.
struct TEndPaint {
    static constexpr std::nullptr_t Invalid() { return nullptr; }
    HWND Wnd = nullptr;
    PAINTSTRUCT PS{};
    void operator()(HDC) const { EndPaint(Wnd, &PS); }
};
// BeginPaint, and EndPaint when the owner goes.
using TPaint = platform::Scoped<HDC, TEndPaint>;

TPaint BeginPaintOf(HWND AWnd)
{
    // BeginPaint writes into end.PS before end is copied into the guard, so the guard's EndPaint
    // sees the filled structure.
    TEndPaint end{AWnd, {}};
    HDC dc = BeginPaint(AWnd, &end.PS);
    return TPaint(dc, end);
}

// Selects a GDI object into a DC until the returned guard goes; a null
// object selects nothing.
[[nodiscard]] auto Select(HDC ADC, HGDIOBJ AObject)
{
    // Remembers the object it replaced so the guard can put it back. With a null object there is
    // nothing to restore.
    HGDIOBJ old = AObject ? SelectObject(ADC, AObject) : nullptr;
    return platform::ScopeExit([ADC, old] {
        if (old) {
            SelectObject(ADC, old);
        }
    });
}

}  // namespace

// Characters with no CP936 form become "?".
std::string Bytes(std::wstring_view AText)
{
    return platform::Cp936FromUtf16(std::u16string(AText.begin(), AText.end()));
}

std::string WindowTextBytes(HWND AWnd)
{
    // The reported length can be larger than the text actually copied, so the string is cut to
    // what GetWindowTextW returns. A failure gives an empty string.
    const int length = GetWindowTextLengthW(AWnd);
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    const int got = GetWindowTextW(AWnd, text.data(), length + 1);
    text.resize(static_cast<std::size_t>(std::max(got, 0)));
    return Bytes(text);
}

void SetWindowTextBytes(HWND AWnd, std::string_view ABytes)
{
    SetWindowTextW(AWnd, platform::WideFromCp936(ABytes).c_str());
}

TBitmap BitmapFromBmp(std::string_view ABmpFile)
{
    // A 14-byte file header followed by the 40-byte BITMAPINFOHEADER, so at least 54 bytes.
    constexpr std::size_t kHeaders = 14 + sizeof(BITMAPINFOHEADER);
    if (ABmpFile.size() < kHeaders || ABmpFile.substr(0, 2) != "BM") {
        throw std::runtime_error("picture: not a BMP file image");
    }
    BITMAPINFOHEADER info;
    std::memcpy(&info, ABmpFile.data() + 14, sizeof info);
    // The offset of the pixel data, stored at byte 10 of the file header.
    const std::uint32_t offBits = ReadU32(ABmpFile, 10);
    if (info.biBitCount != 24 || info.biCompression != BI_RGB || info.biWidth <= 0 || info.biHeight == 0) {
        throw std::runtime_error("picture: only uncompressed 24-bit BMP images are read");
    }
    // Each row is padded to a multiple of 4 bytes. A width of 10 gives 30 bytes, which is rounded
    // up to 32.
    const std::size_t stride = (static_cast<std::size_t>(info.biWidth) * 3 + 3) & ~std::size_t{3};
    // A negative height marks rows stored top-down. The row count is its absolute value either
    // way.
    const std::size_t rows = static_cast<std::size_t>(info.biHeight < 0 ? -info.biHeight : info.biHeight);
    // The pixel data must start after the headers and hold every padded row. For example, 32-byte
    // rows and 20 rows need 640 bytes from offBits on.
    if (offBits < kHeaders || offBits > ABmpFile.size() || ABmpFile.size() - offBits < stride * rows) {
        throw std::runtime_error("picture: the BMP image is cut short");
    }
    const TWindowDC screen = WindowDC(nullptr);
    // The header alone can serve as BITMAPINFO because a 24-bit image has no colour table. The
    // result is a device-dependent bitmap compatible with the screen.
    HBITMAP bmp = CreateDIBitmap(screen.Get(), &info, CBM_INIT, ABmpFile.data() + offBits,
                                 reinterpret_cast<const BITMAPINFO*>(&info), DIB_RGB_COLORS);
    if (!bmp) {
        throw LastError("CreateDIBitmap");
    }
    return TBitmap(bmp);
}

void TImageList::LoadStrip(std::string_view ABmpFile, int AWidth, int AHeight)
{
    TBitmap strip = BitmapFromBmp(ABmpFile);
    BITMAP info{};
    GetObjectW(strip.Get(), sizeof info, &info);
    // The strip must be exactly one image tall and a whole number of images wide. A 160 x 16 strip
    // with AWidth 16 gives 10 images.
    if (info.bmHeight != AHeight || info.bmWidth % AWidth != 0) {
        throw std::runtime_error("picture strip: its size is no row of " + std::to_string(AWidth) + " x " +
                                 std::to_string(AHeight) + " images");
    }
    platform::Scoped<HIMAGELIST, TDestroyImageList> list(
        ImageList_Create(AWidth, AHeight, ILC_COLOR24 | ILC_MASK, info.bmWidth / AWidth, 0));
    if (!list.Get()) {
        throw LastError("ImageList_Create");
    }
    // Magenta pixels become the transparent mask.
    if (ImageList_AddMasked(list.Get(), strip.Get(), RGB(255, 0, 255)) < 0) {
        throw LastError("ImageList_AddMasked");
    }
    // FList is replaced only after every step has succeeded, so a failure keeps the earlier list.
    FList = std::move(list);
}

TFont MakeFont(int AHeight, bool ABold)
{
    // The face name literal goes through WideFromCp936, so it must be compiled to CP936 bytes.
    const std::wstring face = platform::WideFromCp936("宋体");
    // A negative height asks for that character height in pixels, not the cell height.
    HFONT font = CreateFontW(-AHeight, 0, 0, 0, ABold ? FW_BOLD : FW_NORMAL, FALSE, FALSE, FALSE, GB2312_CHARSET,
                             OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE,
                             face.c_str());
    if (!font) {
        throw LastError("CreateFontW");
    }
    return TFont(font);
}

// ---------------------------------------------------------------------------
// TWindow

TWindow::~TWindow()
{
    if (FHandle) {
        // The object goes first: the window's last messages find none.
        SetWindowLongPtrW(FHandle, GWLP_USERDATA, 0);
        DestroyWindow(FHandle);
        FHandle = nullptr;
    }
}

void TWindow::DestroyHandle()
{
    if (FHandle) {
        DestroyWindow(FHandle);  // WM_NCDESTROY lets go of FHandle
    }
}

void TWindow::CreateAs(const wchar_t* AClass, DWORD AExStyle, DWORD AStyle, const std::wstring& AText, int ALeft,
                       int ATop, int AWidth, int AHeight, HWND AParent, int AId, HBRUSH AClassBrush)
{
    // Each class name is registered once per process. Later calls with the same name keep the
    // first call's brush and ignore AClassBrush.
    static std::set<std::wstring> registered;
    if (!registered.count(AClass)) {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = &TWindow::Proc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
        wc.hbrBackground = AClassBrush;
        wc.lpszClassName = AClass;
        if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
            throw LastError("RegisterClassExW(" + Bytes(AClass) + ")");
        }
        registered.insert(AClass);
    }
    // For a child window the HMENU argument carries the control id. A top-level window gets no
    // menu.
    HMENU id = (AStyle & WS_CHILD) ? reinterpret_cast<HMENU>(static_cast<INT_PTR>(AId)) : nullptr;
    // Passes the object as the creation parameter. Proc sets FHandle during WM_NCCREATE, so
    // CreateAs itself never stores wnd.
    HWND wnd = CreateWindowExW(AExStyle, AClass, AText.c_str(), AStyle, ALeft, ATop, AWidth, AHeight, AParent, id,
                               GetModuleHandleW(nullptr), this);
    if (!wnd) {
        throw LastError("CreateWindowExW(" + Bytes(AClass) + ")");
    }
}

void TWindow::CreateForm(const wchar_t* AClass, std::string_view ACaption, int AClientWidth, int AClientHeight,
                         HFONT AFont, DWORD AExtraExStyle)
{
    const DWORD style = WS_POPUP | WS_CAPTION | WS_CLIPCHILDREN;
    const DWORD exStyle = WS_EX_DLGMODALFRAME | WS_EX_TOPMOST | AExtraExStyle;
    RECT r{0, 0, AClientWidth, AClientHeight};
    // Grows the rectangle by the caption and frame so the client area is exactly AClientWidth x
    // AClientHeight.
    AdjustWindowRectEx(&r, style, FALSE, exStyle);
    const int width = r.right - r.left;
    const int height = r.bottom - r.top;
    // Centred on the primary screen: a window 400 pixels wide on a 1024-pixel screen starts at x
    // 312.
    CreateAs(AClass, exStyle, style, platform::WideFromCp936(ACaption), (GetSystemMetrics(SM_CXSCREEN) - width) / 2,
             (GetSystemMetrics(SM_CYSCREEN) - height) / 2, width, height, nullptr, 0,
             reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1));
    // FALSE because the window has no WS_VISIBLE yet, so no redraw is needed.
    SendMessageW(FHandle, WM_SETFONT, reinterpret_cast<WPARAM>(AFont), FALSE);
}

LRESULT TWindow::HandleMessage(UINT AMsg, WPARAM AWParam, LPARAM ALParam)
{
    return Default(AMsg, AWParam, ALParam);
}

LRESULT TWindow::Default(UINT AMsg, WPARAM AWParam, LPARAM ALParam)
{
    return DefWindowProcW(FHandle, AMsg, AWParam, ALParam);
}

LRESULT CALLBACK TWindow::Proc(HWND AWnd, UINT AMsg, WPARAM AWParam, LPARAM ALParam)
{
    // The first message that carries the object. Anything sent before it finds no object and goes
    // to DefWindowProcW.
    if (AMsg == WM_NCCREATE) {
        auto* self = static_cast<TWindow*>(reinterpret_cast<const CREATESTRUCTW*>(ALParam)->lpCreateParams);
        self->FHandle = AWnd;
        SetWindowLongPtrW(AWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    // This is also reached for WM_NCCREATE itself, so HandleMessage sees that message too.
    auto* self = reinterpret_cast<TWindow*>(GetWindowLongPtrW(AWnd, GWLP_USERDATA));
    if (!self) {
        return DefWindowProcW(AWnd, AMsg, AWParam, ALParam);
    }
    if (AMsg == WM_NCDESTROY) {
        // Destroyed with its parent: the object lets go of the window.
        SetWindowLongPtrW(AWnd, GWLP_USERDATA, 0);
        self->FHandle = nullptr;
        return DefWindowProcW(AWnd, AMsg, AWParam, ALParam);
    }
    return platform::HandOff([&] { return self->HandleMessage(AMsg, AWParam, ALParam); });
}

// Makes a child look transparent by having the parent paint its own client area into the child's
// DC.
void PaintParentBackground(HWND AChild, HDC ADC)
{
    HWND parent = GetParent(AChild);
    RECT r;
    GetClientRect(AChild, &r);
    // Button face goes down first, so a parent that ignores WM_PRINTCLIENT still leaves a plain
    // background.
    FillRect(ADC, &r, GetSysColorBrush(COLOR_BTNFACE));
    if (!parent) {
        return;
    }
    POINT at{0, 0};
    MapWindowPoints(AChild, parent, &at, 1);
    POINT old;
    // Shifts the origin by the child's place in the parent. A child at (20, 30) gets origin (-20,
    // -30), so parent point (20, 30) lands on the child's (0, 0).
    SetViewportOrgEx(ADC, -at.x, -at.y, &old);
    SendMessageW(parent, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(ADC), PRF_CLIENT);
    SetViewportOrgEx(ADC, old.x, old.y, nullptr);
}

// ---------------------------------------------------------------------------
// TPanel

void TPanel::Create(HWND AParent, int AId, int ALeft, int ATop, int AWidth, int AHeight, TBorder ABorder,
                    COLORREF AColor, HFONT AFont)
{
    FBorder = ABorder;
    FColor = AColor;
    FFont = AFont;
    // The brush is made before the window so that painting and WM_CTLCOLOR replies have it from
    // the first message.
    FBrush.Reset(CreateSolidBrush(AColor));
    if (!FBrush.Get()) {
        throw LastError("CreateSolidBrush");
    }
    CreateAs(L"UpdatePanel", WS_EX_CONTROLPARENT, WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN | WS_CLIPSIBLINGS, L"",
             ALeft, ATop, AWidth, AHeight, AParent, AId);
}

void TPanel::SetCaption(std::string_view ABytes)
{
    SetWindowTextBytes(Handle(), ABytes);
}

void TPanel::Paint(HDC ADC)
{
    RECT r;
    GetClientRect(Handle(), &r);
    FillRect(ADC, &r, FBrush.Get());
    const int b = BorderWidth();
    if (FPicture) {
        BITMAP info{};
        GetObjectW(FPicture, sizeof info, &info);
        const TMemoryDC mem(CreateCompatibleDC(ADC));
        const auto sel = Select(mem.Get(), FPicture);
        SetStretchBltMode(ADC, COLORONCOLOR);
        // The picture is stretched to fill the client area inside the border, without keeping its
        // proportions.
        StretchBlt(ADC, b, b, r.right - 2 * b, r.bottom - 2 * b, mem.Get(), 0, 0, info.bmWidth, info.bmHeight, SRCCOPY);
    }
    // The caption is the window text, painted here instead of by the system.
    const std::wstring caption = platform::WideFromCp936(WindowTextBytes(Handle()));
    if (!caption.empty()) {
        const auto font = Select(ADC, FFont);
        SetBkMode(ADC, TRANSPARENT);
        SetTextColor(ADC, RGB(0, 0, 0));
        RECT t{r.left + 8, r.top, r.right - 4, r.bottom};
        DrawTextW(ADC, caption.c_str(), static_cast<int>(caption.size()), &t,
                  DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_END_ELLIPSIS);
    }
    // Borders are drawn last, over the picture and the caption.
    switch (FBorder) {
    case TBorder::Lowered:
        DrawEdge(ADC, &r, BDR_SUNKENOUTER, BF_RECT);
        break;
    case TBorder::Flat:
        FrameRect(ADC, &r, GetSysColorBrush(COLOR_BTNSHADOW));
        break;
    case TBorder::GrooveBottom:
        DrawEdge(ADC, &r, EDGE_ETCHED, BF_BOTTOM);
        break;
    case TBorder::EtchedLine:
        DrawEdge(ADC, &r, EDGE_ETCHED, BF_TOP);
        break;
    case TBorder::None:
        break;
    }
}

LRESULT TPanel::HandleMessage(UINT AMsg, WPARAM AWParam, LPARAM ALParam)
{
    switch (AMsg) {
    case WM_ERASEBKGND:
        // Painting fills the whole client area, so skipping the erase avoids flicker.
        return 1;
    case WM_PAINT: {
        const TPaint p = BeginPaintOf(Handle());
        Paint(p.Get());
        return 0;
    }
    // Lets children paint this panel's background through PaintParentBackground.
    case WM_PRINTCLIENT:
        Paint(reinterpret_cast<HDC>(AWParam));
        return 0;
    case WM_SETTEXT: {
        // The default handler stores the text, and the invalidate then repaints the caption, which
        // only Paint draws.
        const LRESULT r = Default(AMsg, AWParam, ALParam);
        InvalidateRect(Handle(), nullptr, FALSE);
        return r;
    }
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLOREDIT:
        // Static and edit children get the panel's colour as their background.
        SetBkColor(reinterpret_cast<HDC>(AWParam), FColor);
        return reinterpret_cast<LRESULT>(FBrush.Get());
    case WM_COMMAND:
    case WM_NOTIFY:
    case WM_DRAWITEM:
        // The form handles what its controls report, wherever they sit.
        return SendMessageW(GetParent(Handle()), AMsg, AWParam, ALParam);
    default:
        return Default(AMsg, AWParam, ALParam);
    }
}

// ---------------------------------------------------------------------------
// TLabel

void TLabel::Create(HWND AParent, int AId, int ALeft, int ATop, int AWidth, int AHeight, std::string_view ABytes,
                    HFONT AFont, COLORREF AColor, bool AWordWrap)
{
    FFont = AFont;
    FColor = AColor;
    FWordWrap = AWordWrap;
    CreateAs(L"UpdateLabel", 0, WS_CHILD | WS_VISIBLE, platform::WideFromCp936(ABytes), ALeft, ATop, AWidth, AHeight,
             AParent, AId);
}

void TLabel::SetCaption(std::string_view ABytes)
{
    SetWindowTextBytes(Handle(), ABytes);
}

LRESULT TLabel::HandleMessage(UINT AMsg, WPARAM AWParam, LPARAM ALParam)
{
    switch (AMsg) {
    case WM_ERASEBKGND:
        return 1;
    case WM_NCHITTEST:
        // Mouse hits fall through to the window beneath, so the label never takes clicks.
        return HTTRANSPARENT;
    case WM_PAINT: {
        const TPaint p = BeginPaintOf(Handle());
        PaintParentBackground(Handle(), p.Get());
        RECT r;
        GetClientRect(Handle(), &r);
        const std::wstring text = platform::WideFromCp936(WindowTextBytes(Handle()));
        const auto font = Select(p.Get(), FFont);
        SetBkMode(p.Get(), TRANSPARENT);
        SetTextColor(p.Get(), FColor);
        // With word wrap, lines break at word ends. Otherwise the text stays on one line and is
        // cut with an ellipsis when too long.
        const UINT format = DT_NOPREFIX | (FWordWrap ? DT_WORDBREAK : DT_SINGLELINE | DT_END_ELLIPSIS);
        DrawTextW(p.Get(), text.c_str(), static_cast<int>(text.size()), &r, format);
        return 0;
    }
    case WM_SETTEXT: {
        const LRESULT r = Default(AMsg, AWParam, ALParam);
        InvalidateRect(Handle(), nullptr, FALSE);
        return r;
    }
    default:
        return Default(AMsg, AWParam, ALParam);
    }
}

// ---------------------------------------------------------------------------
// TImage

void TImage::Create(HWND AParent, int ALeft, int ATop, int AWidth, int AHeight, HBITMAP APicture)
{
    FPicture = APicture;
    CreateAs(L"UpdateImage", 0, WS_CHILD | WS_VISIBLE, L"", ALeft, ATop, AWidth, AHeight, AParent, 0);
}

LRESULT TImage::HandleMessage(UINT AMsg, WPARAM AWParam, LPARAM ALParam)
{
    switch (AMsg) {
    case WM_ERASEBKGND:
        return 1;
    case WM_PAINT: {
        const TPaint p = BeginPaintOf(Handle());
        PaintParentBackground(Handle(), p.Get());
        if (FPicture) {
            RECT r;
            GetClientRect(Handle(), &r);
            BITMAP info{};
            GetObjectW(FPicture, sizeof info, &info);
            const TMemoryDC mem(CreateCompatibleDC(p.Get()));
            const auto sel = Select(mem.Get(), FPicture);
            // Stretched to the client size without keeping proportions.
            StretchBlt(p.Get(), 0, 0, r.right, r.bottom, mem.Get(), 0, 0, info.bmWidth, info.bmHeight, SRCCOPY);
        }
        return 0;
    }
    default:
        return Default(AMsg, AWParam, ALParam);
    }
}

// ---------------------------------------------------------------------------
// TPageControl

void TPageControl::Create(HWND AParent, int AId, int ALeft, int ATop, int AWidth, int AHeight, HFONT AFont)
{
    FFont = AFont;
    CreateAs(L"UpdatePageControl", WS_EX_CONTROLPARENT, WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN | WS_TABSTOP, L"",
             ALeft, ATop, AWidth, AHeight, AParent, AId);
}

TPanel& TPageControl::AddPage(std::string_view ACaption, COLORREF AColor)
{
    // A new page starts with its tab visible and its panel hidden. SetActivePageIndex shows one
    // page.
    TPage page{std::make_unique<TPanel>(), std::string(ACaption), true};
    RECT r;
    GetClientRect(Handle(), &r);
    page.Panel->Create(Handle(), 0, 0, 0, r.right, r.bottom, TPanel::TBorder::None, AColor, FFont);
    ShowWindow(page.Panel->Handle(), SW_HIDE);
    FPages.push_back(std::move(page));
    // Moves the new panel below the tab row. The returned reference stays valid while FPages
    // grows, because each panel is held by its own unique_ptr.
    Layout();
    return *FPages.back().Panel;
}

bool TPageControl::AnyTabVisible() const
{
    return std::any_of(FPages.begin(), FPages.end(), [](const TPage& p) { return p.TabVisible; });
}

void TPageControl::SetTabVisible(int AIndex, bool AVisible)
{
    FPages[static_cast<std::size_t>(AIndex)].TabVisible = AVisible;
    Layout();
}

void TPageControl::Layout()
{
    RECT r;
    GetClientRect(Handle(), &r);
    // With no tab visible the pages take the whole client area. Otherwise they start below a row
    // kTabHeight high.
    const int top = AnyTabVisible() ? kTabHeight : 0;
    for (TPage& p : FPages) {
        MoveWindow(p.Panel->Handle(), 0, top, r.right, r.bottom - top, TRUE);
    }
    InvalidateRect(Handle(), nullptr, TRUE);
}

void TPageControl::SetActivePageIndex(int AIndex)
{
    // An index out of range is ignored and leaves the current page showing.
    if (AIndex < 0 || AIndex >= PageCount()) {
        return;
    }
    FActive = AIndex;
    for (int i = 0; i < PageCount(); ++i) {
        ShowWindow(Page(i).Handle(), i == AIndex ? SW_SHOW : SW_HIDE);
    }
}

LRESULT TPageControl::HandleMessage(UINT AMsg, WPARAM AWParam, LPARAM ALParam)
{
    switch (AMsg) {
    case WM_ERASEBKGND:
        return 1;
    case WM_PAINT:
    case WM_PRINTCLIENT: {
        // Stays empty for WM_PRINTCLIENT, which draws into the DC in wParam. Only WM_PAINT begins
        // and ends a paint.
        TPaint p;
        HDC dc = reinterpret_cast<HDC>(AWParam);
        if (AMsg == WM_PAINT) {
            p = BeginPaintOf(Handle());
            dc = p.Get();
        }
        RECT r;
        GetClientRect(Handle(), &r);
        FillRect(dc, &r, GetSysColorBrush(COLOR_BTNFACE));
        const auto font = Select(dc, FFont);
        SetBkMode(dc, TRANSPARENT);
        int x = 2;
        for (int i = 0; i < PageCount(); ++i) {
            if (!FPages[static_cast<std::size_t>(i)].TabVisible) {
                continue;
            }
            const std::wstring caption = platform::WideFromCp936(FPages[static_cast<std::size_t>(i)].Caption);
            SIZE size{};
            GetTextExtentPoint32W(dc, caption.c_str(), static_cast<int>(caption.size()), &size);
            // Each tab is its text width plus 12 pixels and sits next to the previous one. The
            // active tab starts at y 0 and the others at 2, so it stands higher. Hidden tabs take
            // no room.
            RECT tab{x, i == FActive ? 0 : 2, x + size.cx + 12, kTabHeight};
            DrawEdge(dc, &tab, EDGE_RAISED, BF_LEFT | BF_TOP | BF_RIGHT);
            DrawTextW(dc, caption.c_str(), static_cast<int>(caption.size()), &tab,
                      DT_SINGLELINE | DT_CENTER | DT_VCENTER | DT_NOPREFIX);
            x = tab.right;
        }
        return 0;
    }
    case WM_COMMAND:
    case WM_NOTIFY:
    case WM_DRAWITEM:
        return SendMessageW(GetParent(Handle()), AMsg, AWParam, ALParam);
    default:
        return Default(AMsg, AWParam, ALParam);
    }
}

// ---------------------------------------------------------------------------
// TGauge

void TGauge::Create(HWND AParent, int AId, int ALeft, int ATop, int AWidth, int AHeight, COLORREF AColor)
{
    FColor = AColor;
    CreateAs(L"UpdateGauge", 0, WS_CHILD | WS_VISIBLE, L"", ALeft, ATop, AWidth, AHeight, AParent, AId);
}

int TGauge::PercentDone() const
{
    // The 64-bit product avoids overflow for large values; 3 of 8 gives 37. A maximum of zero or
    // less gives 0.
    return FMaxValue <= 0 ? 0 : static_cast<int>(static_cast<long long>(FProgress) * 100 / FMaxValue);
}

void TGauge::SetMaxValue(int AValue)
{
    const int old = PercentDone();
    // A negative maximum becomes 0, and progress beyond the new maximum is cut to it.
    FMaxValue = std::max(0, AValue);
    FProgress = std::min(FProgress, FMaxValue);
    Changed(old);
}

void TGauge::SetProgress(int AValue)
{
    const int old = PercentDone();
    FProgress = std::clamp(AValue, 0, FMaxValue);
    Changed(old);
}

void TGauge::Changed(int AOldPercent)
{
    // Repaints only when the whole percent changes, so many small steps do not each cost a paint.
    // UpdateWindow paints at once instead of waiting for the message loop. Before Create there is
    // no window to paint.
    if (Handle() && PercentDone() != AOldPercent) {
        InvalidateRect(Handle(), nullptr, FALSE);
        UpdateWindow(Handle());
    }
}

LRESULT TGauge::HandleMessage(UINT AMsg, WPARAM AWParam, LPARAM ALParam)
{
    switch (AMsg) {
    case WM_ERASEBKGND:
        return 1;
    case WM_PAINT: {
        const TPaint p = BeginPaintOf(Handle());
        ++FPaintCount;
        RECT r;
        GetClientRect(Handle(), &r);
        FillRect(p.Get(), &r, GetSysColorBrush(COLOR_BTNFACE));
        RECT bar = r;
        // The bar width is the client width scaled by the percent: 200 pixels at 37 percent gives
        // 74.
        bar.right = r.left + static_cast<int>(static_cast<long long>(r.right - r.left) * PercentDone() / 100);
        TBrush brush(CreateSolidBrush(FColor));
        FillRect(p.Get(), &bar, brush.Get());
        return 0;
    }
    // Answers the common progress bar's queries, so code written for that control can read this
    // one.
    case PBM_GETPOS:
        return FProgress;
    case PBM_GETRANGE:
        if (ALParam) {
            auto* range = reinterpret_cast<PBRANGE*>(ALParam);
            range->iLow = 0;
            range->iHigh = FMaxValue;
        }
        // A nonzero wParam asks for the low limit, which is always 0 here.
        return AWParam ? 0 : FMaxValue;
    default:
        return Default(AMsg, AWParam, ALParam);
    }
}

int GaugeValue(std::uint64_t AValue)
{
    // Saturates, so anything above INT_MAX reads as INT_MAX.
    return AValue > static_cast<std::uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(AValue);
}

// Returns false for a code it does not know, so the caller can handle that code itself.
bool MoveGauges(TGauge& ATotal, TGauge& AStep, std::uint64_t AValue, std::intptr_t ACode)
{
    switch (ACode) {
    case UM_PROGRESS_BEGIN:
        AStep.SetProgress(0);
        AStep.SetMaxValue(GaugeValue(AValue));
        return true;
    case UM_PROGRESS_WORK:
        AStep.SetProgress(GaugeValue(AValue));
        return true;
    case UM_PROGRESS_END:
        // Each finished step moves the total gauge on by one and empties the step gauge.
        ATotal.SetProgress(ATotal.Progress() + 1);
        AStep.SetProgress(0);
        return true;
    default:
        return false;
    }
}

// ---------------------------------------------------------------------------
// TTimer, TAnimator

void TTimer::Start(HWND AWnd, UINT_PTR AId, UINT AMs)
{
    // Any earlier timer stops first, so one object runs at most one timer. FWnd and FId change
    // only after SetTimer succeeds.
    Stop();
    if (!SetTimer(AWnd, AId, AMs, nullptr)) {
        throw LastError("SetTimer");
    }
    FWnd = AWnd;
    FId = AId;
}

void TTimer::Stop()
{
    // A null FWnd means no timer is running, so a second Stop does nothing.
    if (FWnd) {
        KillTimer(FWnd, FId);
        FWnd = nullptr;
    }
}

void TAnimator::Create(HWND AParent, int AId, int ALeft, int ATop, int AWidth, int AHeight, HIMAGELIST AImages,
                       int AFirstImage, UINT ADelayMs)
{
    FImages = AImages;
    FIndex = AFirstImage;
    FDelay = ADelayMs;
    CreateAs(L"UpdateAnimator", 0, WS_CHILD | WS_VISIBLE, L"", ALeft, ATop, AWidth, AHeight, AParent, AId);
}

void TAnimator::SetAnimate(bool AOn)
{
    if (AOn) {
        // Starting again restarts the timer with FDelay.
        FTimer.Start(Handle(), kTimerId, FDelay);
    } else {
        FTimer.Stop();
    }
    FAnimate = AOn;
}

LRESULT TAnimator::HandleMessage(UINT AMsg, WPARAM AWParam, LPARAM ALParam)
{
    switch (AMsg) {
    case WM_ERASEBKGND:
        return 1;
    case WM_TIMER:
        if (AWParam == kTimerId && FAnimate && FImages) {
            // max with 1 keeps the modulo from dividing by a zero count when the list is empty.
            // The index wraps to 0 after the last image.
            FIndex = (FIndex + 1) % std::max(1, ImageList_GetImageCount(FImages));
            InvalidateRect(Handle(), nullptr, FALSE);
        }
        return 0;
    case WM_PAINT: {
        const TPaint p = BeginPaintOf(Handle());
        PaintParentBackground(Handle(), p.Get());
        if (FImages) {
            ImageList_Draw(FImages, FIndex, p.Get(), 0, 0, ILD_TRANSPARENT);
        }
        return 0;
    }
    case WM_DESTROY:
        // Stops the timer while the window still exists, since KillTimer needs the window.
        FTimer.Stop();
        return 0;
    default:
        return Default(AMsg, AWParam, ALParam);
    }
}

// ---------------------------------------------------------------------------
// Buttons, memos, batch updates, files

HWND MakeButton(HWND AParent, int AId, int ALeft, int ATop, std::string_view ABytes, HFONT AFont, bool ADefault,
                bool AOwnerDrawn)
{
    // Owner drawing takes precedence over ADefault.
    const DWORD kind = AOwnerDrawn ? BS_OWNERDRAW : ADefault ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON;
    HWND wnd = CreateWindowExW(0, L"BUTTON", platform::WideFromCp936(ABytes).c_str(),
                               WS_CHILD | WS_VISIBLE | WS_TABSTOP | kind, ALeft, ATop, kButtonWidth, kButtonHeight,
                               AParent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(AId)), GetModuleHandleW(nullptr),
                               nullptr);
    if (!wnd) {
        throw LastError("CreateWindowExW(BUTTON)");
    }
    SendMessageW(wnd, WM_SETFONT, reinterpret_cast<WPARAM>(AFont), FALSE);
    return wnd;
}

void DrawGlyphButton(const DRAWITEMSTRUCT& AItem, HIMAGELIST AGlyph)
{
    HDC dc = AItem.hDC;
    RECT r = AItem.rcItem;
    const bool disabled = (AItem.itemState & ODS_DISABLED) != 0;
    DrawFrameControl(dc, &r, DFC_BUTTON, DFCS_BUTTONPUSH | ((AItem.itemState & ODS_SELECTED) ? DFCS_PUSHED : 0));
    const std::wstring text = platform::WideFromCp936(WindowTextBytes(AItem.hwndItem));
    HFONT font = reinterpret_cast<HFONT>(SendMessageW(AItem.hwndItem, WM_GETFONT, 0, 0));
    const auto sel = Select(dc, font);
    RECT measure{0, 0, 0, 0};
    // DT_CALCRECT only measures the text; nothing is drawn.
    DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &measure, DT_SINGLELINE | DT_CALCRECT);
    int glyphW = 0;
    int glyphH = 0;
    if (AGlyph) {
        ImageList_GetIconSize(AGlyph, &glyphW, &glyphH);
    }
    const int gap = AGlyph ? 4 : 0;
    const int total = glyphW + gap + (measure.right - measure.left);
    const int shift = (AItem.itemState & ODS_SELECTED) ? 1 : 0;
    // Glyph and text are centred as one group. A 75-pixel button with a 16-pixel glyph, a 4-pixel
    // gap and 30-pixel text starts them at 12. When pressed, everything moves 1 pixel right and
    // down.
    int x = r.left + (r.right - r.left - total) / 2 + shift;
    if (AGlyph) {
        // A disabled button uses the list's second image when the list has one.
        ImageList_Draw(AGlyph, disabled && ImageList_GetImageCount(AGlyph) > 1 ? 1 : 0, dc, x,
                       r.top + (r.bottom - r.top - glyphH) / 2 + shift, ILD_TRANSPARENT);
        x += glyphW + gap;
    }
    RECT t{x, r.top + shift, r.right, r.bottom + shift};
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, GetSysColor(disabled ? COLOR_GRAYTEXT : COLOR_BTNTEXT));
    // Hides the accelerator underline while keyboard cues are off.
    const UINT hide = (AItem.itemState & ODS_NOACCEL) ? DT_HIDEPREFIX : 0;
    DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &t, DT_SINGLELINE | DT_VCENTER | hide);
    if (AItem.itemState & ODS_FOCUS) {
        RECT f = r;
        InflateRect(&f, -4, -4);
        DrawFocusRect(dc, &f);
    }
}

HWND MakeMemo(HWND AParent, int AId, int ALeft, int ATop, int AWidth, int AHeight, HFONT AFont)
{
    HWND wnd = CreateWindowExW(0, L"EDIT", L"",
                               WS_CHILD | WS_VISIBLE | WS_VSCROLL | WS_TABSTOP | ES_MULTILINE | ES_READONLY |
                                   ES_AUTOVSCROLL,
                               ALeft, ATop, AWidth, AHeight, AParent,
                               reinterpret_cast<HMENU>(static_cast<INT_PTR>(AId)), GetModuleHandleW(nullptr), nullptr);
    if (!wnd) {
        throw LastError("CreateWindowExW(EDIT)");
    }
    SendMessageW(wnd, WM_SETFONT, reinterpret_cast<WPARAM>(AFont), FALSE);
    // A limit of 0 raises the edit control's text limit to its maximum.
    SendMessageW(wnd, EM_SETLIMITTEXT, 0, 0);
    return wnd;
}

void SetMemoLines(HWND AMemo, const std::vector<std::string>& ALines)
{
    std::string text;
    for (std::size_t i = 0; i < ALines.size(); ++i) {
        if (i > 0) {
            // A multiline edit breaks lines only at CR LF. No separator follows the last line.
            text += "\r\n";
        }
        text += ALines[i];
    }
    SetWindowTextBytes(AMemo, text);
}

std::vector<std::string> MemoLines(HWND AMemo)
{
    return platform::SplitLines(WindowTextBytes(AMemo));
}

}  // namespace ui
