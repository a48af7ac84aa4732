// The SHA program's console input: the eight-byte hex entry and the decimal numbers of
// its menu, read from a stream of fuzz bytes in the order the input's first byte picks
// (one bit per read: entry or number). Each read is checked against a plain model of
// the rules on the same bytes: tokens cut to two characters, a short token ending the
// text, at most 8 bytes stored into an exactly sized destination, the bytes after the
// count left alone, numbers standing alone and within 16 bits, and the stream left at
// the same place.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "sha/sha_entry.h"

namespace {

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "sha_entry: %s\n", what);
    std::abort();
}

void require(bool condition, const char* what)
{
    if (!condition) {
        fail(what);
    }
}

bool blank(int ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r'; }

int digit_of(int ch)
{
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    return -1;
}

// The same bytes, read by the rules.
class Model {
public:
    Model(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    std::size_t at() const { return at_; }

    // The joined text, or nothing when the input ends before the eighth token.
    bool entry(std::string& text)
    {
        text.clear();
        bool ended = false;
        for (int token = 0; token < 8; ++token) {
            while (at_ < size_ && blank(data_[at_])) ++at_;
            if (at_ >= size_) return false;
            int kept = 0;
            while (at_ < size_ && !blank(data_[at_])) {
                if (kept < 2) {
                    if (!ended) text.push_back(static_cast<char>(data_[at_]));
                    ++kept;
                }
                ++at_;
            }
            if (kept < 2) ended = true;
        }
        return true;
    }

    // NUMBER_OK, NUMBER_BAD or NUMBER_END, as number_read.
    std::int16_t number(std::int16_t& value)
    {
        while (at_ < size_ && blank(data_[at_])) ++at_;
        if (at_ >= size_) return NUMBER_END;
        const std::size_t start = at_;
        bool negative = false;
        if (data_[at_] == '-' || data_[at_] == '+') {
            negative = data_[at_] == '-';
            ++at_;
        }
        long magnitude = 0;
        std::size_t digits = 0;
        while (at_ < size_ && data_[at_] >= '0' && data_[at_] <= '9') {
            if (magnitude <= 32768) magnitude = magnitude * 10 + (data_[at_] - '0');
            ++digits;
            ++at_;
        }
        const long number = negative ? -magnitude : magnitude;
        const bool alone = at_ >= size_ || blank(data_[at_]);
        if (digits == 0 || number > 32767 || number < -32768 || !alone) {
            // the rest of the line goes, its line feed with it
            while (at_ < size_ && data_[at_] != '\n') ++at_;
            if (at_ < size_) ++at_;
            (void)start;
            return NUMBER_BAD;
        }
        value = static_cast<std::int16_t>(number);
        return NUMBER_OK;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// parse_hex_text with output size 9, by the rules.
int parse_model(const std::string& text, std::uint8_t* out)
{
    int count = 0;
    int high = -1;
    for (char c : text) {
        const int ch = static_cast<unsigned char>(c);
        if (blank(ch)) continue;
        const int d = digit_of(ch);
        if (d < 0) return 0;
        if (high < 0) {
            high = d;
        } else {
            out[count++] = static_cast<std::uint8_t>(high * 16 + d);
            high = -1;
        }
        if (count + 1 >= 9) break;
    }
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2) {
        return 0;
    }
    const std::uint8_t picks = data[0];
    const std::uint8_t* input = data + 1;
    const std::size_t length = size - 1;
    std::FILE* in = fmemopen(const_cast<std::uint8_t*>(input), length, "r");
    require(in != nullptr, "fmemopen failed");
    Model model(input, length);

    for (int step = 0; step < 8; ++step) {
        if (((picks >> step) & 1) != 0) {
            EightByteEntry entry;
            const std::int16_t complete = entry_read(in, entry);
            std::string want;
            const bool want_complete = model.entry(want);
            require(complete == (want_complete ? 1 : 0), "entry completeness differs");
            require(entry.length >= 0 && entry.length <= ENTRY_TEXT_MAX, "entry text longer than 16");
            require(entry.text[static_cast<std::size_t>(entry.length)] == '\0', "entry text not terminated");
            if (want_complete) {
                require(std::string(entry.text.data(), static_cast<std::size_t>(entry.length)) == want,
                        "entry text differs from the token rules");
            }
            // An exactly sized destination: nine bytes would be an overrun.
            std::unique_ptr<std::uint8_t[]> destination(new std::uint8_t[8]);
            std::uint8_t want_bytes[8];
            for (int i = 0; i < 8; ++i) {
                destination[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(0xF0 + i);
                want_bytes[i] = static_cast<std::uint8_t>(0xF0 + i);
            }
            const std::int16_t count = entry_parse(entry, destination.get());
            const int want_count = want_complete ? parse_model(want, want_bytes) : 0;
            require(count == want_count, "entry count differs from the rules");
            require(count >= 0 && count <= 8, "entry count out of range");
            for (std::size_t i = 0; i < 8; ++i) {
                require(destination[i] == want_bytes[i], "entry bytes differ from the rules");
            }
        } else {
            std::int16_t value = 7777;
            std::int16_t want_value = 7777;
            const std::int16_t got = number_read(in, value);
            const std::int16_t want = model.number(want_value);
            require(got == want, "number result differs from the rules");
            if (got == NUMBER_OK) {
                require(value == want_value, "number value differs");
            }
        }
        // Both readers stand at the same byte.
        const long position = std::ftell(in);
        require(position == static_cast<long>(model.at()), "the stream is left at another place");
    }
    std::fclose(in);
    return 0;
}
