/*
 * Checks the Base64 encoder and decoder against fixed texts and against each other. The encoder
 * hands out a NUL-terminated text, owned here by c_text, and stores its length; the decoder
 * returns the bytes before the given length, the NUL or the first character outside the alphabet,
 * whichever comes first. The local helpers turn both results into strings, so that cases compare
 * by value and round trips chain the two. Null input goes to the library functions directly.
 */
#include "utils/base64.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

using test::c_text;

std::string encode(const std::string& bytes, std::size_t* len_out = nullptr) {
    // A value no case here produces, so an encoder that stored no length would fail the comparison
    // with strlen.
    std::size_t len = 12345;
    c_text text(tx::b64_encode(bytes.data(), bytes.size(), &len));
    EXPECT_NE(text, nullptr);
    if (text == nullptr) return {};
    EXPECT_EQ(len, std::strlen(text.get()));
    if (len_out != nullptr) *len_out = len;
    return text.get();
}

std::string decode(const char* text, std::size_t len) {
    const std::vector<uint8_t> bytes = tx::b64_decode_ex(text, len);
    return std::string(bytes.begin(), bytes.end());
}

std::string decode(const std::string& text) { return decode(text.c_str(), text.size()); }

TEST(Base64, EncodesTheStandardVectorsWithPadding) {
    struct vector_case {
        std::string bytes, text;
    };
    // Lengths 0 to 6 cover each remainder modulo 3: one byte over gives two characters and "==",
    // two give three and "=". The zero bytes need an explicit length, as a plain literal would end
    // at the first of them.
    const vector_case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\x00\x00\x00", 3), "AAAA"},
        {"\xFB\xEF\xFF", "++//"},
        {std::string("\x01\x04", 2), "AQQ="},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode(c.bytes), c.text) << c.text;
        EXPECT_EQ(decode(c.text), c.bytes) << c.text;
    }
}

TEST(Base64, EmptyInputGivesAnAllocatedEmptyText) {
    std::size_t len = 7;
    c_text text(tx::b64_encode(nullptr, 0, &len));
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text.get(), "");
    EXPECT_EQ(len, 0u);
}

TEST(Base64, NullDataWithALengthIsRefused) {
    std::size_t len = 7;
    // Unlike null with length 0, which gives an empty text, this returns null, and the length is
    // still set to 0.
    EXPECT_EQ(tx::b64_encode(nullptr, 3, &len), nullptr);
    EXPECT_EQ(len, 0u);
    EXPECT_TRUE(tx::b64_decode_ex(nullptr, 100).empty());
}

TEST(Base64, DecodingStopsAtTheFirstCharacterOutsideTheAlphabet) {
    struct stop_case {
        std::string text;
        std::string bytes;
    };
    const stop_case cases[] = {
        {"Zm9v=Zm9v", "foo"},      // "=" ends the text even mid-stream
        {"Zm9vYg", "foob"},        // unpadded closing pair
        {"Zm9vYmE", "fooba"},      // unpadded closing triple
        {"Zm9vY", "foo"},          // a lone leftover character gives nothing
        {"Zm9v Zm9v", "foo"},      // white space stops
        {"Zm9v\nZm9v", "foo"},     // line breaks stop
        {"Zm9v-_", "foo"},         // the URL-safe alphabet is not this one
        {"Zm9v\xC3\xA9", "foo"},   // bytes above 0x7F stop
        {"=Zm9v", ""},
        {"Z", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(decode(c.text), c.bytes) << c.text;
}

TEST(Base64, DecodingHonoursTheLengthAndTheTerminator) {
    EXPECT_EQ(decode("Zm9vYmFy", 4), "foo");
    // The leftover "Ym" holds 12 bits: the first 8 make "b" and the other 4 are dropped, although
    // they are not zero.
    EXPECT_EQ(decode("Zm9vYmFy", 6), "foob");
    EXPECT_EQ(decode("Zm9vYmFy", 0), "");
    // A length beyond the NUL is safe: the terminator stops the decoder.
    EXPECT_EQ(decode("Zm8", 1000), "fo");
}

TEST(Base64, DecoderReadsNothingPastTheStoppingCharacter) {
    // The buffer ends right after the stopping character; ASan flags any read beyond.
    const char text[] = {'Z', 'm', '9', 'v', '='};
    auto buffer = std::make_unique<char[]>(sizeof text);
    std::memcpy(buffer.get(), text, sizeof text);
    // The copy has no NUL and SIZE_MAX sets no bound, so only the "=" can end the decoding.
    EXPECT_EQ(decode(buffer.get(), SIZE_MAX), "foo");
}

TEST(Base64, RoundTripsEveryLengthAndByteValue) {
    // The fixed seed gives the same bytes in every run, so a failing length can be reproduced.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> byte(0, 255);
    for (std::size_t n = 0; n < 200; ++n) {
        std::string bytes(n, '\0');
        for (auto& b : bytes) b = static_cast<char>(byte(rng));
        std::size_t len = 0;
        const std::string text = encode(bytes, &len);
        // Each started group of 3 bytes takes 4 characters: n = 4 gives 6 / 3 * 4 = 8.
        EXPECT_EQ(len, (n + 2) / 3 * 4);
        EXPECT_EQ(decode(text), bytes) << n;
    }
    // Covers every byte value for certain, whatever the random draws left out.
    std::string all(256, '\0');
    for (int i = 0; i < 256; ++i) all[i] = static_cast<char>(i);
    EXPECT_EQ(decode(encode(all)), all);
}

}  // namespace
