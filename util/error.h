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
