// The error stack: one ring of ten codes for the whole process, and the fixed texts.

#include "util/error.h"

#include <array>

namespace {

// Both the array length and the wrap point for push and pop, so changing this number alone resizes
// the ring. With ten slots, an eleventh code pushed before any pop replaces the oldest one.
constexpr int STACK_SIZE = 10;

// Zero marks a free slot, which is why the array starts zeroed and why pop writes zero back. No
// separate count of entries is kept.
std::array<ErrorCode, STACK_SIZE> error_stack{};
// Index of the newest code, not of the next free slot. Push moves it before storing, so the first
// code of a run lands in slot 1 and slot 0 is filled by the tenth.
int error_top = 0;

// The numbering is part of the interface: programs print these texts verbatim.
constexpr std::array<const char*, ERROR_CODE_COUNT> error_messages = {
    "No Error Was Set",  // 0
    "No Devices found on Tessel Network",  // 1
    "Tessel Net Reset Failed",  // 2
    "Search ROM Error: Couldn't locate next device on Tessel",  // 3
    "Access Failed: Could not select device",  // 4
    "KT139B Adapter Not Detected",  // 5
    "KT139B: Wrong Baud",  // 6
    "KT139B: Bad Response",  // 7
    "Open COM Failed",  // 8
    "Write COM Failed",  // 9
    "Read COM Failed",  // 10
    "Data Block Too Large",  // 11
    "Block Transfer failed",  // 12
    "Program Pulse Failed",  // 13
    "Program Byte Failed",  // 14
    "Write Byte Failed",  // 15
    "Read Byte Failed",  // 16
    "Write Verify Failed",  // 17
    "Read Verify Failed",  // 18
    "Write Scratchpad Failed",  // 19
    "Copy Scratchpad Failed",  // 20
    "Incorrect CRC Length",  // 21
    "CRC Failed",  // 22
    "Failed to acquire a necessary system resource",  // 23
    "Failed to initialize system resource",  // 24
    "Data too long to fit on specified device.",  // 25
    "Read exceeds memory bank end.",  // 26
    "Write exceeds memory bank end.",  // 27
    "Device select failed",  // 28
    "Read Scratch Pad verify failed.",  // 29
    "Copy scratchpad complete not found",  // 30
    "Erase scratchpad complete not found",  // 31
    "Address read back from scrachpad was incorrect",  // 32
    "Read page with extra-info not supported by this memory bank",  // 33
    "Read page packet with extra-info not supported by this memory bank",  // 34
    "Length of packet requested exceeds page size",  // 35
    "Invalid length in packet",  // 36
    "Program pulse required but not available",  // 37
    "Trying to access a read-only memory bank",  // 38
    "Current bank is not general purpose memory",  // 39
    "Read back from write compare is incorrect, page may be locked",  // 40
    "Invalid page number for this memory bank",  // 41
    "Read page with CRC not supported by this memory bank",  // 42
    "Read page with CRC and extra-info not supported by this memory bank",  // 43
    "Read back from write incorrect, could not lock page",  // 44
    "Read back from write incorrect, could not lock redirect byte",  // 45
    "The read of the status was not completed.",  // 46
    "Page redirection not supported by this memory bank",  // 47
    "Lock Page redirection not supported by this memory bank",  // 48
    "Read back byte on EPROM programming did not match.",  // 49
    "Can not write to a page that is locked.",  // 50
    "Can not lock a redirected page that has already been locked.",  // 51
    "Trying to redirect a locked redirected page.",  // 52
    "Trying to lock a page that is already locked.",  // 53
    "Trying to write to a memory bank that is write protected.",  // 54
    "Error due to not matching MAC.",  // 55
    "Memory Bank is write protected.",  // 56
    "Secret is write protected, can not Load First Secret.",  // 57
    "Error in Reading Scratchpad after Computing Next Secret.",  // 58
    "Load Error from Loading First Secret.",  // 59
    "Power delivery required but not available",  // 60
    "Not a valid file name.",  // 61
    "Unable to Create a Directory in this part.",  // 62
    "That file already exists.",  // 63
    "The directory is not empty.",  // 64
    "The wrong type of part for this operation.",  // 65
    "The max len for this file is too small.",  // 66
    "This is not a write once bank.",  // 67
    "The file can not be found.",  // 68
    "There is not enough space availabe.",  // 69
    "There is not a page to match that bit in the bitmap.",  // 70
    "There are no jobs for EPROM parts.",  // 71
    "Function not supported to modify attributes.",  // 72
    "Handle is not in use.",  // 73
    "Tring to read a write only file.",  // 74
    "There is no handle available for use.",  // 75
    "The directory provided is an invalid directory.",  // 76
    "Handle does not exist.",  // 77
    "Serial Number did not match with current job.",  // 78
    "Can not program EPROM because a non-EPROM part on the network.",  // 79
    "Write protect redirection byte is set.",  // 80
    "There is an inappropriate directory length.",  // 81
    "The file has already been terminated.",  // 82
    "Failed to read memory page of Kivet part.",  // 83
    "Failed to match scratchpad of Kivet part.",  // 84
    "Failed to erase scratchpad of Kivet part.",  // 85
    "Failed to read scratchpad of Kivet part.",  // 86
    "Failed to execute SHA function on SHA Kivet.",  // 87
    "SHA Kivet did not return a status completion byte.",  // 88
    "Write data page failed.",  // 89
    "Copy secret into secret memory pages failed.",  // 90
    "Bind unique secret to Kivet failed.",  // 91
    "Could not install secret into user token.",  // 92
    "Transaction Incomplete: signature did not match.",  // 93
    "Transaction Incomplete: could not sign service data.",  // 94
    "User token did not provide a valid authentication response.",  // 95
    "Failed to answer a challenge on the user token.",  // 96
    "Failed to create a challenge on the coprocessor.",  // 97
    "Transaction Incomplete: service data was not valid.",  // 98
    "Transaction Incomplete: service data was not updated.",  // 99
    "Unrecoverable, catastrophic service failure occured.",  // 100
    "Load First Secret from scratchpad data failed.",  // 101
    "Failed to match signature of user's service data.",  // 102
};

}  // namespace

// Records a code as the newest entry and never fails: when the ring is full the oldest code is
// lost without notice. The code should be nonzero, since a stored 0 reads as an empty stack and
// hides older codes until it is popped.
void error_push(ErrorCode code)
{
    // Advance first, then store, so that error_top keeps pointing at the newest code. From slot 9
    // the index wraps: (9 + 1) % 10 = 0.
    error_top = (error_top + 1) % STACK_SIZE;
    error_stack[error_top] = code;
}

// Removes and returns the newest code, or returns 0 when nothing is recorded. After pushes of 4
// and then 12, successive calls give 12, 4, 0.
ErrorCode error_pop()
{
    const ErrorCode code = error_stack[error_top];
    // Clearing the slot is what lets error_pending and later pops see the end of the entries. If
    // codes 1 to 12 are pushed, pops return 12 down to 3 and then reach slot 2, already cleared by
    // the first pop, so they yield 0 instead of going round the ring again.
    error_stack[error_top] = 0;
    // The top moves back even on an empty stack, so the ring keeps its shape.
    error_top = error_top == 0 ? STACK_SIZE - 1 : error_top - 1;
    return code;
}

// Returns 1 while a code waits, without removing it, so it can serve as the condition of a loop
// that calls error_print until the stack is drained.
std::int16_t error_pending()
{
    // Looking at the top slot is enough, because nonzero codes pushed and popped in order form an
    // unbroken run that ends there.
    return error_stack[error_top] != 0 ? 1 : 0;
}

// Maps a code to its fixed text and leaves the stack untouched. The result points to a string
// literal, so it stays valid for the whole run and must not be freed or modified.
const char* error_message(ErrorCode code)
{
    // Only 0..102 are ever recorded; anything else must not index past the table.
    if (code < 0 || code >= ERROR_CODE_COUNT) {
        // Codes such as -1 or 103 end here. A real string rather than a null pointer keeps the %s
        // in error_print valid.
        return "Unknown Error";
    }
    return error_messages[code];
}

// Consumes the code it prints, so each call reports the next older one. On an empty stack it still
// writes a line, "Error 0: No Error Was Set"; check error_pending first to avoid that.
void error_print(std::FILE* stream)
{
    // Popped once into a local because the number and its text must come from the same code; a
    // second pop would fetch an older one.
    const ErrorCode code = error_pop();
    std::fprintf(stream, "Error %d: %s\r\n", code, error_message(code));
}
