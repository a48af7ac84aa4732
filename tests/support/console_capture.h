#pragma once
// Runs code with standard output captured and standard input fed from a string,
// at the file-descriptor level, so stdio and raw write() are both seen.

#include <functional>
#include <string>

namespace test_support {

// Calls body with fd 1 redirected to a temporary file; returns everything written.
std::string capture_stdout(const std::function<void()>& body);
// The same for standard error (fd 2).
std::string capture_stderr(const std::function<void()>& body);

// Calls body with standard input reading exactly `input` (then end of input) and
// standard output captured; returns the output. Standard input is restored after.
std::string with_stdin(const std::string& input, const std::function<void()>& body);

}  // namespace test_support
