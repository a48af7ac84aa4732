#pragma once
// Text of any length appended to a string: fmt formats into it as it grows, so no
// value or name is ever cut to fit a buffer.

#include <fmt/format.h>

#include <iterator>
#include <string>
#include <utility>

template <typename... Args>
void put(std::string& out, fmt::format_string<Args...> format, Args&&... args) {
    fmt::format_to(std::back_inserter(out), format, std::forward<Args>(args)...);
}
