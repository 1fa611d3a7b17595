#include <gtest/gtest.h>

#include "platform/text.h"

using platform::Cp936FromUtf16;
using platform::Utf16FromCp936;

TEST(Text, Cp936ToUtf16AndBack)
{
    const struct {
        const char* name;
        std::string bytes;
        std::u16string text;
    } cases[] = {
        {"empty", "", u""},
        {"ascii", "Update.ini", u"Update.ini"},
        // The literal is compiled to GB2312; the expected text is UTF-16.
        {"title", "☆ 自动升级", u"\u2606 \u81EA\u52A8\u5347\u7EA7"},
        {"title bytes", "\xA1\xEE\x20\xD7\xD4\xB6\xAF\xC9\xFD\xBC\xB6", u"\u2606 \u81EA\u52A8\u5347\u7EA7"},
        {"full-width punctuation", "\xA3\xAC\xA3\xA1", u"\uFF0C\uFF01"},
        {"mixed", "a\xB4\xED\xCE\xF3" "b", u"a\u9519\u8BEFb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Utf16FromCp936(c.bytes), c.text);
        EXPECT_EQ(Cp936FromUtf16(c.text), c.bytes);
    }
}

TEST(Text, CharactersOutsideTheCodePageBecomeQuestionMarks)
{
    EXPECT_EQ(Cp936FromUtf16(u"a\u0E01b"), "a?b");  // a Thai letter
}
