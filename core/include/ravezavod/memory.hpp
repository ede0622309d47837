// Heap policy of the core: allocations never throw. Exhausted memory ends the
// process through out_of_memory (detail/fatal.hpp), so a result-or-error value never
// has to carry an out-of-memory case.
//
// Bytes and Text are the owning buffers the core hands out: ordinary
// std::vector and std::basic_string over the C heap. Whoever holds one owns
// it; its destructor frees the storage without wiping it, so a buffer that
// held plaintext goes through discard() first.
// Implemented by the platform layer (core/platform/).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include <ravezavod/detail/fatal.hpp>

namespace tarnwell {

// checked_alloc returns |size| bytes from the C heap (aligned for any object
// up to alignof(std::max_align_t)), or aborts through out_of_memory.
void* checked_alloc(std::size_t size) noexcept;

// checked_aligned_alloc returns |size| bytes from the C heap aligned to
// |alignment| (a power of two, at most 4096), or aborts through
// out_of_memory. Release the block with std::free.
void* checked_aligned_alloc(std::size_t alignment, std::size_t size) noexcept;

// AbortingAllocator is a std::allocator replacement whose failure is an abort
// instead of std::bad_alloc.
template <class T>
struct AbortingAllocator {
    using value_type = T;

    AbortingAllocator() noexcept = default;
    template <class U>
    AbortingAllocator(const AbortingAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) noexcept {
        if (n > SIZE_MAX / sizeof(T)) out_of_memory(SIZE_MAX);
        return static_cast<T*>(checked_alloc(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t) noexcept { std::free(p); }

    // A growing resize or a sized constructor default-initialises: bytes are
    // left as they are rather than zeroed first, since every such buffer is
    // written in full before it is read (a decoder's or a cipher's output).
    // Construction from values is std::allocator_traits' usual one.
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }

    friend bool operator==(const AbortingAllocator&, const AbortingAllocator&) {
        return true;
    }
};

// Bytes is an owned byte string.
using Bytes = std::vector<std::uint8_t, AbortingAllocator<std::uint8_t>>;
// Text is an owned character string (token texts are ASCII).
using Text = std::basic_string<char, std::char_traits<char>, AbortingAllocator<char>>;

}  // namespace tarnwell

// Wipe policy. Secrets are wiped with secure_wipe (never a plain memset the
// compiler may drop), by whoever holds them, at the moment they are no longer
// needed, on every path out, failures included:
//   - keys: the 128-bit key and every copy of it (the std::optional<u128> a
//     caller passes in, key-parsing limbs, the environment value read_key_env
//     copies, the integer-conversion buffers of the Python module), as soon as
//     the derived key exists;
//   - derived keys (DerivedKey) when destroyed, and the SHA-256 input;
//   - cipher states (a CipherState's prepared key block) when destroyed or
//     moved over;
//   - per-call contexts: subkeys, inner nonces, library contexts, computed
//     tags, GHASH accumulators and keystream blocks held by our own frames,
//     before the engine call returns;
//   - plaintext of a refused token: the whole buffer it was deciphered into,
//     before the refusal is returned (and discard() for buffers handed back);
//   - computed tags a library writes for us to compare: the buffer is first
//     filled with the complement of the received tag (the aead layer), so a
//     library that returns without writing it leaves a tag that cannot match;
//   - stack regions of libraries that leave secrets on the dead stack
//     (libsodium's XChaCha20-Poly1305, HChaCha20 and AES-256-GCM, BearSSL's
//     AES and GHASH): scrub_stack after every call into them, from the frame
//     that made the call, including the one-off call that prepares a key and
//     the HChaCha20 subkey step of the IPsec-MB engine (a shallower scrub,
//     HCHACHA20_SCRUB_DEPTH). IPsec-MB clears its own stack and registers
//     (IMB_FEATURE_SAFE_DATA, which the engine requires).
// tests/core/test_stack_residue.cpp checks the dead stack after every engine.
namespace tarnwell {

// secure_wipe overwrites |size| bytes at |p| with zeros in a way the compiler
// may not elide (libsodium's sodium_memzero).
void secure_wipe(void* p, std::size_t size) noexcept;

// WipeOnExit wipes the bytes of |object| when the scope that holds the guard
// ends, on every path out. For plain values without a destructor of their
// own (keys, limbs, a std::optional<u128>): nothing may use the object after.
template <class T>
class WipeOnExit {
    static_assert(std::is_trivially_destructible_v<T>);

public:
    explicit WipeOnExit(T& object) noexcept : object_(object) {}
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;
    ~WipeOnExit() { secure_wipe(&object_, sizeof object_); }

private:
    T& object_;
};

// STACK_SCRUB_DEPTH is how far below its caller's frame scrub_stack wipes:
// at least twice the deepest use measured for a library call that leaves
// secrets, with libsodium initialised as the core runs it (its AVX2 ChaCha20
// goes about 2.2 KiB deep, its portable one under 1 KiB).
// test_stack_residue.cpp prints the figures, and fails when a library goes
// deeper than half of this.
inline constexpr std::size_t STACK_SCRUB_DEPTH = 8192;
// HCHACHA20_SCRUB_DEPTH is the same margin for libsodium's HChaCha20 alone,
// which goes under 100 bytes deep: the IPsec-MB engine's subkey step, on the
// x86-64 fast path, pays for a wipe of this size rather than the full one.
inline constexpr std::size_t HCHACHA20_SCRUB_DEPTH = 512;

// scrub_stack_region zeroes the Depth bytes of dead stack just below the
// frame that calls it, where the library functions that frame called kept
// their locals. Never inlined, so that its own frame is the region wiped.
// Instantiated in memory.cpp for the two depths above. Call it through
// scrub_stack.
template <std::size_t Depth>
[[gnu::noinline]] void scrub_stack_region() noexcept;

// scrub_stack is every scrub site. The empty statement after the call keeps
// it a real call: a call in tail position may become a jump, which reuses the
// caller's frame and so starts the wiped region that much higher up.
template <std::size_t Depth = STACK_SCRUB_DEPTH>
inline void scrub_stack() noexcept {
    scrub_stack_region<Depth>();
    asm volatile("" : : : "memory");
}

// discard wipes the contents of |buffer| and releases its storage, leaving it
// empty; used for every buffer that held plaintext which must not be handed
// out, and meant for callers done with a plaintext decrypt_for_at returned.
void discard(Bytes& buffer) noexcept;

}  // namespace tarnwell
