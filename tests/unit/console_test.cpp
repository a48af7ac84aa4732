/*
 * Exercises the console helpers by what they print, return, store and leave unread. Most checks
 * are tables of cases run in a loop, with standard output captured or standard input replaced
 * around the call. Code that ends the process or changes signal handling runs in a child through
 * EXPECT_EXIT, so the test program keeps its own handlers. A failed expectation in a child would
 * not reach the parent, so those bodies report by exit status: 0 for success, another number for
 * the step that failed.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/console_capture.h"
#include "util/console.h"

namespace {

using test_support::capture_stdout;
using test_support::with_stdin;

TEST(HexDigitValue, DigitsAndEverythingElse)
{
    const std::string digits = "0123456789ABCDEFabcdef";
    const int values[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15};
    for (std::size_t i = 0; i < digits.size(); ++i) {
        EXPECT_EQ(hex_digit_value(digits[i]), values[i]) << digits[i];
    }
    // These sit just outside the digit ranges: '/' and ':' around 0-9, '@' and 'G' around the
    // capitals, '`' and 'g' around the small letters. 0xC1 is 'A' with the top bit set, and is
    // negative where char is signed. The result 0 is also that of the digit '0', so a caller
    // cannot detect a bad character from it.
    for (char ch : {'G', 'g', ' ', '\0', '/', ':', '@', '`', static_cast<char>(0xC1), static_cast<char>(0xFF)}) {
        EXPECT_EQ(hex_digit_value(ch), 0) << int(ch);
    }
}

TEST(ParseHexText, Cases)
{
    struct Case {
        const char* name;
        const char* text;
        std::int16_t output_size;
        // The count of whole bytes stored, or 0 once a bad character is met, even if bytes before
        // it were already stored.
        std::int16_t result;
        std::vector<std::uint8_t> stored;  // the first bytes of the output afterwards
    };
    // In "12Z4" the pair 12 is stored before Z is reached, yet the result is 0. In "123" the last
    // digit has no partner and is dropped without making the call fail. An output size of 4 takes
    // three bytes, one less than the size.
    const Case cases[] = {
        {"spaced pairs", "01 23 45 67 89 AB CD EF", 16, 8, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}},
        {"blank inside a byte", "0 1", 16, 1, {0x01}},
        {"bad character", "12Z4", 16, 0, {0x12}},
        {"dangling digit", "123", 16, 1, {0x12}},
        {"output size limits", "0102030405", 4, 3, {0x01, 0x02, 0x03}},
        {"lower case and tabs", "ab\tcD\r\nef", 16, 3, {0xAB, 0xCD, 0xEF}},
        {"size 16 keeps 15", "000102030405060708090A0B0C0D0E0F1011", 16, 15,
         {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E}},
        {"empty", "", 16, 0, {}},
        {"only blanks", "   \n", 16, 0, {}},
    };
    for (const Case& c : cases) {
        // Longer than the largest output_size used, so a write past the limit lands on the 0x5A
        // filling and is noticed instead of damaging memory.
        std::vector<std::uint8_t> output(32, 0x5A);
        const auto length = static_cast<std::int16_t>(std::strlen(c.text));
        EXPECT_EQ(parse_hex_text(c.text, length, output.data(), c.output_size), c.result) << c.name;
        // Only the listed bytes are compared. What lies between them and the size limit is left
        // open.
        for (std::size_t i = 0; i < c.stored.size(); ++i) {
            EXPECT_EQ(output[i], c.stored[i]) << c.name << " byte " << i;
        }
        // Nothing beyond output_size - 1 is written.
        for (std::size_t i = static_cast<std::size_t>(c.output_size > 0 ? c.output_size - 1 : 0); i < output.size(); ++i) {
            EXPECT_EQ(output[i], 0x5A) << c.name << " byte " << i;
        }
    }
}

TEST(ParseHexText, TinyOutputsStoreNothing)
{
    // One byte is held back from the size, so size 1 leaves room for nothing, and size 0 must not
    // turn into a negative or huge limit.
    for (std::int16_t size : {std::int16_t{0}, std::int16_t{1}}) {
        std::uint8_t guard[4] = {0x5A, 0x5A, 0x5A, 0x5A};
        EXPECT_EQ(parse_hex_text("AABBCC", 6, guard, size), 0);
        EXPECT_EQ(guard[0], 0x5A);
    }
}

TEST(ParseHexText, ReadsOnlyTextLengthCharacters)
{
    std::uint8_t output[8] = {};
    // The bad character lies beyond the given length.
    EXPECT_EQ(parse_hex_text("1234Z", 4, output, 8), 2);
    EXPECT_EQ(output[1], 0x34);
}

TEST(PrintRomNumber, CrcByteFirstFamilyLast)
{
    // The bytes are printed from index 7 down to index 0, each as two capital digits: 0x0a becomes
    // 0A and a zero byte becomes 00.
    const RomNumber rom{0x10, 0x6A, 0x3B, 0x12, 0x00, 0x08, 0x00, 0xD1};
    EXPECT_EQ(capture_stdout([&] { print_rom_number(rom); }), "D1000800123B6A10");
    const RomNumber low{0x01, 0x02, 0x03, 0x04, 0x05, 0x0a, 0xfe, 0x00};
    EXPECT_EQ(capture_stdout([&] { print_rom_number(low); }), "00FE0A0504030201");
}

TEST(WrappedPrint, Cases)
{
    struct Case {
        const char* name;
        std::int16_t level;
        std::string text;
        std::string printed;
    };
    const std::string run300(300, 'x');
    // In the humidity text the space after "be" comes after only 32 characters and is passed over,
    // so the line runs on to the space after "found", which the line feed replaces. A last line
    // without a line feed gets one, while an empty text prints nothing at all.
    const Case cases[] = {
        {"one line ending in a line feed", 2, "Port released.\n", "Port released.\n"},
        {"no break at all", 2, "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz",
         "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz\n"},
        {"level 1 prints nothing", 1, "Port released.\n", ""},
        {"empty text", 2, "", ""},
        {"breaks at the first space after 33 characters", 2,
         "The humidity sensor could not be found on the bus at all",
         "The humidity sensor could not be found\non the bus at all\n"},
        {"line feeds always break", 2, "one\ntwo\n\nthree", "one\ntwo\n\nthree\n"},
        {"short words stay together", 2, "a b c", "a b c\n"},
        {"a run longer than the piece is cut, nothing lost", 2, run300,
         std::string(255, 'x') + "\n" + std::string(45, 'x') + "\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(capture_stdout([&] { wrapped_print(c.level, c.text.c_str()); }), c.printed) << c.name;
    }
}

TEST(ReadNumberInRange, Cases)
{
    struct Case {
        const char* name;
        std::int16_t low;
        std::int16_t high;
        std::string input;
        std::int16_t result;
        std::string printed;
        std::string left;  // what stays unread
    };
    // An accepted number leaves the rest of its line unread, while text that is not a number takes
    // the whole line with it: "abc 4" loses its 4 too, and the 3 on the next line remains. The
    // huge value is held at 2147483647 and compared before it is narrowed; cut to 16 bits first,
    // it would be -1.
    const Case cases[] = {
        {"in range", 0, 3, "2\n", 2, "", "\n"},
        {"out of range then in range", 0, 3, "7\n2\n", 2,
         "Value (7) is outside of the limits (0,3)\nTry again:\n", "\n"},
        {"end of input gives the low limit", 1, 5, "", 1, "", ""},
        {"end of input after a refusal", 1, 5, "9\n", 1,
         "Value (9) is outside of the limits (1,5)\nTry again:\n", ""},
        {"not a number: the line is discarded", 1, 5, "abc 4\n3\n", 1, "", "3\n"},
        {"negative numbers", -10, 10, "  -4 rest\n", -4, "", " rest\n"},
        {"huge value is refused, not wrapped", 0, 100, "99999999999999999999\n50\n", 50,
         "Value (2147483647) is outside of the limits (0,100)\nTry again:\n", "\n"},
        {"two numbers on one line", 0, 3, "7 2\n", 2,
         "Value (7) is outside of the limits (0,3)\nTry again:\n", "\n"},
    };
    for (const Case& c : cases) {
        // No case expects -99, so a result that was never assigned shows up.
        std::int16_t result = -99;
        std::string left;
        const std::string out = with_stdin(c.input, [&] {
            result = read_number_in_range(c.low, c.high);
            // The leftover input must be drained inside this callback, while the replaced standard
            // input is still in place. The key stays 16 bits wide until it has been compared with
            // the end marker.
            for (std::int16_t ch = read_key(); ch != KEY_END_OF_INPUT; ch = read_key()) {
                left.push_back(static_cast<char>(ch));
            }
        });
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(out, c.printed) << c.name;
        EXPECT_EQ(left, c.left) << c.name;
    }
}

TEST(ReadNumberInRange, InputEndIsVisibleToTheCaller)
{
    // The first call discards the text line and the second finds the end of input. Both return 2,
    // so only console_input_ended tells the caller to stop asking.
    with_stdin("x\n", [] {
        EXPECT_EQ(read_number_in_range(2, 4), 2);
        EXPECT_EQ(read_number_in_range(2, 4), 2);
        EXPECT_EQ(console_input_ended(), 1);
    });
    with_stdin("3\n", [] {
        EXPECT_EQ(read_number_in_range(2, 4), 3);
        // The line feed after the 3 is still unread, so the end has not been reached.
        EXPECT_EQ(console_input_ended(), 0);
    });
}

// Whether the low limit that read_number_in_range returns was entered or stands for an
// entry that was not a number: the prompting programs must not act on the latter.
TEST(ReadNumberInRange, TellsWhenItsResultWasNotEntered)
{
    struct Case {
        const char* name;
        std::string input;
        std::int16_t result;
        // 1 only when the returned low limit stands for text that was not a number. End of input
        // gives 0, just as an entered 0 does, and has to be told apart with console_input_ended.
        std::int16_t refused;
    };
    // The order has a use: cases expecting 0 follow cases expecting 1 in the same process, so a
    // mark left over from an earlier read would make them fail.
    const Case cases[] = {
        {"the low limit entered", "0\n", 0, 0},
        {"a number in range", "2\n", 2, 0},
        {"text", "abc\n", 0, 1},
        {"a sign without digits", "-\n", 0, 1},
        {"a sign, a space and digits", "- 1\n", 0, 1},
        {"text after a number out of range", "7\nabc\n", 0, 1},
        {"end of input", "", 0, 0},
        {"end of input after a number out of range", "7\n", 0, 0},
    };
    for (const Case& c : cases) {
        with_stdin(c.input, [&] {
            EXPECT_EQ(read_number_in_range(0, 3), c.result) << c.name;
            EXPECT_EQ(read_number_refused(), c.refused) << c.name;
        });
    }
}

TEST(ReadKey, CharactersThenEndOfInput)
{
    with_stdin("a\xff\n", [] {
        EXPECT_EQ(read_key(), 'a');
        // The byte comes back as 255, not as a negative number, so it cannot be mistaken for the
        // end of input.
        EXPECT_EQ(read_key(), 0xFF);
        EXPECT_EQ(read_key(), '\n');
        EXPECT_EQ(read_key(), KEY_END_OF_INPUT);
    });
}

TEST(PrintAndExit, PrintsTheLineAndExitsWithTheStatus)
{
    // EXPECT_EXIT matches only standard error, so the child's standard output goes to a temporary
    // file. mkstemp writes the chosen name into this array, which therefore cannot be a string
    // literal.
    char path[] = "/tmp/print_and_exit_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    EXPECT_EXIT(
        {
            dup2(fd, STDOUT_FILENO);
            print_and_exit("Adapter gone", 3);
        },
        ::testing::ExitedWithCode(3), "");
    // Zero-filled, and read one byte short of its size, so the text is always terminated.
    char text[64] = {};
    // pread names offset 0 itself, because a forked child shares the file offset with the parent
    // and has moved it by writing.
    const ssize_t n = pread(fd, text, sizeof text - 1, 0);
    close(fd);
    unlink(path);
    // Checked only after the file is closed and removed, since a failed ASSERT leaves the test at
    // once.
    ASSERT_GT(n, 0);
    EXPECT_STREQ(text, "Adapter gone\n");
}

// The handler changes process-wide signal state, so each case runs in a child.
void expect_child_ok(void (*body)())
{
    // _Exit ends the child without running exit handlers or static destructors. The body is a
    // plain function pointer, so the lambdas given to it cannot capture anything.
    EXPECT_EXIT(
        {
            body();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

[[noreturn]] void fail_child(int status)
{
    std::_Exit(status);
}

TEST(CtrlC, FlagOnlyAfterInterruptAndStaysSet)
{
    expect_child_ok([] {
        // There is no install call in this body. The first SIGINT below is survived only if these
        // queries put the handler in place, as its default effect would kill the child.
        if (ctrl_c_pressed() != 0 || ctrl_c_pressed() != 0 || ctrl_c_signal() != 0) {
            fail_child(2);
        }
        const std::string out = capture_stdout([] { std::raise(SIGINT); });
        if (!out.empty()) {
            fail_child(3);  // the handler prints nothing: the program prints the notice
        }
        // A second Ctrl-C reaches the handler again and the process lives on.
        std::raise(SIGINT);
        // Asked twice, because reading the flag must not clear it.
        if (ctrl_c_pressed() != 1 || ctrl_c_pressed() != 1 || ctrl_c_signal() != SIGINT) {
            fail_child(4);
        }
    });
}

TEST(CtrlC, DefaultEffectBeforeInstallation)
{
    // This holds only while no handler is installed in the parent, since a forked child inherits
    // it. That is why the other tests here install theirs in children.
    EXPECT_EXIT(std::raise(SIGINT), ::testing::KilledBySignal(SIGINT), "");
}

TEST(CtrlC, TerminateIsCaughtAndToldApart)
{
    expect_child_ok([] {
        ctrl_c_install();
        std::raise(SIGTERM);
        if (ctrl_c_pressed() != 1 || ctrl_c_signal() != SIGTERM) {
            fail_child(2);
        }
    });
}

TEST(CtrlC, InterruptedReadOfStandardInputCountsAsItsEnd)
{
    expect_child_ok([] {
        int fds[2];
        if (pipe(fds) != 0 || dup2(fds[0], STDIN_FILENO) < 0) {
            fail_child(2);
        }
        ctrl_c_install();
        // A SIGALRM routed to the stop handler stands for Ctrl-C at the prompt.
        struct sigaction action {};
        // The zeroed flags leave out SA_RESTART, so the signal makes the waiting read fail instead
        // of being resumed by the system.
        action.sa_handler = ctrl_c_handler;
        sigaction(SIGALRM, &action, nullptr);
        // Armed before the read, which then blocks. One second gives the read time to be waiting
        // when the signal comes.
        alarm(1);
        // The pipe stays open and empty, so only the signal can end this read.
        if (read_key() != KEY_END_OF_INPUT || console_input_ended() != 1) {
            fail_child(3);
        }
    });
}

// A reader that lets the pipe fill, then reads in small pieces, and the stop handler
// hitting the writer while it waits for room: every byte arrives, in order, on a
// blocking and on a non-blocking descriptor.
TEST(ConsoleWriteAll, CompletesThroughStopSignalsAndAFullPipe)
{
    expect_child_ok([] {
        ctrl_c_install();
        struct sigaction action {};
        action.sa_handler = ctrl_c_handler;  // as installed: no SA_RESTART
        sigaction(SIGALRM, &action, nullptr);
        // One mebibyte is far more than a pipe usually holds, so the writer has to wait for the
        // reader many times.
        std::string sent(1 << 20, '\0');
        for (std::size_t i = 0; i < sent.size(); ++i) {
            // The 26-letter cycle does not divide the usual block sizes: losing or repeating 4096
            // bytes would shift the letters by 14, so misplaced data shows in the comparison.
            sent[i] = static_cast<char>('a' + i % 26);
        }
        for (const bool nonblocking : {false, true}) {
            int fds[2];
            // Only the write end is made non-blocking. There a full pipe makes write fail at once
            // instead of waiting, and the function must still deliver everything.
            if (pipe(fds) != 0 || (nonblocking && fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0)) {
                fail_child(2);
            }
            // Taken before the thread starts; inside the reader, pthread_self would name the
            // reader.
            const pthread_t writer = pthread_self();
            std::string received;
            std::thread reader([&] {
                char piece[16384];
                std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the pipe is full
                while (received.size() < sent.size()) {
                    // Aimed at the writing thread, because a signal sent to the whole process
                    // could be handled by the reader and interrupt nothing. It goes out before
                    // each read, while the writer is likely to be waiting for room.
                    pthread_kill(writer, SIGALRM);
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    const ssize_t n = read(fds[0], piece, sizeof piece);
                    if (n <= 0) {
                        return;
                    }
                    received.append(piece, static_cast<std::size_t>(n));
                }
            });
            const bool written = console_write_all(fds[1], sent.data(), sent.size());
            // received belongs to the reader until this join, so it may be compared only
            // afterwards.
            reader.join();
            close(fds[0]);
            close(fds[1]);
            if (!written || received != sent) {
                fail_child(3);
            }
        }
    });
}

// A reader that has gone is an error the program sees, not a SIGPIPE that kills it.
TEST(ConsoleWriteAll, ClosedPipeIsAnError)
{
    expect_child_ok([] {
        // Must come before the write, since SIGPIPE by default would end the child before any
        // result is returned.
        console_output_install();
        int fds[2];
        if (pipe(fds) != 0) {
            fail_child(2);
        }
        // With the only read end closed, the write has nobody to deliver to and fails at once,
        // which must come back as false.
        close(fds[0]);
        if (console_write_all(fds[1], "line\n", 5)) {
            fail_child(3);
        }
    });
}

}  // namespace
