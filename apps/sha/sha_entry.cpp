/*
 * Turns typed text into eight-byte hex entries and signed 16-bit numbers, one character at a time
 * from the given stream. After a successful read, both readers push back the white space that
 * ended the last token, and the next read skips it. entry_read only gathers characters; whether
 * they are hex is decided later, in entry_parse.
 */
#include "sha/sha_entry.h"

#include <cctype>

#include "util/console.h"

namespace {

bool is_space(int ch)
{
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r';
}

// Skips white space; returns the first other character or EOF.
int skip_space(std::FILE* in)
{
    int ch = std::fgetc(in);
    while (ch != EOF && is_space(ch)) {
        ch = std::fgetc(in);
    }
    return ch;
}

void drop_line(std::FILE* in, int ch)
{
    while (ch != EOF && ch != '\n') {
        ch = std::fgetc(in);
    }
}

}  // namespace

std::int16_t entry_read(std::FILE* in, EightByteEntry& entry)
{
    entry = EightByteEntry{};
    bool text_ended = false;
    for (int token = 0; token < ENTRY_TOKENS; ++token) {
        int ch = skip_space(in);
        if (ch == EOF) {
            return 0;
        }
        int kept = 0;
        for (; ch != EOF && !is_space(ch); ch = std::fgetc(in)) {
            if (kept < ENTRY_TOKEN_CHARS) {
                if (!text_ended) {
                    // Cannot overrun: eight tokens of at most two characters fill 16 of the 17
                    // places, leaving one for the final zero.
                    entry.text[entry.length++] = static_cast<char>(ch);
                }
                ++kept;
            }
        }
        if (ch != EOF) {
            std::ungetc(ch, in);
        }
        // Tokens AA B CC give the text AAB: the short token's own character is kept, later tokens
        // are read but ignored.
        if (kept < ENTRY_TOKEN_CHARS) {
            text_ended = true;
        }
    }
    entry.text[entry.length] = '\0';
    entry.complete = 1;
    return 1;
}

std::int16_t entry_parse(const EightByteEntry& entry, std::uint8_t* destination)
{
    if (!entry.complete) {
        return 0;
    }
    return parse_hex_text(entry.text.data(), entry.length, destination, ENTRY_OUTPUT_SIZE);
}

std::int16_t number_read(std::FILE* in, std::int16_t& value)
{
    int ch = skip_space(in);
    if (ch == EOF) {
        return NUMBER_END;
    }
    bool negative = false;
    if (ch == '-' || ch == '+') {
        negative = ch == '-';
        ch = std::fgetc(in);
    }
    long magnitude = 0;
    int digits = 0;
    bool too_large = false;
    for (; ch != EOF && std::isdigit(ch); ch = std::fgetc(in)) {
        ++digits;
        if (!too_large) {
            magnitude = magnitude * 10 + (ch - '0');
            // 32768 still passes here because -32768 is valid; the check after the loop refuses it
            // without a minus sign. Once set, the flag stops the sum, so a long digit string
            // cannot overflow it.
            too_large = magnitude > 32768;
        }
    }
    const long number = negative ? -magnitude : magnitude;
    if (digits == 0 || too_large || number > 32767 || (ch != EOF && !is_space(ch))) {
        drop_line(in, ch);
        return NUMBER_BAD;
    }
    if (ch != EOF) {
        std::ungetc(ch, in);
    }
    value = static_cast<std::int16_t>(number);
    return NUMBER_OK;
}
