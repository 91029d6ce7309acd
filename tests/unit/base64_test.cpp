#include "base/base64.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(Base64, EncodesWithPaddingAndRoundTrips) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},       {"f", "Zg=="},        {"fo", "Zm8="},           {"foo", "Zm9v"},
        {"{}", "e30="}, {"foob", "Zm9vYg=="}, {"\xff\xfe\xfd", "//79"}, {"\xfb\xff", "+/8="},
    };
    // Decoding in place answers the same as decoding into a new string.
    auto in_place = [](std::string text) -> std::expected<std::string, std::string> {
        if (auto r = base64_decode_strict_in_place(text); !r) return std::unexpected(r.error());
        return text;
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(base64_encode(bytes), text);
        EXPECT_EQ(base64_decode_strict(text), bytes) << text;
        EXPECT_EQ(in_place(text), bytes) << text;
    }
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    for (int i = 0; i < 12; ++i) all += all;  // 1 MiB
    EXPECT_EQ(base64_decode_strict(base64_encode(all)), all);
    EXPECT_EQ(in_place(base64_encode(all)), all);
}

TEST(Base64, StrictDecoderMessages) {
    const std::pair<const char*, const char*> cases[] = {
        // characters outside the alphabet, with their byte value and position
        {"QU J", "Invalid symbol 32, offset 2."},
        {"QUJD\nQUJD", "Invalid symbol 10, offset 4."},
        {"QUJD-_==", "Invalid symbol 45, offset 4."},
        {"QUJDQUJD\n", "Invalid symbol 10, offset 8."},
        // padding where none may stand
        {"=", "Invalid symbol 61, offset 0."},
        {"Q===", "Invalid symbol 61, offset 1."},
        {"QQ==QUJD", "Invalid symbol 61, offset 2."},
        {"QQ=A", "Invalid symbol 61, offset 2."},
        {"QQ===", "Invalid symbol 61, offset 2."},
        // a last group of one symbol
        {"Q", "Invalid input length: 1"},
        {"QUJDR", "Invalid input length: 5"},
        // left-over bits
        {"QR==", "Invalid last symbol 82, offset 1."},
        {"QUJDQUK=", "Invalid last symbol 75, offset 6."},
        // padding that does not complete the group
        {"QUJ", "Invalid padding"},
        {"QQ", "Invalid padding"},
        {"QQ=", "Invalid padding"},
        {"QUJDQQ", "Invalid padding"},
    };
    for (const auto& [text, message] : cases) {
        auto r = base64_decode_strict(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error(), message) << text;
        std::string buffer = text;
        auto in_place = base64_decode_strict_in_place(buffer);
        ASSERT_FALSE(in_place) << text;
        EXPECT_EQ(in_place.error(), message) << text;
    }
    // A fault far into a long text, after many groups were written over the text itself.
    std::string long_text = base64_encode(std::string(3 << 18, 'x'));
    long_text[1000001] = '!';
    auto whole = base64_decode_strict(long_text);
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error(), "Invalid symbol 33, offset 1000001.");
    auto in_place = base64_decode_strict_in_place(long_text);
    ASSERT_FALSE(in_place);
    EXPECT_EQ(in_place.error(), "Invalid symbol 33, offset 1000001.");
}

}  // namespace
}  // namespace qv
