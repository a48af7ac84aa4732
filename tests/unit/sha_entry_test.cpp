// The SHA EEPROM program's console input: the eight-byte hex entry (tokens cut to two
// characters, a short token ending the text, refusals) and the decimal number reader.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "sha/sha_entry.h"

namespace {

// A stdio stream over a copy of text, closed on destruction.
class TextInput {
public:
    // The stream reads straight from text_'s own buffer, so the string must stay alive and
    // unchanged until fclose. Declaring text_ before stream_ and closing in the destructor body,
    // before members are destroyed, keeps that order.
    explicit TextInput(std::string text) : text_(std::move(text))
    {
        // fmemopen refuses a zero size; an empty input is an empty stream all the same.
        stream_ = text_.empty() ? std::fopen("/dev/null", "r")
                                : fmemopen(text_.data(), text_.size(), "r");
    }
    ~TextInput() { std::fclose(stream_); }
    // A copy would hold the same FILE pointer, and the second destructor would close it again.
    TextInput(const TextInput&) = delete;
    TextInput& operator=(const TextInput&) = delete;
    std::FILE* get() const { return stream_; }

private:
    std::string text_;
    std::FILE* stream_ = nullptr;
};

using Bytes = std::array<std::uint8_t, 8>;
// Each byte differs, so a byte that should have been left alone is recognised by value and by
// position.
constexpr Bytes EARLIER = {0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7};

struct EntryCase {
    const char* name;
    std::string input;
    std::int16_t complete;
    // Zero does not mean an untouched destination: "12 ZZ ..." gives 0, yet its first byte has
    // already become 0x12.
    std::int16_t count;  // entry_parse result
    Bytes want;          // the destination afterwards, which started as EARLIER
    const char* rest;    // the next token left in the input, "" for none
};

const std::vector<EntryCase>& entry_cases()
{
    // A short token ends the text but not the reading. In "12 34 5 67 89 AB CD EF 99" the 5 stops
    // the text after two bytes, yet all eight tokens are consumed and only 99 is left.
    static const std::vector<EntryCase> cases = {
        {"eight tokens", "01 23 45 67 89 AB CD EF\n", 1, 8,
         {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}, ""},
        {"lower case across lines", "aa bb\ncc dd ee\n\tff 00 11\n", 1, 8,
         {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00, 0x11}, ""},
        {"third token single character", "12 34 5 67 89 AB CD EF 99\n", 1, 2,
         {0x12, 0x34, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7}, "99"},
        {"first token single character", "1 23 45 67 89 AB CD EF\n", 1, 0, EARLIER, ""},
        {"overlong tokens cut to two", "123456 AB CDEF 01 02 03 04 05 77\n", 1, 8,
         {0x12, 0xAB, 0xCD, 0x01, 0x02, 0x03, 0x04, 0x05}, "77"},
        {"not a hex digit", "12 ZZ 34 56 78 9A BC DE\n", 1, 0,
         {0x12, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7}, ""},
        {"input ends after three tokens", "01 02 03\n", 0, 0, EARLIER, ""},
        {"no input at all", "", 0, 0, EARLIER, ""},
    };
    return cases;
}

// Skips leading white space, newlines included. The width 31 leaves room for the terminator in the
// 32-byte buffer.
std::string next_token(std::FILE* in)
{
    char token[32] = {};
    return std::fscanf(in, "%31s", token) == 1 ? std::string(token) : std::string();
}

}  // namespace

TEST(ShaEntry, EightByteEntries)
{
    // The parse runs even after an incomplete read, which must then give 0 and leave the
    // destination as it was. The leftover token is checked last because fetching it consumes
    // input.
    for (const auto& c : entry_cases()) {
        TextInput input(c.input);
        EightByteEntry entry;
        EXPECT_EQ(entry_read(input.get(), entry), c.complete) << c.name;
        Bytes destination = EARLIER;
        EXPECT_EQ(entry_parse(entry, destination.data()), c.count) << c.name;
        EXPECT_EQ(destination, c.want) << c.name;
        EXPECT_EQ(next_token(input.get()), c.rest) << c.name;
    }
}

// A token far longer than its storage loses its tail and nothing else.
TEST(ShaEntry, HugeTokenStaysInItsStorage)
{
    // Only the first two of the 5000 characters count. If the other 4998 came back as further
    // tokens, they would fill the entry and 42 would not be the next token.
    const std::string huge(5000, 'A');
    TextInput input(huge + " 01 02 03 04 05 06 07 42\n");
    EightByteEntry entry;
    ASSERT_EQ(entry_read(input.get(), entry), 1);
    EXPECT_LE(entry.length, ENTRY_TEXT_MAX);
    EXPECT_EQ(std::string(entry.text.data()), "AA01020304050607");
    Bytes destination{};
    EXPECT_EQ(entry_parse(entry, destination.data()), 8);
    EXPECT_EQ(destination, (Bytes{0xAA, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}));
    EXPECT_EQ(next_token(input.get()), "42");
}

TEST(ShaEntry, Numbers)
{
    struct Step {
        std::int16_t result;
        std::int16_t value;  // checked when result is NUMBER_OK
    };
    struct Case {
        const char* name;
        const char* input;
        // Steps share one stream, so each also checks where the previous one left the input.
        std::vector<Step> steps;
    };
    // A good number leaves the rest of its line readable, as "+5 128" shows, while a refused one
    // discards it: "-32769 9" followed by 8 gives NUMBER_BAD, then 8, and the 9 is never returned.
    const Case cases[] = {
        {"plain", "7\n", {{NUMBER_OK, 7}, {NUMBER_END, 0}}},
        {"signs and blank lines", "\n\n  -12\n+5 128\n",
         {{NUMBER_OK, -12}, {NUMBER_OK, 5}, {NUMBER_OK, 128}, {NUMBER_END, 0}}},
        {"limits", "32767 -32768\n", {{NUMBER_OK, 32767}, {NUMBER_OK, -32768}}},
        {"too large", "40000\n3\n", {{NUMBER_BAD, 0}, {NUMBER_OK, 3}}},
        {"too small", "-32769 9\n8\n", {{NUMBER_BAD, 0}, {NUMBER_OK, 8}}},
        {"a word drops its line", "abc 5\n6\n", {{NUMBER_BAD, 0}, {NUMBER_OK, 6}}},
        {"digits then letters", "12ab 3\n4\n", {{NUMBER_BAD, 0}, {NUMBER_OK, 4}}},
        {"a sign alone", "-\n1\n", {{NUMBER_BAD, 0}, {NUMBER_OK, 1}}},
        {"bad at the end of input", "x", {{NUMBER_BAD, 0}, {NUMBER_END, 0}}},
        {"empty", "", {{NUMBER_END, 0}, {NUMBER_END, 0}}},
    };
    for (const auto& c : cases) {
        TextInput input(c.input);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            // Starting from zero each time keeps a value left by an earlier step from passing as
            // this one's.
            std::int16_t value = 0;
            EXPECT_EQ(number_read(input.get(), value), c.steps[i].result) << c.name << " step " << i;
            if (c.steps[i].result == NUMBER_OK) {
                EXPECT_EQ(value, c.steps[i].value) << c.name << " step " << i;
            }
        }
    }
}
