/*
 * Tests for the shared helpers: the debug trace writers with their marker prefixes and
 * control-byte escaping, the error and confirm boxes, splitting of name=value text, removal and
 * release of notifier lists, and the reentrant lock. Two capture classes install a platform debug
 * sink or message-box responder when built and remove it when destroyed. Each test therefore makes
 * a capture, calls the code under test and reads the collected vector. Each capture lives inside
 * one test or one loop pass, so lines or boxes from an earlier case never count.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "platform/debug.h"
#include "platform/dialogs.h"
#include "uShare.h"

namespace {

// Collects the debugger lines of one test.
class TraceCapture {
public:
    // The sink lambda captures this, so the object must stay where it was built while installed: a
    // copy or move would leave the platform appending to the old object.
    TraceCapture()
    {
        platform::SetDebugSink([this](const std::string& s) { lines.push_back(s); });
    }
    // Clearing the sink on destruction means a trace written after the capture ends goes to no
    // captured vector.
    ~TraceCapture() { platform::SetDebugSink(nullptr); }
    std::vector<std::string> lines;
};

// Records every box request and answers each with the same fixed button id given at construction;
// like TraceCapture it captures this and must not be moved while installed.
class BoxCapture {
public:
    explicit BoxCapture(int answer)
    {
        platform::SetMessageBoxResponder([this, answer](const platform::MessageBoxCall& c) {
            calls.push_back(c);
            return answer;
        });
    }
    ~BoxCapture() { platform::SetMessageBoxResponder(nullptr); }
    std::vector<platform::MessageBoxCall> calls;
};

}  // namespace

// A code of 0 gives the first marker followed by a blank and the text; any other code, negatives
// and INT_MIN included, gives the second marker with no blank, then the decimal code and a colon,
// e.g. 7 and "abc" give "7:abc".
TEST(DebugOut, MarkersAreTheExactBytes)
{
    const struct {
        std::int32_t code;
        std::string line;
    } cases[] = {
        {0, "\xA1\xEE\x20" "abc"},  // white star and a blank
        {7, "\xA1\xEF" "7:abc"},    // black star, no blank
        {-1, "\xA1\xEF" "-1:abc"},
        {INT_MIN, "\xA1\xEF" "-2147483648:abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // A fresh capture per case, so exactly one line is expected from each DebugOut call.
        TraceCapture trace;
        DebugOut("abc", c.code);
        ASSERT_EQ(trace.lines.size(), 1u);
        EXPECT_EQ(trace.lines[0], c.line);
    }
}

// The expected bytes are the marker and blank followed by the literal as compiled, so this fails
// if the source is built with another execution character set.
TEST(DebugOut, TheSourceLiteralsCompileToGb2312)
{
    TraceCapture trace;
    DebugOut("自动升级");
    ASSERT_EQ(trace.lines.size(), 1u);
    EXPECT_EQ(trace.lines[0], "\xA1\xEE\x20\xD7\xD4\xB6\xAF\xC9\xFD\xBC\xB6");
}

// Bytes below 0x20 and 0x7F become a backslash, x and two uppercase hex digits, so a CR, LF or NUL
// in a text cannot split one trace into several lines. Bytes from 0x20 to 0x7E and from 0x80 up
// pass unchanged, as does a backslash-x sequence already present in the text.
TEST(DebugOut, ControlBytesOfATextAreWrittenAsHex)
{
    const struct {
        std::string text;
        std::string traced;
    } cases[] = {
        {std::string("ab\0cd", 5), "ab\\x00cd"},
        {"a\r\n\xA1\xEE forged", "a\\x0D\\x0A\xA1\xEE forged"},
        {"\x1B[2J\x7F\x01\x1F", "\\x1B[2J\\x7F\\x01\\x1F"},
        {"tab\there", "tab\\x09here"},
        // Bytes from 0x20 up, GBK pairs and a written-out escape stay.
        {" ~\x80\xFF\x81\x40\xD6\xD0", " ~\x80\xFF\x81\x40\xD6\xD0"},
        {"\\x0A", "\\x0A"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.traced);
        // Each text is checked three ways: the escape alone, DebugOut with the plain marker, and
        // DebugOutFmtCode through a %s format with code 3.
        EXPECT_EQ(EscapeControlBytes(c.text), c.traced);
        TraceCapture trace;
        DebugOut(c.text);
        DebugOutFmtCode(3, "[%s]", c.text.c_str());
        ASSERT_EQ(trace.lines.size(), 2u);
        EXPECT_EQ(trace.lines[0], "\xA1\xEE\x20" + c.traced);
        // Formatted values: printf stops at a NUL itself.
        EXPECT_EQ(trace.lines[1], "\xA1\xEF" "3:[" + EscapeControlBytes(c.text.c_str()) + "]");
    }
}

// DebugOutFmt takes the plain marker and DebugOutFmtCode the coded one; "%%" stays one literal
// percent, so 50 with "%d%%" under code 5 gives "5:50%".
TEST(DebugOut, FormattedForms)
{
    TraceCapture trace;
    DebugOutFmt("错误:%s", "x");
    DebugOutFmt("升级调用:PID[%d] ThreadID[%d] 市场代码[%s]", 1234, 0, "ABC");
    DebugOutFmtCode(5, "%d%%", 50);
    ASSERT_EQ(trace.lines.size(), 3u);
    EXPECT_EQ(trace.lines[0], "\xA1\xEE\x20\xB4\xED\xCE\xF3:x");
    // Compared with a source literal that holds the marker, so this line depends on the same
    // compiled encoding that TheSourceLiteralsCompileToGb2312 checks.
    EXPECT_EQ(trace.lines[1], "☆ 升级调用:PID[1234] ThreadID[0] 市场代码[ABC]");
    EXPECT_EQ(trace.lines[2], "\xA1\xEF" "5:50%");
    EXPECT_EQ(Format("%s=%d", "a", -3), "a=-3");
    EXPECT_EQ(Format("%s", ""), "");
    // A 5000-character result must come back whole, not cut to some shorter length.
    EXPECT_EQ(Format("%s", std::string(5000, 'x').c_str()).size(), 5000u);
}

// The error box is checked once for owner 0, its caption, style and text. Each confirm box must
// return the responder's answer unchanged, 7 included. The styles in the table equal 0x40020
// combined with defButton and buttons, e.g. 256 and 1 give 0x40121, 0 and 4 give 0x40024.
TEST(MessageBoxes, ErrorAndConfirmBoxesPassTheirStylesAndCaptions)
{
    {
        BoxCapture boxes(platform::kIdOk);
        ShowErrorBox("无法识别的参数信息,非法升级调用!");
        ASSERT_EQ(boxes.calls.size(), 1u);
        EXPECT_EQ(boxes.calls[0].owner, 0u);
        EXPECT_EQ(boxes.calls[0].caption, "\xB4\xED\xCE\xF3");  // 错误
        EXPECT_EQ(boxes.calls[0].style, 0x40010u);
        EXPECT_EQ(boxes.calls[0].text, "无法识别的参数信息,非法升级调用!");
    }
    const struct {
        int defButton, buttons, answer;
        unsigned style;
    } cases[] = {
        {256, 1, platform::kIdOk, 0x40121},
        {256, 1, platform::kIdCancel, 0x40121},
        {0, 0, platform::kIdOk, 0x40020},
        {0, 4, 7, 0x40024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.style);
        BoxCapture boxes(c.answer);
        EXPECT_EQ(ShowConfirmBox("t", c.defButton, c.buttons), c.answer);
        ASSERT_EQ(boxes.calls.size(), 1u);
        EXPECT_EQ(boxes.calls[0].caption, "\xC7\xEB\xC8\xB7\xC8\xCF");  // 请确认
        EXPECT_EQ(boxes.calls[0].style, c.style);
        EXPECT_EQ(boxes.calls[0].owner, 0u);
    }
    // Enter at once on the wizard's exit box chooses Cancel, not OK.
    EXPECT_EQ(platform::DefaultButton(0x40121), platform::kIdCancel);
}

// The text splits at its first '='; each side loses bytes up to 0x20 at both ends while inner
// blanks stay, and with no '=' both come back empty.
TEST(SplitNameValue, Table)
{
    const struct {
        std::string source, name, value;
    } cases[] = {
        {"a=b=c", "a", "b=c"},
        {"  name \t=  value  ", "name", "value"},
        {"=rest", "", "rest"},
        {"name=", "name", ""},
        {"no separator", "", ""},
        {"", "", ""},
        {"\x01\x1F key\x7F=\x20v\x0D\x0A", "key\x7F", "v"},  // 0x7F is above 0x20: kept
        {"\xD6\xD0=\xCE\xC4\xA1\xA1", "\xD6\xD0", "\xCE\xC4\xA1\xA1"},  // double-byte bytes stay
        {"a = b c = d", "a", "b c = d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        // Both outputs start as "stale", so every case proves SplitNameValue overwrites them, even
        // with empty strings.
        std::string name = "stale", value = "stale";
        SplitNameValue(c.source, name, value);
        EXPECT_EQ(name, c.name);
        EXPECT_EQ(value, c.value);
    }
}

// SplitString is the same split with a separator given by the caller; TrimControl removes bytes up
// to 0x20, NUL included, from both ends but keeps 0x80.
TEST(SplitString, OtherSeparatorsAndTrim)
{
    std::string l, r;
    SplitString(" x | y | z ", '|', l, r);
    EXPECT_EQ(l, "x");
    EXPECT_EQ(r, "y | z");
    EXPECT_EQ(TrimControl("\t\r\n \x80\x20"), "\x80");
    EXPECT_EQ(TrimControl(std::string("\0a\0", 3)), "a");
}

namespace {

// The handlers below only need distinct code addresses and objects to compare; the tests in this
// file never call them.
struct Counter {
    std::vector<std::string> seen;
};

void NotifyA(void* obj, std::uint8_t, const std::string&) { static_cast<Counter*>(obj)->seen.push_back("A"); }
void NotifyB(void* obj, std::uint8_t, const std::string&) { static_cast<Counter*>(obj)->seen.push_back("B"); }

std::unique_ptr<TOnNotifierRecord> Record(TNotifierMethod h, std::int32_t tag)
{
    // Every record carries the same ident, so records differ only by handler and tag.
    return std::make_unique<TOnNotifierRecord>(TOnNotifierRecord{h, tag, "ident"});
}

}  // namespace

// A record matches only when both object and code equal the handler passed. Removing a takes tags
// 1, 3 and 5; aOther (same code, other object) and b (same object, other code) stay, and the
// survivors keep their order 2, 4, 6.
TEST(Notifiers, RemoveNotifierRemovesEveryMatchAndKeepsTheOthersInOrder)
{
    Counter c1, c2;
    const TNotifierMethod a{&c1, &NotifyA};
    const TNotifierMethod aOther{&c2, &NotifyA};  // same code, other object
    const TNotifierMethod b{&c1, &NotifyB};       // same object, other code
    auto list = std::make_unique<TNotifierList>();
    for (const auto& [handler, tag] : {std::pair{a, 1}, {b, 2}, {a, 3}, {aOther, 4}, {a, 5}, {b, 6}}) {
        list->push_back(Record(handler, tag));
    }
    RemoveNotifier(*list, a);
    std::vector<std::int32_t> tags;
    for (const auto& r : *list) {
        tags.push_back(r->Tag);
    }
    EXPECT_EQ(tags, (std::vector<std::int32_t>{2, 4, 6}));

    RemoveNotifier(*list, TNotifierMethod{&c2, &NotifyB});  // in no record
    EXPECT_EQ(list->size(), 3u);

    // The handler passed may belong to a record that is released.
    RemoveNotifier(*list, (*list)[0]->Handler);
    EXPECT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0]->Tag, 4);
    // FreeNotifierList releases the records and the list, then resets the pointer.
    FreeNotifierList(list);
    EXPECT_EQ(list, nullptr);
}

TEST(Notifiers, FreeNotifierListReleasesEverythingAndClearsTheVariable)
{
    Counter c;
    // Sizes 0, 1 and 3 cover an empty list, one record and several; the second free on the
    // now-null pointer must do nothing.
    for (std::size_t n : {0u, 1u, 3u}) {
        SCOPED_TRACE(n);
        auto list = std::make_unique<TNotifierList>();
        for (std::size_t i = 0; i < n; ++i) {
            list->push_back(Record({&c, &NotifyA}, static_cast<std::int32_t>(i)));
        }
        FreeNotifierList(list);  // AddressSanitizer reports whatever is left
        EXPECT_EQ(list, nullptr);
        FreeNotifierList(list);  // an empty variable is no error
    }
}

TEST(TLock, ReentrantForItsHolderAndExclusiveForOthers)
{
    // The main thread holds the lock twice, and the other thread may enter only after both holds
    // are released.
    TLock lock;
    lock.Enter();
    lock.Enter();  // a second hold of the same thread does not block
    std::atomic<bool> entered{false};
    std::thread other([&] {
        lock.Enter();
        entered = true;
        lock.Leave();
    });
    // One Leave of two still leaves the lock held, so the other thread cannot have set entered
    // yet.
    lock.Leave();
    // Still held once: a try would fail here; the other thread waits.
    EXPECT_FALSE(entered.load());
    lock.Leave();
    // The join comes after the last Leave, when the other thread can take the lock; entered must
    // then be true.
    other.join();
    EXPECT_TRUE(entered.load());
}

TEST(TLock, GuardsACounterAcrossThreads)
{
    TLock lock;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Four threads of 20000 increments reach 80000 only if every increment runs under the
        // guard, which enters the lock when built and leaves it at the end of each loop pass.
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                TLockGuard guard(lock);
                ++counter;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(counter, 80000);
}
