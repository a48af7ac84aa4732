// Console routines: Ctrl-C flag, hex entry, number entry, RomNumber printing,
// wrapped output.

#include "util/console.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The signal that asked the program to stop, 0 while none did. Written by the handler in
// whichever thread takes the signal, polled by the main flow: volatile sig_atomic_t is
// only defined for a handler in the thread it interrupts, a lock-free atomic is safe
// across threads and in a handler alike.
std::atomic<int> stop_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the stop flag must be usable in a handler");
bool ctrl_c_installed = false;
bool output_installed = false;
// The last byte written to standard output through its stream.
char last_output = '\n';

bool install_handler(int signal)
{
    struct sigaction action {};
    action.sa_handler = ctrl_c_handler;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a blocking read or wait returns, so the flag is seen at once.
    action.sa_flags = 0;
    return sigaction(signal, &action, nullptr) == 0;
}

#ifdef __GLIBC__
// The write function of a stream over a descriptor (the cookie) that completes every
// write; stdio then sees either all bytes taken or an error.
ssize_t write_stream(void* cookie, const char* data, std::size_t size)
{
    const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(cookie));
    if (!console_write_all(fd, data, size)) {
        return -1;
    }
    if (fd == STDOUT_FILENO && size > 0) {
        last_output = data[size - 1];
    }
    return static_cast<ssize_t>(size);
}

// A stream for fd whose writes complete, or nullptr when none can be made.
std::FILE* completing_stream(int fd)
{
    cookie_io_functions_t functions{};
    functions.write = write_stream;
    return fopencookie(reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)), "w", functions);
}
#endif

bool is_blank(char ch)
{
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r';
}

bool is_hex_digit(char ch)
{
    return (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F') || (ch >= 'a' && ch <= 'f');
}

bool is_digit(int ch)
{
    return ch >= '0' && ch <= '9';
}

void discard_line()
{
    int ch = std::getchar();
    while (ch != EOF && ch != '\n') {
        ch = std::getchar();
    }
}

// Set by read_number_in_range when its entry was not a number.
std::int16_t number_refused = 0;
// Set by read_number_in_range when the input ended before a number.
std::int16_t number_missing = 0;

// One "%d" entry without the undefined behaviour of scanf on overflow: the value
// saturates far outside any 16-bit limit. false when no number could be read.
bool read_decimal(long& value)
{
    int ch = std::getchar();
    while (ch != EOF && is_blank(static_cast<char>(ch))) {
        ch = std::getchar();
    }
    if (ch == EOF) {
        return false;
    }
    const bool negative = ch == '-';
    if (ch == '-' || ch == '+') {
        ch = std::getchar();
    }
    if (!is_digit(ch)) {
        if (ch != EOF && ch != '\n') {
            discard_line();
        }
        return false;
    }
    long magnitude = 0;
    while (is_digit(ch)) {
        if (magnitude < INT_MAX / 10) {
            magnitude = magnitude * 10 + (ch - '0');
        } else {
            magnitude = INT_MAX;
        }
        ch = std::getchar();
    }
    if (ch != EOF) {
        std::ungetc(ch, stdin);
    }
    value = negative ? -magnitude : magnitude;
    return true;
}

// The piece wrapped_print has collected: 255 characters and a terminator.
constexpr std::size_t PIECE_MAX = 255;
constexpr std::size_t WRAP_AFTER = 33;

void print_piece(std::array<char, PIECE_MAX + 1>& piece, std::size_t& length)
{
    piece[length] = '\0';
    std::printf("%s\n", piece.data());
    length = 0;
}

}  // namespace

bool console_write_all(int fd, const char* data, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A descriptor shared with a caller that made it non-blocking: wait for room.
            pollfd room{fd, POLLOUT, 0};
            if (::poll(&room, 1, -1) < 0 && errno != EINTR) {
                return false;
            }
        } else if (n == 0 || errno != EINTR) {
            return false;
        }
    }
    return true;
}

void console_output_install()
{
    if (output_installed) {
        return;
    }
    output_installed = true;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
    std::fflush(stdout);
    std::fflush(stderr);
#ifdef __GLIBC__
    // glibc's standard streams are plain variables that may be set; every printf, puts
    // and error_print(stdout) then goes through the completing writer.
    if (std::FILE* out = completing_stream(STDOUT_FILENO)) {
        stdout = out;
    }
    if (std::FILE* err = completing_stream(STDERR_FILENO)) {
        stderr = err;
    }
#endif
    // A pipe or a log file sees each line when it is complete, as a terminal does.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
}

std::int16_t console_at_line_start()
{
    std::fflush(stdout);
    return last_output == '\n' ? 1 : 0;
}

void ctrl_c_handler(int signal)
{
    // Only the request is recorded: output from here would land inside whatever line the
    // program is printing.
    stop_signal = signal;
}

void ctrl_c_install()
{
    if (ctrl_c_installed) {
        return;
    }
    ctrl_c_installed = true;
    const bool ok = install_handler(SIGINT);
    if (!install_handler(SIGTERM) || !ok) {
        std::printf("could not setup ctrl-c handler\n");
    }
}

std::int16_t ctrl_c_pressed()
{
    ctrl_c_install();
    return stop_signal != 0 ? 1 : 0;
}

int ctrl_c_signal()
{
    return stop_signal.load();
}

std::int16_t hex_digit_value(char ch)
{
    if (ch >= '0' && ch <= '9') {
        return static_cast<std::int16_t>(ch - '0');
    }
    if (ch >= 'A' && ch <= 'F') {
        return static_cast<std::int16_t>(ch - 'A' + 10);
    }
    if (ch >= 'a' && ch <= 'f') {
        return static_cast<std::int16_t>(ch - 'a' + 10);
    }
    return 0;
}

std::int16_t parse_hex_text(const char* text, std::int16_t text_length, std::uint8_t* output,
                            std::int16_t output_size)
{
    std::int16_t count = 0;
    bool high_pending = false;
    std::int16_t high = 0;
    for (std::int16_t i = 0; i < text_length; ++i) {
        const char ch = text[i];
        if (is_blank(ch)) {
            continue;
        }
        if (!is_hex_digit(ch)) {
            return 0;
        }
        if (!high_pending) {
            high = hex_digit_value(ch);
            high_pending = true;
        } else {
            output[count] = static_cast<std::uint8_t>(high * 16 + hex_digit_value(ch));
            ++count;
            high_pending = false;
        }
        // One place of the output stays free, as the programs' buffers expect.
        if (count + 1 >= output_size) {
            break;
        }
    }
    return count;
}

void print_rom_number(const RomNumber& rom)
{
    for (int i = 7; i >= 0; --i) {
        std::printf("%02X", rom[static_cast<std::size_t>(i)]);
    }
}

void print_and_exit(const char* text, std::int16_t status)
{
    std::printf("%s\n", text);
    std::fflush(stdout);
    std::exit(status);
}

void wrapped_print(std::int16_t level, const char* text)
{
    if (text == nullptr || text[0] == '\0' || level < 2) {
        return;
    }
    std::array<char, PIECE_MAX + 1> piece{};
    std::size_t length = 0;
    for (std::size_t i = 0; text[i] != '\0'; ++i) {
        const char ch = text[i];
        const bool ends = ch == '\n' || (ch == ' ' && length > WRAP_AFTER);
        if (!ends) {
            // A run without a break is cut at the buffer's size; nothing is lost.
            if (length == PIECE_MAX) {
                print_piece(piece, length);
            }
            piece[length++] = ch;
        }
        if (ends || text[i + 1] == '\0') {
            print_piece(piece, length);
        }
    }
}

std::int16_t read_number_in_range(std::int16_t low, std::int16_t high)
{
    number_refused = 0;
    number_missing = 0;
    for (;;) {
        long value = 0;
        if (!read_decimal(value)) {
            number_missing = std::feof(stdin) != 0 || std::ferror(stdin) != 0 ? 1 : 0;
            number_refused = number_missing ? 0 : 1;
            return low;
        }
        if (value >= low && value <= high) {
            return static_cast<std::int16_t>(value);
        }
        std::printf("Value (%ld) is outside of the limits (%d,%d)\n", value, low, high);
        std::printf("Try again:\n");
    }
}

std::int16_t read_number_refused()
{
    return number_refused;
}

std::int16_t read_number_missing()
{
    return number_missing;
}

std::int16_t read_key()
{
    const int ch = std::getchar();
    return ch == EOF ? KEY_END_OF_INPUT : static_cast<std::int16_t>(ch);
}

std::int16_t console_input_ended()
{
    // A read cut short by Ctrl-C leaves the error flag, not the end-of-file flag.
    return std::feof(stdin) != 0 || std::ferror(stdin) != 0 || stop_signal != 0 ? 1 : 0;
}
