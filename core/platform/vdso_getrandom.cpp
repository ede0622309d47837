// Finding getrandom in the vDSO (vdso_getrandom.hpp) by reading its ELF
// image: the program headers give the load bias and the dynamic section,
// which gives the symbol, string, hash and version tables.
#include "platform/vdso_getrandom.hpp"

#include <algorithm>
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

// The image as mapped, with every read checked against its extent.
class Image {
public:
    Image(const char* base, std::size_t size) noexcept : base_(base), size_(size) {}
    std::size_t size() const noexcept { return size_; }

    // |count| objects of type T at offset |off|, or null when they do not
    // lie whole inside the image or are misaligned.
    template <class T>
    const T* at(std::uint64_t off, std::uint64_t count = 1) const noexcept {
        if (off > size_ || count > (size_ - off) / sizeof(T)) return nullptr;
        // Inside the image, so it fits a size_t (32 bits on i386).
        const auto o = static_cast<std::size_t>(off);
        if ((reinterpret_cast<std::uintptr_t>(base_) + o) % alignof(T) != 0) return nullptr;
        return reinterpret_cast<const T*>(base_ + o);
    }
    // The NUL-terminated string at |off|, or null when it runs past the end.
    const char* str(std::uint64_t off) const noexcept {
        if (off >= size_) return nullptr;
        const auto o = static_cast<std::size_t>(off);  // below size_, so it fits
        if (std::memchr(base_ + o, 0, size_ - o) == nullptr) return nullptr;
        return base_ + o;
    }

private:
    const char* base_;
    std::size_t size_;
};

// The number of entries of the dynamic symbol table, from the SysV hash
// table's chain count, or else from the GNU hash table (the highest symbol
// any bucket's chain reaches); 0 when the tables are out of the image.
std::size_t symbol_count(const Image& img, std::uint64_t sysv, std::uint64_t gnu) noexcept {
    constexpr std::uint64_t none = ~std::uint64_t{0};
    if (sysv != none) {
        const auto* h = img.at<std::uint32_t>(sysv, 2);
        return h == nullptr ? 0 : h[1];
    }
    if (gnu == none) return 0;
    const auto* head = img.at<std::uint32_t>(gnu, 4);
    if (head == nullptr) return 0;
    const std::uint32_t nbuckets = head[0], symoffset = head[1], bloom_words = head[2];
    const std::uint64_t buckets_off = gnu + 16 + std::uint64_t{bloom_words} * sizeof(Addr);
    const auto* buckets = img.at<std::uint32_t>(buckets_off, nbuckets);
    if (buckets == nullptr) return 0;
    const std::uint64_t chain_off = buckets_off + std::uint64_t{nbuckets} * 4;
    std::uint32_t last = 0;
    for (std::uint32_t b = 0; b < nbuckets; ++b)
        if (buckets[b] > last) last = buckets[b];
    if (last < symoffset) return symoffset;
    // The chain ends at an entry with its low bit set, inside the image.
    for (;;) {
        const auto* link = img.at<std::uint32_t>(chain_off + (std::uint64_t{last} - symoffset) * 4);
        if (link == nullptr) return 0;
        if ((*link & 1u) != 0) return static_cast<std::size_t>(last) + 1;
        ++last;
    }
}

// True when version index |index| names |version| in the version
// definitions at |verdef|; |strtab| and |strsz| bound their names.
bool defines(const Image& img, std::uint64_t verdef, std::uint16_t index, std::uint64_t strtab,
             const char* version) noexcept {
    static_assert(sizeof(Elf64_Verdef) == sizeof(Elf32_Verdef), "same layout in both classes");
    static_assert(sizeof(Elf64_Verdaux) == sizeof(Elf32_Verdaux), "same layout in both classes");
    // Each definition takes at least its own size: no more of them than fit.
    for (std::size_t n = img.size() / sizeof(Elf64_Verdef); n > 0; --n) {
        const auto* vd = img.at<Elf64_Verdef>(verdef);
        if (vd == nullptr) return false;
        if ((vd->vd_flags & VER_FLG_BASE) == 0 && vd->vd_ndx == index) {
            const auto* aux = img.at<Elf64_Verdaux>(verdef + vd->vd_aux);
            if (aux == nullptr) return false;
            const char* name = img.str(strtab + aux->vda_name);
            return name != nullptr && std::strcmp(name, version) == 0;
        }
        if (vd->vd_next == 0) return false;
        verdef += vd->vd_next;
    }
    return false;
}

// The extent of the loaded image: the end of its furthest loadable segment,
// with the headers checked against one page first; 0 when out of shape.
std::size_t loaded_extent(const char* base, std::size_t page) noexcept {
    const Image head(base, page);
    const auto* eh = head.at<Ehdr>(0);
    if (eh == nullptr || eh->e_phentsize != sizeof(Phdr)) return 0;
    const auto* ph = head.at<Phdr>(eh->e_phoff, eh->e_phnum);
    if (ph == nullptr) return 0;
    std::uint64_t end = 0;
    for (unsigned i = 0; i < eh->e_phnum; ++i) {
        if (ph[i].p_type != PT_LOAD) continue;
        const std::uint64_t e = std::uint64_t{ph[i].p_offset} + ph[i].p_filesz;
        if (e < ph[i].p_offset) return 0;
        end = std::max(end, e);
    }
    return end > (std::uint64_t{1} << 30) ? 0 : static_cast<std::size_t>(end);
}

}  // namespace

std::ptrdiff_t find_symbol(const void* image, std::size_t size, const char* name, const char* version) noexcept {
    const Image img(static_cast<const char*>(image), size);
    const auto* eh = img.at<Ehdr>(0);
    if (eh == nullptr || std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != kClass ||
        eh->e_phentsize != sizeof(Phdr))
        return -1;

    // File offsets are offsets into the image, and the dynamic section's
    // addresses are virtual addresses, less the first loadable segment's
    // (virtual address less offset).
    const auto* ph = img.at<Phdr>(eh->e_phoff, eh->e_phnum);
    if (ph == nullptr) return -1;
    std::uint64_t vbase = 0;
    bool loaded = false;
    const Dyn* dyn = nullptr;
    std::uint64_t dyn_count = 0;
    for (unsigned i = 0; i < eh->e_phnum; ++i) {
        if (ph[i].p_type == PT_LOAD && !loaded) {
            if (ph[i].p_vaddr < ph[i].p_offset) return -1;
            vbase = std::uint64_t{ph[i].p_vaddr} - ph[i].p_offset;
            loaded = true;
        } else if (ph[i].p_type == PT_DYNAMIC) {
            dyn_count = ph[i].p_filesz / sizeof(Dyn);
            dyn = img.at<Dyn>(ph[i].p_offset, dyn_count);
        }
    }
    if (!loaded || dyn == nullptr) return -1;

    // An address of the image as its offset; ~0 (out of every table) when
    // it lies below the image.
    constexpr std::uint64_t none = ~std::uint64_t{0};
    const auto offset_of = [&](std::uint64_t vaddr) { return vaddr < vbase ? none : vaddr - vbase; };
    std::uint64_t strtab = none, symtab = none, sysv_hash = none, gnu_hash = none, versym = none, verdef = none;
    for (std::uint64_t i = 0; i < dyn_count && dyn[i].d_tag != DT_NULL; ++i) {
        const std::uint64_t at = offset_of(dyn[i].d_un.d_ptr);
        switch (dyn[i].d_tag) {
            case DT_STRTAB: strtab = at; break;
            case DT_SYMTAB: symtab = at; break;
            case DT_HASH: sysv_hash = at; break;
            case DT_GNU_HASH: gnu_hash = at; break;
            case DT_VERSYM: versym = at; break;
            case DT_VERDEF: verdef = at; break;
            default: break;
        }
    }
    if (strtab == none || symtab == none) return -1;

    const std::size_t count = symbol_count(img, sysv_hash, gnu_hash);
    const Sym* syms = img.at<Sym>(symtab, count);
    if (syms == nullptr) return -1;
    const std::uint16_t* vers = versym == none ? nullptr : img.at<std::uint16_t>(versym, count);
    if (versym != none && vers == nullptr) return -1;
    for (std::size_t i = 0; i < count; ++i) {
        const Sym& s = syms[i];
        if (sym_type(s) != STT_FUNC || s.st_shndx == SHN_UNDEF) continue;
        if (sym_bind(s) != STB_GLOBAL && sym_bind(s) != STB_WEAK) continue;
        const char* sname = img.str(strtab + s.st_name);
        if (sname == nullptr || std::strcmp(sname, name) != 0) continue;
        // An unversioned vDSO is taken at its word; a versioned one must
        // define the version this code was written against.
        if (vers != nullptr && verdef != none &&
            !defines(img, verdef, static_cast<std::uint16_t>(vers[i] & 0x7fff), strtab, version))
            continue;
        const std::uint64_t at = offset_of(s.st_value);
        if (at >= size) return -1;
        return static_cast<std::ptrdiff_t>(at);
    }
    return -1;
}

GetrandomFn find_getrandom() noexcept {
    if (kWanted.name[0] == '\0') return nullptr;
    const unsigned long image = getauxval(AT_SYSINFO_EHDR);
    const unsigned long page = getauxval(AT_PAGESZ);
    if (image == 0 || page == 0) return nullptr;
    const char* base = reinterpret_cast<const char*>(image);
    const std::size_t size = loaded_extent(base, page);
    if (size == 0) return nullptr;
    const std::ptrdiff_t at = find_symbol(base, size, kWanted.name, kWanted.version);
    if (at < 0) return nullptr;
    return reinterpret_cast<GetrandomFn>(image + static_cast<std::uintptr_t>(at));
}

}  // namespace tarnwell::os_random::vdso
