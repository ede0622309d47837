// Test helper: a token text cut at every ".".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnwell::test_support {

inline std::vector<std::string> split_at_dots(std::string_view token) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t dot; (dot = token.find('.', start)) != std::string_view::npos; start = dot + 1)
        parts.emplace_back(token.substr(start, dot - start));
    parts.emplace_back(token.substr(start));
    return parts;
}

}  // namespace tarnwell::test_support
