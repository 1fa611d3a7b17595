/*
 * Tests the dialog and debug-output shims. DefaultButton picks the button that a style's type and
 * default-button bits select. An installed responder receives each message-box call with owner,
 * text, caption and style intact. A debug sink receives each line up to its first NUL.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/debug.h"
#include "platform/dialogs.h"

using namespace platform;

TEST(Dialogs, DefaultButtonFollowsTypeAndDefaultIndex)
{
    const struct {
        unsigned style;
        int button;
    } cases[] = {
        {kMbOk, kIdOk},
        {kMbOk | kMbDefButton2, kIdOk},  // out of range: the first button
        {kMbOkCancel, kIdOk},
        {kMbOkCancel | kMbDefButton2, kIdCancel},
        {0x40121, kIdCancel},  // the wizard's exit confirmation
        {0x40010, kIdOk},      // the error box
        {kMbYesNo, kIdYes},
        {kMbYesNo | kMbDefButton2, kIdNo},
        {kMbYesNoCancel | kMbDefButton3, kIdCancel},
        {kMbAbortRetryIgnore | kMbDefButton2, kIdRetry},
        {kMbRetryCancel | kMbDefButton3, kIdRetry},
        {kMbCancelTryContinue | kMbDefButton3, kIdContinue},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "style 0x" << std::hex << c.style);
        EXPECT_EQ(DefaultButton(c.style), c.button);
    }
}

TEST(Dialogs, ResponderAnswersEveryBoxWithItsFullCall)
{
    std::vector<MessageBoxCall> calls;
    // The responder is a global hook. It is cleared right after the call so that no later box
    // reaches a lambda holding this test's vector.
    SetMessageBoxResponder([&](const MessageBoxCall& c) {
        calls.push_back(c);
        return kIdCancel;
    });
    EXPECT_EQ(MessageBoxBytes(42, "text \xD6\xD0", "cap", 0x40121), kIdCancel);
    SetMessageBoxResponder(nullptr);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].owner, 42u);
    EXPECT_EQ(calls[0].text, "text \xD6\xD0");
    EXPECT_EQ(calls[0].caption, "cap");
    EXPECT_EQ(calls[0].style, 0x40121u);
}

#ifndef _WIN32
// Outside Windows, with no responder installed, MessageBoxBytes returns the default button the
// style selects.
TEST(Dialogs, WithoutResponderNativeBoxesTakeTheDefaultButton)
{
    EXPECT_EQ(MessageBoxBytes(0, "t", "c", kMbOkCancel | kMbDefButton2), kIdCancel);
    EXPECT_EQ(MessageBoxBytes(0, "t", "c", kMbOk), kIdOk);
}
#endif

TEST(Debug, SinkGetsEachLineCutAtItsFirstNul)
{
    std::vector<std::string> lines;
    SetDebugSink([&](const std::string& s) { lines.push_back(s); });
    OutputDebugBytes("plain");
    // The explicit length 12 keeps the NUL and the text after it; the sink must get only "before".
    OutputDebugBytes(std::string("before\0after", 12));
    OutputDebugBytes("\xA1\xEE \xD5\xFD");
    SetDebugSink(nullptr);
    // This is sent after the sink was cleared, so the count of three shows it was not delivered.
    OutputDebugBytes("not captured");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "plain");
    EXPECT_EQ(lines[1], "before");
    EXPECT_EQ(lines[2], "\xA1\xEE \xD5\xFD");
}
