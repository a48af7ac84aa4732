// parse_hex_text against a plain model of its rules, on text that is not terminated
// and an output buffer of exactly the given size: the result, every byte stored and
// every byte left alone must agree, and nothing outside either buffer is touched.
//
// Input: byte 0 is the output size (0..99), the rest is the text.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "util/console.h"

namespace {

int digit_of(unsigned char ch)
{
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    return -1;
}

bool blank(unsigned char ch)
{
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r';
}

// The rules as the console routines state them; returns the count and fills out.
int model(const unsigned char* text, std::size_t length, std::vector<int>& out, int size)
{
    int count = 0;
    int high = -1;
    for (std::size_t i = 0; i < length; ++i) {
        if (blank(text[i])) {
            continue;
        }
        const int d = digit_of(text[i]);
        if (d < 0) {
            return 0;
        }
        if (high < 0) {
            high = d;
        } else {
            out[static_cast<std::size_t>(count++)] = high * 16 + d;
            high = -1;
        }
        if (count + 1 >= size) {
            break;
        }
    }
    return count;
}

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "parse_hex_text: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1) {
        return 0;
    }
    const int output_size = data[0] % 100;
    const std::size_t length = std::min<std::size_t>(size - 1, 32767);
    // Exact sizes: a read past the text or a write past the output is caught at once.
    std::unique_ptr<char[]> text(new char[std::max<std::size_t>(length, 1)]);
    std::copy(data + 1, data + 1 + length, text.get());
    const std::size_t room = static_cast<std::size_t>(std::max(output_size, 1));
    std::unique_ptr<std::uint8_t[]> output(new std::uint8_t[room]);
    std::fill(output.get(), output.get() + room, 0xA5);

    const std::int16_t count = parse_hex_text(text.get(), static_cast<std::int16_t>(length), output.get(),
                                              static_cast<std::int16_t>(output_size));

    std::vector<int> want(room, 0xA5);
    const int want_count = model(data + 1, length, want, output_size);
    if (count != want_count) {
        fail("count differs from the rules");
    }
    if (output_size > 0 && count > output_size - 1) {
        fail("more than output size - 1 bytes");
    }
    for (std::size_t i = 0; i < room; ++i) {
        if (output[i] != want[i]) {
            fail("output byte differs from the rules");
        }
    }
    return 0;
}
