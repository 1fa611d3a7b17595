/*
 * Checks the Base64 codec both ways. Fixed encodings must match exactly and decode back, and
 * malformed text must throw a Base64Error whose message names the rule and the offset. Every input
 * length from 0 to 69 bytes must also round-trip.
 */
#include <gtest/gtest.h>

#include "platform/base64.h"

using platform::Base64Error;
using platform::DecodeBase64;
using platform::EncodeBase64;

TEST(Base64, Rfc4648VectorsBothWays)
{
    // bytes is a std::string so the last case can carry a leading NUL; the explicit length 5 keeps
    // it.
    const struct {
        std::string bytes;
        const char* text;
    } cases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
        {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\0\xff\xfe\x3e\x3f", 5), "AP/+Pj8="},  // every alphabet end, and NUL
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(EncodeBase64(c.bytes.data(), c.bytes.size()), c.text);
        const std::vector<std::uint8_t> decoded = DecodeBase64(c.text);
        // The decoder returns raw bytes, so they are rebuilt as a string and compared with the
        // input, NUL included.
        EXPECT_EQ(std::string(decoded.begin(), decoded.end()), c.bytes);
    }
}

TEST(Base64, AnythingButTheCanonicalFormIsRefusedWithItsReason)
{
    const struct {
        const char* text;
        const char* reason;
    } cases[] = {
        {"Zg=", "multiple of 4"},
        {"Zg", "multiple of 4"},
        {"Zm9vYg==\n", "multiple of 4"},
        {"Zm9\n", "outside the alphabet at offset 3"},
        {"Zm 9", "outside the alphabet at offset 2"},
        {"Zm-v", "outside the alphabet at offset 2"},   // URL-safe alphabet
        {"Zm_v", "outside the alphabet at offset 2"},
        {"\xd7\xd4\xb6\xaf", "outside the alphabet at offset 0"},
        {"=Zm9", "padding before the end at offset 0"},
        {"Zg==Zg==", "padding before the end at offset 2"},
        {"Z===", "padding before the end at offset 1"},
        {"====", "padding before the end at offset 0"},
        {"Zm9v====", "padding before the end at offset 4"},
        {"Zh==", "unused bits set before the padding at offset 1"},
        {"Zm9=", "unused bits set before the padding at offset 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            DecodeBase64(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const Base64Error& e) {
            // Only a substring of what() is matched, so the message may add text around the reason
            // and offset.
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
        }
    }
}

TEST(Base64, EveryLengthRoundTrips)
{
    std::string bytes;
    // Each pass tests the current length and then appends one byte, so lengths 0 through 69 are
    // covered. Every remainder of the length modulo 3 comes up, so each padding case is exercised.
    for (int n = 0; n < 70; ++n) {
        const std::string text = EncodeBase64(bytes.data(), bytes.size());
        const std::vector<std::uint8_t> back = DecodeBase64(text);
        ASSERT_EQ(std::string(back.begin(), back.end()), bytes) << text;
        bytes += static_cast<char>(n * 37 + 11);
    }
}
