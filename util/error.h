#pragma once
// The process-wide error stack: the library records a code on each failure path,
// the programs print the codes newest first.

#include <cstdio>

#include "util/types.h"

inline constexpr ErrorCode ERROR_CODE_COUNT = 103;

void error_push(ErrorCode code);
ErrorCode error_pop();
std::int16_t error_pending();
// Pops one code and writes "Error %d: %s\r\n".
void error_print(std::FILE* stream);
// The fixed message text of a code 0..102.
const char* error_message(ErrorCode code);

// Names of the codes the library records (the numbering is fixed by the text table).
inline constexpr ErrorCode ERROR_NO_DEVICES = 1;
inline constexpr ErrorCode ERROR_RESET_FAILED = 2;
inline constexpr ErrorCode ERROR_SEARCH_FAILED = 3;
inline constexpr ErrorCode ERROR_ACCESS_FAILED = 4;
inline constexpr ErrorCode ERROR_ADAPTER_NOT_DETECTED = 5;
inline constexpr ErrorCode ERROR_WRONG_BAUD = 6;
inline constexpr ErrorCode ERROR_BAD_RESPONSE = 7;
inline constexpr ErrorCode ERROR_OPEN_COM = 8;
inline constexpr ErrorCode ERROR_WRITE_COM = 9;
inline constexpr ErrorCode ERROR_READ_COM = 10;
inline constexpr ErrorCode ERROR_BLOCK_TOO_LARGE = 11;
inline constexpr ErrorCode ERROR_BLOCK_FAILED = 12;
inline constexpr ErrorCode ERROR_PROGRAM_PULSE = 13;
inline constexpr ErrorCode ERROR_WRITE_BYTE = 15;
inline constexpr ErrorCode ERROR_WRITE_VERIFY = 17;
inline constexpr ErrorCode ERROR_READ_VERIFY = 18;
inline constexpr ErrorCode ERROR_CRC = 22;
