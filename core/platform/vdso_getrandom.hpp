// The kernel's getrandom in the vDSO (Linux 6.11 and later on x86-64 and
// aarch64): a ChaCha20 generator run in user space over a per-thread state
// that the caller allocates and the kernel reseeds. os_random.cpp decides
// whether to use it; this file only finds it and asks its parameters.
//
// The vDSO's image is found through the auxiliary vector (AT_SYSINFO_EHDR) and
// its dynamic symbol table read directly, so nothing depends on libdl or on
// the C library knowing the symbol.
#pragma once

#include <cstddef>
#include <cstdint>

#include <sys/types.h>

namespace tarnwell::os_random::vdso {

// The function's signature: buffer, length, GRND_* flags, the opaque state
// and its length. It returns the number of bytes written, or a negative
// errno value.
using GetrandomFn = ssize_t (*)(void* buffer, std::size_t len, unsigned flags, void* opaque_state,
                                std::size_t opaque_len);

// What a query (buffer, len and flags 0, opaque_len ~0) writes to its
// opaque_state argument: the size of one state and how its memory must be
// mapped. The layout is the kernel's (struct vgetrandom_opaque_params).
struct OpaqueParams {
    std::uint32_t size_of_opaque_state;
    std::uint32_t mmap_prot;
    std::uint32_t mmap_flags;
    std::uint32_t reserved[13];
};

// find_getrandom returns the vDSO's getrandom, or null when this process has
// no vDSO, or its vDSO has no getrandom of the version this build knows
// (__vdso_getrandom@LINUX_2.6 on x86-64, __kernel_getrandom@LINUX_2.6.39 on
// aarch64; none elsewhere).
GetrandomFn find_getrandom() noexcept;

// find_symbol looks |name| at |version| up in the ELF image of |size| bytes
// at |image| (a vDSO as mapped: file offsets are offsets into it) and returns
// its offset from |image|, or -1 when the image does not define it or any of
// its headers, tables, strings or the symbol's address falls outside the
// image or is out of shape. It reads nothing outside the image, and every
// loop is bounded by it. find_getrandom is find_symbol over the process's
// vDSO, with the extent its loadable segments give.
std::ptrdiff_t find_symbol(const void* image, std::size_t size, const char* name, const char* version) noexcept;

}  // namespace tarnwell::os_random::vdso
