// The core's abort paths (fatal.hpp). Plain stdio writes to the unbuffered
// standard error: nothing here touches the heap.
#include <ravezavod/detail/fatal.hpp>

#include <cstdio>
#include <cstdlib>

namespace tarnwell {

void fatal(const char* message, std::string_view detail) noexcept {
    std::fputs("tarnwell: ", stderr);
    std::fputs(message, stderr);
    if (!detail.empty()) {
        std::fputs(" (", stderr);
        std::fwrite(detail.data(), 1, detail.size(), stderr);
        std::fputc(')', stderr);
    }
    std::fputc('\n', stderr);
    std::abort();
}

void out_of_memory(std::size_t size) noexcept {
    std::fprintf(stderr, "memory allocation of %zu bytes failed\n", size);
    std::abort();
}

}  // namespace tarnwell
