#pragma once
// Console input of the SHA EEPROM program: the eight-byte hex entry and the decimal
// numbers (menu choices, addresses). Input is read from a stdio stream so that the
// rules can be checked on text as well as on a console.

#include <array>
#include <cstdint>
#include <cstdio>

inline constexpr std::int16_t ENTRY_TOKENS = 8;
// A token keeps at most two characters; the rest of a longer token is dropped.
inline constexpr std::int16_t ENTRY_TOKEN_CHARS = 2;
inline constexpr std::int16_t ENTRY_TEXT_MAX = ENTRY_TOKENS * ENTRY_TOKEN_CHARS;
// parse_hex_text stores at most output size - 1 bytes: 9 gives the 8 bytes of an entry.
inline constexpr std::int16_t ENTRY_OUTPUT_SIZE = 9;

// The text joined from the tokens of one entry.
struct EightByteEntry {
    std::array<char, ENTRY_TEXT_MAX + 1> text{};
    std::int16_t length = 0;
    // 0 when the input ended before the eighth token: such an entry yields nothing.
    std::int16_t complete = 0;
};

// Reads eight white-space separated tokens (across lines, as the console form
// "%s %s %s %s %s %s %s %s" does). Tokens are joined in order, each cut to two
// characters; a token shorter than two characters ends the text right after it (the
// remaining tokens are still read). Returns entry.complete.
std::int16_t entry_read(std::FILE* in, EightByteEntry& entry);

// Converts the entry's text into destination (8 bytes) with parse_hex_text. Returns
// the number of bytes stored; 0 means the entry is refused ("DIDN'T PARSE"). Bytes
// beyond the count keep their values; on a refusal the bytes converted before the
// offending character have been stored. An incomplete entry stores nothing.
std::int16_t entry_parse(const EightByteEntry& entry, std::uint8_t* destination);

// Results of number_read.
inline constexpr std::int16_t NUMBER_OK = 1;
inline constexpr std::int16_t NUMBER_BAD = 0;   // not a number: the rest of the line is dropped
inline constexpr std::int16_t NUMBER_END = -1;  // the input has ended

// Reads one signed decimal 16-bit number, after any white space (line feeds included).
// The number must stand alone up to the next white space; "12ab", "-", "40000" and the
// like are not numbers.
std::int16_t number_read(std::FILE* in, std::int16_t& value);
