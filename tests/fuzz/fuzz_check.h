#pragma once

// What every fuzz target checks with: a property that fails stops the run
// where libFuzzer keeps the input, naming the property.

#include <cstddef>
#include <cstdio>
#include <string_view>
#include <vector>

inline void require(bool condition, const char* what) {
    if (!condition) {
        std::fputs(what, stderr);
        std::fputc('\n', stderr);
        __builtin_trap();
    }
}

// The input's lines, without their line ends; a last line without one counts.
inline std::vector<std::string_view> linesOf(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        lines.push_back(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    return lines;
}
