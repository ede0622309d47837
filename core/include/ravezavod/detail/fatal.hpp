// The core's two ways out of a condition it cannot continue from: fatal for a
// broken invariant or a library that cannot start, out_of_memory for an
// exhausted heap. Both write one line to standard error and abort; neither
// allocates, so both work on an exhausted heap.
// Implemented by the platform layer (core/platform/).
#pragma once

#include <cstddef>
#include <string_view>

namespace tarnwell {

// fatal writes "tarnwell: |message|" and a line break to standard error and
// aborts. A non-empty |detail| (e.g. the engine concerned) follows the
// message in parentheses: "tarnwell: |message| (|detail|)".
[[noreturn]] void fatal(const char* message, std::string_view detail = {}) noexcept;

// out_of_memory reports a failed allocation of |size| bytes and aborts. Its
// line, "memory allocation of N bytes failed", carries no "tarnwell: "
// prefix: the text is part of the contract.
[[noreturn]] void out_of_memory(std::size_t size) noexcept;

}  // namespace tarnwell
