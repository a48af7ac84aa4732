/*
 * Checks how error codes are stacked, printed and turned into text. Codes go in through error_push
 * and come back newest first through error_pop or error_print, with 0 standing for nothing left.
 * The stack tests share one global stack, so they run on a fixture that drains it first; the
 * message tests only look texts up by code and need no fixture. Printed output is read back from a
 * temporary file or from captured standard output.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/console_capture.h"
#include "util/error.h"

namespace {

// The stack is process-wide; every test starts from an empty one.
class ErrorStack : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Popping an empty stack is harmless, so a fixed count does; ten pops would already empty
        // a stack that holds ten codes.
        for (int i = 0; i < 20; ++i) {
            error_pop();
        }
    }
};

TEST_F(ErrorStack, EmptyStackHasNothingPending)
{
    EXPECT_EQ(error_pending(), 0);
    EXPECT_EQ(error_pop(), 0);
    // The pop on empty must not push the count below zero, which would read as something pending.
    EXPECT_EQ(error_pending(), 0);
}

TEST_F(ErrorStack, PopsNewestFirst)
{
    error_push(7);
    error_push(3);
    EXPECT_EQ(error_pending(), 1);
    EXPECT_EQ(error_pop(), 3);
    EXPECT_EQ(error_pop(), 7);
    EXPECT_EQ(error_pop(), 0);
    EXPECT_EQ(error_pending(), 0);
}

TEST_F(ErrorStack, TwelvePushesKeepTheNewestTen)
{
    // Codes 1 and 2 are overwritten by 11 and 12, so the pops give 12 down to 3 and the eleventh
    // gives 0, not 2.
    for (ErrorCode code = 1; code <= 12; ++code) {
        error_push(code);
    }
    for (ErrorCode want = 12; want >= 3; --want) {
        EXPECT_EQ(error_pop(), want);
    }
    EXPECT_EQ(error_pop(), 0);
}

TEST_F(ErrorStack, PopOnEmptyStillMovesTheTopAndPushesStillWork)
{
    // SetUp popped 20 times, moving the top all the way round twice.
    EXPECT_EQ(error_pop(), 0);
    error_push(11);
    EXPECT_EQ(error_pending(), 1);
    EXPECT_EQ(error_pop(), 11);
    error_push(4);
    error_push(5);
    EXPECT_EQ(error_pop(), 5);
    EXPECT_EQ(error_pop(), 4);
}

// One error_print into a file, as the programs do onto standard output.
std::string print_one()
{
    std::FILE* out = std::tmpfile();
    error_print(out);
    // A stream that was written needs repositioning before it is read; this also goes back to the
    // start of the text.
    std::rewind(out);
    std::string text;
    // An int keeps EOF apart from a byte of 0xFF.
    for (int ch = std::fgetc(out); ch != EOF; ch = std::fgetc(out)) {
        text.push_back(static_cast<char>(ch));
    }
    std::fclose(out);
    return text;
}

TEST_F(ErrorStack, PrintWritesOneLineWithCarriageReturn)
{
    struct Case {
        ErrorCode code;
        const char* line;
    };
    const Case cases[] = {
        {5, "Error 5: KT139B Adapter Not Detected\r\n"},
        {8, "Error 8: Open COM Failed\r\n"},
        {10, "Error 10: Read COM Failed\r\n"},
        {102, "Error 102: Failed to match signature of user's service data.\r\n"},
    };
    for (const Case& c : cases) {
        error_push(c.code);
        EXPECT_EQ(print_one(), c.line);
        // Printing takes the code off the stack, so each case starts empty again.
        EXPECT_EQ(error_pending(), 0);
    }
}

TEST_F(ErrorStack, PrintOnEmptyStackNamesNoError)
{
    EXPECT_EQ(print_one(), "Error 0: No Error Was Set\r\n");
}

TEST_F(ErrorStack, PrintingDrainsInCallingOrder)
{
    error_push(10);
    error_push(5);
    const std::string out = test_support::capture_stdout([] {
        // Ends only because each error_print removes one code: 5, pushed last, comes out before
        // 10.
        while (error_pending() != 0) {
            error_print(stdout);
        }
    });
    EXPECT_EQ(out, "Error 5: KT139B Adapter Not Detected\r\nError 10: Read COM Failed\r\n");
}

TEST(ErrorMessages, TextsByCode)
{
    struct Case {
        ErrorCode code;
        const char* text;
    };
    // Spread over the table, with the misspellings the programs have always printed.
    const Case cases[] = {
        {0, "No Error Was Set"},
        {1, "No Devices found on Tessel Network"},
        {2, "Tessel Net Reset Failed"},
        {3, "Search ROM Error: Couldn't locate next device on Tessel"},
        {6, "KT139B: Wrong Baud"},
        {7, "KT139B: Bad Response"},
        {9, "Write COM Failed"},
        {11, "Data Block Too Large"},
        {12, "Block Transfer failed"},
        {17, "Write Verify Failed"},
        {22, "CRC Failed"},
        {32, "Address read back from scrachpad was incorrect"},
        {60, "Power delivery required but not available"},
        {69, "There is not enough space availabe."},
        {74, "Tring to read a write only file."},
        {83, "Failed to read memory page of Kivet part."},
        {100, "Unrecoverable, catastrophic service failure occured."},
        {101, "Load First Secret from scratchpad data failed."},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(error_message(c.code), c.text) << "code " << c.code;
    }
}

TEST(ErrorMessages, EveryCodeHasItsOwnText)
{
    std::vector<std::string> seen;
    for (ErrorCode code = 0; code < ERROR_CODE_COUNT; ++code) {
        const std::string text = error_message(code);
        EXPECT_FALSE(text.empty()) << "code " << code;
        for (const std::string& other : seen) {
            EXPECT_NE(text, other) << "code " << code;
        }
        // Added after the comparisons, or the text would be found equal to itself.
        seen.push_back(text);
    }
}

TEST(ErrorMessages, CodesOutsideTheTableDoNotReadPastIt)
{
    // Just below the table, the first code past its end, and the largest signed 16-bit value.
    for (ErrorCode code : {ErrorCode{-1}, ERROR_CODE_COUNT, ErrorCode{32767}}) {
        EXPECT_STREQ(error_message(code), "Unknown Error") << "code " << code;
    }
}

}  // namespace
