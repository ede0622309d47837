// Loop counts lowered where the tests run slowly: the C++ half of the Python
// suite's scaled().
#pragma once

#include <cmath>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace tarnwell::test_loops {

// |count|, multiplied by RAVEZAVOD_TEST_ITERATION_SCALE, a fraction in (0, 1]
// that CI sets only where the tests run under emulation; unset, the count
// stands. Never below 1; a value out of range fails the test that asked.
inline int scaled(int count) {
    const char* text = std::getenv("RAVEZAVOD_TEST_ITERATION_SCALE");
    if (text == nullptr) return count;
    char* end = nullptr;
    const double scale = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(scale > 0 && scale <= 1)) {
        ADD_FAILURE() << "RAVEZAVOD_TEST_ITERATION_SCALE must be in (0, 1], not '" << text << "'";
        return count;
    }
    const long scaled = std::lround(count * scale);
    return scaled < 1 ? 1 : static_cast<int>(scaled);
}

}  // namespace tarnwell::test_loops
