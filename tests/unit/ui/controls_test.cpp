// The controls layer under Wine: the one hand-off of the window procedures
// with its exception slot. (Its owners of handles are platform::Scoped,
// tested with the platform.)
#include <gtest/gtest.h>

#include <windows.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/window.h"
#include "uControls.h"

namespace {

constexpr UINT kThrow = WM_APP + 10;     // the window throws wParam's text
constexpr UINT kForward = WM_APP + 11;   // the window sends kThrow to another, then goes on
constexpr UINT kForwardThenThrow = WM_APP + 12;

// A window of the layer whose handler throws on request.
class TThrowingWindow : public ui::TWindow {
public:
    explicit TThrowingWindow(std::string AName) : FName(std::move(AName))
    {
        CreateAs(L"UpdateTestThrowing", 0, WS_POPUP, L"", 0, 0, 10, 10, nullptr, 0);
    }
    HWND Next = nullptr;
    int Handled = 0;

protected:
    LRESULT HandleMessage(UINT AMsg, WPARAM AWParam, LPARAM ALParam) override
    {
        switch (AMsg) {
        case kThrow:
            ++Handled;
            throw std::runtime_error(FName + " " + std::to_string(AWParam));
        case kForward:
        case kForwardThenThrow: {
            ++Handled;
            // The system's send returns here with 0; the error waits.
            const LRESULT r = SendMessageW(Next, kThrow, AWParam, 0);
            if (AMsg == kForwardThenThrow) {
                throw std::runtime_error(FName + " after " + std::to_string(r));
            }
            return 5;
        }
        default:
            return Default(AMsg, AWParam, ALParam);
        }
    }

private:
    std::string FName;
};

std::string ErrorOf(const std::function<void()>& ARun)
{
    try {
        ARun();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(none)";
}

class ControlsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        platform::InitMainThread();
        platform::ProcessMessages();
    }
};

TEST_F(ControlsTest, AnErrorInAWindowProcedureReachesTheCallerOfTheDispatch)
{
    TThrowingWindow a("a");
    TThrowingWindow b("b");
    a.Next = b.Handle();
    const auto wnd = [](const TThrowingWindow& AWindow) { return reinterpret_cast<platform::Hwnd>(AWindow.Handle()); };
    const struct {
        const char* Name;
        std::function<void()> Dispatch;
        std::string Error;
    } cases[] = {
        {"sent", [&] { platform::SendMsg(wnd(a), kThrow, 1, 0); }, "a 1"},
        {"posted, then the loop",
         [&] {
             PostMessageW(a.Handle(), kThrow, 2, 0);
             platform::ProcessMessages();
         },
         "a 2"},
        {"sent on by the handler, which goes on", [&] { platform::SendMsg(wnd(a), kForward, 3, 0); }, "b 3"},
        {"the first of two is the cause", [&] { platform::SendMsg(wnd(a), kForwardThenThrow, 4, 0); }, "b 4"},
        {"a hidden window of the platform, sent",
         [&] {
             platform::HiddenWindow hidden([](unsigned, platform::WParam, platform::LParam) -> platform::LResult {
                 throw std::runtime_error("hidden");
             });
             platform::SendMsg(hidden.Handle(), platform::kWmUser, 0, 0);
         },
         "hidden"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(ErrorOf(c.Dispatch), c.Error);
        // Reported once: the slot is empty afterwards.
        EXPECT_NO_THROW(platform::RethrowWindowError());
        EXPECT_NO_THROW(platform::ProcessMessages());
    }
    EXPECT_EQ(a.Handled, 4);
    EXPECT_EQ(b.Handled, 2);
}

TEST_F(ControlsTest, TheSystemSeesZeroFromAProcedureThatThrew)
{
    TThrowingWindow a("a");
    TThrowingWindow b("b");
    a.Next = b.Handle();
    // The direct system call does not rethrow: its caller asks the slot.
    EXPECT_EQ(SendMessageW(a.Handle(), kThrow, 1, 0), 0);
    EXPECT_EQ(SendMessageW(a.Handle(), kForward, 2, 0), 5) << "a's handler ran on after b's error";
    EXPECT_EQ(ErrorOf([] { platform::RethrowWindowError(); }), "a 1") << "the first error is kept";
    EXPECT_NO_THROW(platform::RethrowWindowError());
}

}  // namespace
