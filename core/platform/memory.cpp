// The core's checked allocations, its wipes and the stack scrub (memory.hpp).
#include <ravezavod/memory.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <ravezavod/detail/fatal.hpp>

namespace tarnwell {

void* checked_alloc(std::size_t size) noexcept {
    // malloc(0) may legitimately return nullptr; ask for one byte instead so
    // that a null result always means exhaustion.
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) out_of_memory(size);
    return p;
}

void* checked_aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
    if (alignment == 0 || (alignment & (alignment - 1)) != 0 || alignment > 4096) {
        char message[64];
        std::snprintf(message, sizeof message, "alignment %zu is not a power of two up to 4096", alignment);
        fatal(message);
    }
    // aligned_alloc wants a multiple of the alignment; a zero size becomes one
    // whole unit, so that a null result always means exhaustion.
    const std::size_t units = size == 0 ? 1 : (size - 1) / alignment + 1;
    if (units > SIZE_MAX / alignment) out_of_memory(size);
    void* p = std::aligned_alloc(alignment, units * alignment);
    if (p == nullptr) out_of_memory(size);
    return p;
}

}  // namespace tarnwell

#include <sodium.h>

namespace tarnwell {

void secure_wipe(void* p, std::size_t size) noexcept { sodium_memzero(p, size); }

template <std::size_t Depth>
void scrub_stack_region() noexcept {
    unsigned char region[Depth];
    sodium_memzero(region, sizeof region);
    // The region is used: the wipe is never dropped as a dead store.
    asm volatile("" : : "r"(region) : "memory");
}

template void scrub_stack_region<STACK_SCRUB_DEPTH>() noexcept;
template void scrub_stack_region<HCHACHA20_SCRUB_DEPTH>() noexcept;

void discard(Bytes& buffer) noexcept {
    secure_wipe(buffer.data(), buffer.size());
    Bytes().swap(buffer);
}

}  // namespace tarnwell
