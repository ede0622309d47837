// Finding getrandom in the vDSO (vdso_getrandom.hpp) by reading its ELF
// image: the program headers give the load bias and the dynamic section,
// which gives the symbol, string, hash and version tables.
#include "platform/vdso_getrandom.hpp"

#include <cstring>

#include <elf.h>
#include <sys/auxv.h>

namespace tarnwell::os_random::vdso {
namespace {

#if UINTPTR_MAX == 0xffffffffu
using Ehdr = Elf32_Ehdr;
using Phdr = Elf32_Phdr;
using Dyn = Elf32_Dyn;
using Sym = Elf32_Sym;
using Addr = Elf32_Addr;
constexpr unsigned char kClass = ELFCLASS32;
inline unsigned char sym_type(const Sym& s) { return ELF32_ST_TYPE(s.st_info); }
inline unsigned char sym_bind(const Sym& s) { return ELF32_ST_BIND(s.st_info); }
#else
using Ehdr = Elf64_Ehdr;
using Phdr = Elf64_Phdr;
using Dyn = Elf64_Dyn;
using Sym = Elf64_Sym;
using Addr = Elf64_Addr;
constexpr unsigned char kClass = ELFCLASS64;
inline unsigned char sym_type(const Sym& s) { return ELF64_ST_TYPE(s.st_info); }
inline unsigned char sym_bind(const Sym& s) { return ELF64_ST_BIND(s.st_info); }
#endif

struct Wanted {
    const char* name;
    const char* version;
};

#if defined(__x86_64__)
constexpr Wanted kWanted{"__vdso_getrandom", "LINUX_2.6"};
#elif defined(__aarch64__)
constexpr Wanted kWanted{"__kernel_getrandom", "LINUX_2.6.39"};
#else
// No vDSO getrandom on this architecture: empty names, never looked up (a
// null one would reach strcmp in code the compiler still checks).
constexpr Wanted kWanted{"", ""};
#endif

// The number of entries of the dynamic symbol table, from the SysV hash
// table's chain count, or else from the GNU hash table (the highest symbol
// any bucket's chain reaches).
std::size_t symbol_count(const std::uint32_t* sysv, const std::uint32_t* gnu) noexcept {
    if (sysv != nullptr) return sysv[1];
    if (gnu == nullptr) return 0;
    const std::uint32_t nbuckets = gnu[0], symoffset = gnu[1], bloom_words = gnu[2];
    const auto* bloom = reinterpret_cast<const Addr*>(gnu + 4);
    const auto* buckets = reinterpret_cast<const std::uint32_t*>(bloom + bloom_words);
    const std::uint32_t* chain = buckets + nbuckets;
    std::uint32_t last = 0;
    for (std::uint32_t b = 0; b < nbuckets; ++b)
        if (buckets[b] > last) last = buckets[b];
    if (last < symoffset) return symoffset;
    while ((chain[last - symoffset] & 1u) == 0) ++last;
    return static_cast<std::size_t>(last) + 1;
}

// True when version index |index| names |version| in the version definitions.
bool defines(const char* verdef, std::uint16_t index, const char* strtab, const char* version) noexcept {
    for (;;) {
        const auto* vd = reinterpret_cast<const Elf64_Verdef*>(verdef);
        static_assert(sizeof(Elf64_Verdef) == sizeof(Elf32_Verdef), "same layout in both classes");
        if ((vd->vd_flags & VER_FLG_BASE) == 0 && vd->vd_ndx == index) {
            const auto* aux = reinterpret_cast<const Elf64_Verdaux*>(verdef + vd->vd_aux);
            return std::strcmp(strtab + aux->vda_name, version) == 0;
        }
        if (vd->vd_next == 0) return false;
        verdef += vd->vd_next;
    }
}

}  // namespace

GetrandomFn find_getrandom() noexcept {
    if (kWanted.name[0] == '\0') return nullptr;
    const unsigned long image = getauxval(AT_SYSINFO_EHDR);
    if (image == 0) return nullptr;
    const char* base = reinterpret_cast<const char*>(image);
    const auto* eh = reinterpret_cast<const Ehdr*>(base);
    if (std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != kClass) return nullptr;

    // The vDSO is mapped as one image: file offsets are offsets into it, and
    // the dynamic section's addresses are virtual addresses less the bias.
    const auto* ph = reinterpret_cast<const Phdr*>(base + eh->e_phoff);
    std::uintptr_t bias = 0;
    bool loaded = false;
    const Dyn* dyn = nullptr;
    for (unsigned i = 0; i < eh->e_phnum; ++i) {
        if (ph[i].p_type == PT_LOAD && !loaded) {
            bias = reinterpret_cast<std::uintptr_t>(base) + ph[i].p_offset - ph[i].p_vaddr;
            loaded = true;
        } else if (ph[i].p_type == PT_DYNAMIC) {
            dyn = reinterpret_cast<const Dyn*>(base + ph[i].p_offset);
        }
    }
    if (!loaded || dyn == nullptr) return nullptr;

    const char* strtab = nullptr;
    const Sym* symtab = nullptr;
    const std::uint32_t* sysv_hash = nullptr;
    const std::uint32_t* gnu_hash = nullptr;
    const std::uint16_t* versym = nullptr;
    const char* verdef = nullptr;
    for (; dyn->d_tag != DT_NULL; ++dyn) {
        const std::uintptr_t at = bias + dyn->d_un.d_ptr;
        switch (dyn->d_tag) {
            case DT_STRTAB: strtab = reinterpret_cast<const char*>(at); break;
            case DT_SYMTAB: symtab = reinterpret_cast<const Sym*>(at); break;
            case DT_HASH: sysv_hash = reinterpret_cast<const std::uint32_t*>(at); break;
            case DT_GNU_HASH: gnu_hash = reinterpret_cast<const std::uint32_t*>(at); break;
            case DT_VERSYM: versym = reinterpret_cast<const std::uint16_t*>(at); break;
            case DT_VERDEF: verdef = reinterpret_cast<const char*>(at); break;
            default: break;
        }
    }
    if (strtab == nullptr || symtab == nullptr) return nullptr;

    const std::size_t count = symbol_count(sysv_hash, gnu_hash);
    for (std::size_t i = 0; i < count; ++i) {
        const Sym& s = symtab[i];
        if (sym_type(s) != STT_FUNC || s.st_shndx == SHN_UNDEF) continue;
        if (sym_bind(s) != STB_GLOBAL && sym_bind(s) != STB_WEAK) continue;
        if (std::strcmp(strtab + s.st_name, kWanted.name) != 0) continue;
        // An unversioned vDSO is taken at its word; a versioned one must
        // define the version this code was written against.
        if (versym != nullptr && verdef != nullptr &&
            !defines(verdef, static_cast<std::uint16_t>(versym[i] & 0x7fff), strtab, kWanted.version))
            continue;
        return reinterpret_cast<GetrandomFn>(bias + s.st_value);
    }
    return nullptr;
}

}  // namespace tarnwell::os_random::vdso
