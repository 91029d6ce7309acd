#include "base/base64.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(Base64, EncodesWithPaddingAndRoundTrips) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},       {"f", "Zg=="},        {"fo", "Zm8="},           {"foo", "Zm9v"},
        {"{}", "e30="}, {"foob", "Zm9vYg=="}, {"\xff\xfe\xfd", "//79"}, {"\xfb\xff", "+/8="},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(base64_encode(bytes), text);
        EXPECT_EQ(base64_decode_strict(text), bytes) << text;
    }
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    EXPECT_EQ(base64_decode_strict(base64_encode(all)), all);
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
    }
}

}  // namespace
}  // namespace qv
