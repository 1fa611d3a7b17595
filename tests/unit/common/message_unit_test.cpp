/*
 * Checks the message numbers and sub-codes, then ProcMessage().NotifyWindow against a hidden
 * window that records each delivery and answers 55. NotifyWindow turns an index into the message
 * 1224 + index, puts the sub-code in lParam and an optional value in wParam, and, by mode, sends,
 * posts or only returns the number. Window 0 and a destroyed window get nothing and yield 0.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/window.h"
#include "uMessageUnit.h"

using namespace platform;

// WM_PROC_STATUS and WM_PROC_PROGRESS sit at WM_PROC_BASE plus 2 and 4, the same indexes the
// NotifyWindow tests pass.
TEST(MessageCatalogue, NumbersAndCodes)
{
    const struct {
        const char* name;
        long long value, expected;
    } cases[] = {
        {"WM_PROC_BASE", WM_PROC_BASE, 1224},          {"WM_PROC_STATUS", WM_PROC_STATUS, 1226},
        {"WM_PROC_PROGRESS", WM_PROC_PROGRESS, 1228},  {"WM_UPDATE_NOTIFY", WM_UPDATE_NOTIFY, 1280},
        {"UM_FILE_DONE", UM_FILE_DONE, 101},           {"UM_ALL_DONE", UM_ALL_DONE, 103},
        {"UM_STATUS_TEXT", UM_STATUS_TEXT, 201},       {"UM_PROGRESS_BEGIN", UM_PROGRESS_BEGIN, 401},
        {"UM_PROGRESS_WORK", UM_PROGRESS_WORK, 402},   {"UM_PROGRESS_END", UM_PROGRESS_END, 403},
        {"UM_PROGRESS_CLOSE", UM_PROGRESS_CLOSE, 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.value, c.expected);
    }
}

namespace {

struct Delivery {
    unsigned msg;
    WParam w;
    LParam l;
};

class NotifyWindow : public ::testing::Test {
protected:
    // ProcessMessages drains anything already queued, so later calls deliver only what each test
    // posts.
    void SetUp() override
    {
        InitMainThread();
        ProcessMessages();
    }
    std::vector<Delivery> got_;
    // 55 differs from 0 and from every message number, so a send's result can be told from a
    // failure or from a mode that does not deliver.
    HiddenWindow wnd_{[this](unsigned m, WParam w, LParam l) -> LResult {
        got_.push_back({m, w, l});
        return 55;
    }};
};

}  // namespace

TEST_F(NotifyWindow, WindowZeroGetsNothingInAnyMode)
{
    for (std::uint8_t mode : {0, 1, 2, 255}) {
        SCOPED_TRACE(int(mode));
        // Mode 255 lies outside the named modes and still yields 0 for window 0.
        EXPECT_EQ(ProcMessage().NotifyWindow(0, 4, 7, UM_PROGRESS_WORK, mode), 0);
        EXPECT_EQ(ProcMessage().NotifyWindow(0, 4, UM_PROGRESS_END, mode), 0);
    }
    ProcessMessages();
    EXPECT_TRUE(got_.empty());
}

TEST_F(NotifyWindow, ModesSendPostOrOnlyNameTheNumber)
{
    const Hwnd h = wnd_.Handle();
    // Send: delivered before returning, with the receiver's result.
    EXPECT_EQ(ProcMessage().NotifyWindow(h, 4, 1000, UM_PROGRESS_BEGIN, nmSend), 55);
    ASSERT_EQ(got_.size(), 1u);
    EXPECT_EQ(got_[0].msg, 1228u);
    EXPECT_EQ(got_[0].w, 1000u);
    EXPECT_EQ(got_[0].l, UM_PROGRESS_BEGIN);

    // Other modes: nothing delivered, the number returned.
    for (std::uint8_t mode : {2, 3, 255}) {
        SCOPED_TRACE(int(mode));
        EXPECT_EQ(ProcMessage().NotifyWindow(h, 4, UM_PROGRESS_END, mode), 1228);
    }
    ProcessMessages();
    EXPECT_EQ(got_.size(), 1u);

    // Post: queued for the loop.
    EXPECT_NE(ProcMessage().NotifyWindow(h, 2, UM_ALL_DONE, nmPost), 0);
    EXPECT_EQ(got_.size(), 1u);
    ProcessMessages();
    ASSERT_EQ(got_.size(), 2u);
    EXPECT_EQ(got_[1].msg, 1226u);
    EXPECT_EQ(got_[1].w, 0u) << "the short form sends wParam 0";
    EXPECT_EQ(got_[1].l, UM_ALL_DONE);
}

TEST_F(NotifyWindow, IndexRangeAndAGoneWindow)
{
    const struct {
        std::uint8_t index;
        unsigned msg;
    } cases[] = {{0, 1224}, {2, 1226}, {4, 1228}, {56, 1280}, {255, 1479}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.index));
        got_.clear();
        EXPECT_EQ(ProcMessage().NotifyWindow(wnd_.Handle(), c.index, 0, nmSend), 55);
        ASSERT_EQ(got_.size(), 1u);
        EXPECT_EQ(got_[0].msg, c.msg);
        // Mode 9 returns the message number without delivering it.
        EXPECT_EQ(ProcMessage().NotifyWindow(wnd_.Handle(), c.index, 0, 9), static_cast<LResult>(c.msg));
    }
    // The handle of a HiddenWindow that has already been destroyed; send and post both yield 0.
    Hwnd gone;
    {
        HiddenWindow w([](unsigned, WParam, LParam) -> LResult { return 1; });
        gone = w.Handle();
    }
    EXPECT_EQ(ProcMessage().NotifyWindow(gone, 4, 0, nmSend), 0);
    EXPECT_EQ(ProcMessage().NotifyWindow(gone, 4, 0, nmPost), 0);
    // ProcMessage returns the same object on each call.
    EXPECT_EQ(&ProcMessage(), &ProcMessage()) << "one instance";
}

// wParam carries a pointer to the sender's std::string, usable only because SendMsg delivers
// before it returns; the handler copies the text before then.
TEST_F(NotifyWindow, StatusTextTravelsAsTheAddressOfTheSendersString)
{
    std::string copied;
    HiddenWindow w([&](unsigned, WParam wp, LParam lp) -> LResult {
        if (lp == UM_STATUS_TEXT && static_cast<std::int32_t>(wp) != 0) {
            copied = *reinterpret_cast<const std::string*>(wp);
        }
        return 0;
    });
    std::string status = "正在下载文件 a.dll";
    SendMsg(w.Handle(), WM_PROC_STATUS, reinterpret_cast<WParam>(&status), UM_STATUS_TEXT);
    EXPECT_EQ(copied, status);
}
