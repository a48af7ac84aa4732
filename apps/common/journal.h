#pragma once
// Lines for the systemd journal. When standard output or standard error is the journal
// (JOURNAL_STREAM names the descriptor's device and inode), each line written there
// starts with its syslog priority, which the journal takes off and keeps: <6> for the
// lines of standard output (records, notices), <3> for those of standard error unless
// the line brings its own (journal_warning). A unit can then keep errors and warnings
// and leave the records out (LogLevelMax=). Elsewhere nothing changes.

#include <cstdio>

// Wraps stdout and stderr where they are the journal; called once, after
// console_output_install.
void journal_install();
// Writes "<3>" to `stream` when it is the journal: the line that follows is an error.
void journal_mark_error(std::FILE* stream);
// A line on standard error at warning priority: something the program lives with (a
// broker away, a retry).
void journal_warning(const char* format, ...) __attribute__((format(printf, 1, 2)));
