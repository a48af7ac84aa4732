// Programs started by the tests abort on a sanitizer report, so that a report in the
// sanitizer build can never pass for a program's own exit status (humidity_test, for
// one, ends with status 1 after Ctrl-C). A caller's own options are kept.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <optional>
#include <string>

#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using test_support::exited_with;
using test_support::Process;

// The variable's value as the child sees it.
std::string child_value(const char* name) {
  Process env("/usr/bin/env", {});
  EXPECT_EQ(env.wait_exit(10s), exited_with(0));
  const std::string out = env.out(), key = "\n" + std::string(name) + "=";
  const std::size_t at = ("\n" + out).find(key);
  if (at == std::string::npos) return "(unset)";
  const std::size_t from = at + key.size() - 1;
  return out.substr(from, out.find('\n', from) - from);
}

TEST(SanitizerOptions, ChildrenAbortOnAReportUnlessTheCallerChoseOtherwise) {
  struct Case {
    const char* name;
    std::optional<std::string> given;  // the test process's value, or unset
    std::string child;                 // what the child gets
  };
  const Case asan[] = {
      {"unset", std::nullopt, "abort_on_error=1:detect_leaks=1"},
      {"without abort", "detect_leaks=1", "detect_leaks=1:abort_on_error=1"},
      {"caller's choice", "abort_on_error=0", "abort_on_error=0"},
  };
  const Case ubsan[] = {
      {"unset", std::nullopt, "abort_on_error=1:halt_on_error=1:print_stacktrace=1"},
      {"without abort", "print_stacktrace=1:halt_on_error=1",
       "print_stacktrace=1:halt_on_error=1:abort_on_error=1"},
  };
  const char* saved_asan = getenv("ASAN_OPTIONS");
  const char* saved_ubsan = getenv("UBSAN_OPTIONS");
  const std::string keep_asan = saved_asan ? saved_asan : "",
                    keep_ubsan = saved_ubsan ? saved_ubsan : "";
  for (const auto& [name, cases, count] : {std::tuple{"ASAN_OPTIONS", asan, std::size(asan)},
                                           std::tuple{"UBSAN_OPTIONS", ubsan, std::size(ubsan)}}) {
    for (std::size_t i = 0; i < count; ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(std::string(name) + ", " + c.name);
      if (c.given)
        setenv(name, c.given->c_str(), 1);
      else
        unsetenv(name);
      EXPECT_EQ(child_value(name), c.child);
    }
  }
  if (saved_asan)
    setenv("ASAN_OPTIONS", keep_asan.c_str(), 1);
  else
    unsetenv("ASAN_OPTIONS");
  if (saved_ubsan)
    setenv("UBSAN_OPTIONS", keep_ubsan.c_str(), 1);
  else
    unsetenv("UBSAN_OPTIONS");
}

}  // namespace
