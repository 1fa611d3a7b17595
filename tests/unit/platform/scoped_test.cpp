// The one owner of handles: closers here write down what they close, so each
// case shows which handle went, when, how often and through which closer.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#endif

#include <functional>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/scoped.h"

namespace {

// A negative handle is none (as a descriptor's -1, or Win32's two kinds of
// none); 0 is a handle like any other.
struct RecordClose {
    std::vector<int>* closed = nullptr;
    static constexpr int Invalid() { return -1; }
    static bool IsValid(int handle) { return handle >= 0; }
    void operator()(int handle) const { closed->push_back(handle); }
};
using Owned = platform::Scoped<int, RecordClose>;

static_assert(!std::is_copy_constructible_v<Owned> && !std::is_copy_assignable_v<Owned>);
static_assert(std::is_nothrow_move_constructible_v<Owned> && std::is_nothrow_move_assignable_v<Owned>);

using Closed = std::vector<int>;

TEST(ScopedTest, EachValidHandleIsClosedOnceAndNoInvalidOneEver)
{
    const struct {
        const char* name;
        std::function<void(const RecordClose& close, const Closed& closed)> run;
        Closed closed;  // in order, once every owner has gone
    } cases[] = {
        {"the owner goes", [](const RecordClose& close, const Closed&) { const Owned a(3, close); }, {3}},
        {"0 is a handle", [](const RecordClose& close, const Closed&) { const Owned a(0, close); }, {0}},
        {"Take gives it away",
         [](const RecordClose& close, const Closed&) {
             Owned a(3, close);
             EXPECT_EQ(a.Take(), 3);
             EXPECT_FALSE(a.IsValid());
             EXPECT_EQ(a.Get(), -1);
         },
         {}},
        {"Reset closes the old one at once and owns the new one",
         [](const RecordClose& close, const Closed& closed) {
             Owned a(3, close);
             a.Reset(4);
             EXPECT_EQ(closed, Closed{3});
             EXPECT_EQ(a.Get(), 4);
         },
         {3, 4}},
        {"Reset to none",
         [](const RecordClose& close, const Closed& closed) {
             Owned a(3, close);
             a.Reset();
             EXPECT_EQ(closed, Closed{3});
             EXPECT_FALSE(a.IsValid());
         },
         {3}},
        {"moved on",
         [](const RecordClose& close, const Closed& closed) {
             Owned a(3, close);
             const Owned b(std::move(a));
             EXPECT_FALSE(a.IsValid());
             EXPECT_EQ(b.Get(), 3);
             EXPECT_TRUE(closed.empty());
         },
         {3}},
        {"moved over another owner, whose handle goes first",
         [](const RecordClose& close, const Closed& closed) {
             Owned a(3, close);
             Owned b(4, close);
             b = std::move(a);
             EXPECT_EQ(closed, Closed{4});
         },
         {4, 3}},
        {"moved onto itself",
         [](const RecordClose& close, const Closed& closed) {
             Owned a(3, close);
             Owned& self = a;
             a = std::move(self);
             EXPECT_EQ(a.Get(), 3);
             EXPECT_TRUE(closed.empty());
         },
         {3}},
        {"invalid values, held, reset and moved",
         [](const RecordClose& close, const Closed&) {
             Owned a(-1, close);
             Owned b(-7, close);
             EXPECT_FALSE(b.IsValid());
             b.Reset(-2);
             Owned none;  // its closer writes nowhere: closing anything would crash
             none = std::move(a);
             EXPECT_FALSE(none.IsValid());
         },
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Closed closed;
        c.run(RecordClose{&closed}, closed);
        EXPECT_EQ(closed, c.closed);
    }
}

// A closer with state, as a DC goes back to the window it came from; null
// (the closer's Invalid) is none, as for most Win32 handles.
struct ReleaseTo {
    std::vector<int>* released = nullptr;
    static constexpr int Invalid() { return 0; }
    void operator()(int handle) const { released->push_back(handle); }
};
using Released = platform::Scoped<int, ReleaseTo>;

TEST(ScopedTest, AnOwnerReleasesItsHandleOnceWhereverItIsMoved)
{
    std::vector<int> released;
    const ReleaseTo record{&released};
    {
        Released first(1, record);
        Released second(std::move(first));
        EXPECT_EQ(first.Get(), 0);
        EXPECT_EQ(second.Get(), 1);
        Released third(3, record);
        third = std::move(second);  // 3 goes, 1 moves on
        EXPECT_EQ(released, std::vector<int>{3});
        auto& self = third;
        third = std::move(self);  // no change
        EXPECT_EQ(third.Get(), 1);
        third.Reset(4);
        EXPECT_EQ(released, (std::vector<int>{3, 1}));
        Released empty;
        empty = std::move(first);  // nothing owned on either side
    }
    EXPECT_EQ(released, (std::vector<int>{3, 1, 4}));
}

TEST(ScopedTest, EachHandleGoesBackThroughTheCloserItCameWith)
{
    std::vector<int> toA;
    std::vector<int> toB;
    {
        Released a(1, ReleaseTo{&toA});
        Released b(2, ReleaseTo{&toB});
        b = std::move(a);  // 2 goes back to B; 1 moves on with A's closer
        EXPECT_EQ(toB, std::vector<int>{2});
        Released c(std::move(b));
        c.Reset(3);  // 1 back to A; 3 now owned with A's closer
        EXPECT_EQ(toA, std::vector<int>{1});
    }
    EXPECT_EQ(toA, (std::vector<int>{1, 3}));
    EXPECT_EQ(toB, std::vector<int>{2});
}

void SetSystemError(unsigned long code)
{
#ifdef _WIN32
    SetLastError(code);
#else
    errno = static_cast<int>(code);
#endif
}

unsigned long SystemErrorNow()
{
#ifdef _WIN32
    return GetLastError();
#else
    return static_cast<unsigned long>(errno);
#endif
}

// A close that fails and says so through the system's last error.
struct FailingClose {
    int* count = nullptr;
    static constexpr int Invalid() { return -1; }
    void operator()(int) const
    {
        ++*count;
        SetSystemError(5);
    }
};

TEST(ScopedTest, AClosingLeavesTheLastSystemErrorOfTheFailedCallAsItWas)
{
    int closes = 0;
    unsigned long afterReset = 0;
    SetSystemError(2);
    {
        platform::Scoped<int, FailingClose> owned(7, FailingClose{&closes});
        owned.Reset(8);
        afterReset = SystemErrorNow();
        SetSystemError(3);
    }
    const unsigned long afterEnd = SystemErrorNow();
    EXPECT_EQ(closes, 2);
    EXPECT_EQ(afterReset, 2ul);
    EXPECT_EQ(afterEnd, 3ul);
}

}  // namespace
