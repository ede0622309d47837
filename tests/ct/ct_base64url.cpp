// Constant-time check of the base64url codec, run under valgrind's memcheck.
//
// Every input is marked undefined before it reaches the codec, so memcheck
// reports any branch or memory address that depends on the data. The codec
// is compiled into this program with RAVEZAVOD_CT_VALIDATION, which declassifies
// the only two facts it must reveal (accepted or not, and the decoded length).
// Outputs are declassified here before they are compared.
//
// Each code path is checked on its own: the portable one always, the AVX2
// one wherever the CPU (as valgrind presents it) has AVX2.
//
// Without valgrind the marks are no-ops and the program only checks results.
#include <valgrind/memcheck.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codec/base64url.hpp"

namespace {

namespace b64 = tarnwell::base64url;

int failures = 0;
const char* path_name = "";

void check(bool ok, const char* what, std::size_t len) {
    if (ok) return;
    std::fprintf(stderr, "ct_base64url: %s path: %s (length %zu)\n", path_name, what, len);
    ++failures;
}

template <class T>
void secret(T* p, std::size_t n) {
    VALGRIND_MAKE_MEM_UNDEFINED(p, n * sizeof(T));
}

template <class T>
void reveal(T* p, std::size_t n) {
    VALGRIND_MAKE_MEM_DEFINED(p, n * sizeof(T));
}

std::optional<std::size_t> secret_decode(b64::Path path, std::string text, std::vector<std::uint8_t>& out) {
    out.assign(b64::max_decoded_len(text.size()), 0);
    secret(text.data(), text.size());
    return b64::decode_with(path, text, out);
}

void round_trip(b64::Path path, std::size_t len, std::uint32_t seed) {
    std::vector<std::uint8_t> data(len);
    for (auto& b : data) {  // every byte value shows up across the lengths
        seed = seed * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(seed >> 16);
    }
    std::vector<std::uint8_t> input = data;
    secret(input.data(), input.size());

    std::string text(b64::encoded_len(len), '\0');
    const std::size_t written = b64::encode_with(path, input, text);
    reveal(text.data(), text.size());
    check(written == text.size(), "encode wrote a wrong length", len);

    std::vector<std::uint8_t> out;
    const auto n = secret_decode(path, text, out);
    check(n.has_value() && *n == len, "decode refused its own encoding", len);
    if (!n) return;
    reveal(out.data(), out.size());
    check(std::memcmp(out.data(), data.data(), len) == 0, "round trip changed the data", len);
}

void check_path(b64::Path path) {
    for (std::size_t len = 0; len <= 300; ++len) round_trip(path, len, static_cast<std::uint32_t>(len));
    round_trip(path, 22 * 1024, 99);

    // Refusals must not branch on the data either, whichever rule fails.
    const std::string_view refused[] = {"QR==", "QUF=", "QQ=A", "Q===", "====", "QU+B", "QU/B",
                                        "QU B", "QUF\n", "QQ==QUFB", "Q\xC3\xA9", std::string_view("QU\0B", 4)};
    for (auto text : refused) {
        std::vector<std::uint8_t> out;
        check(!secret_decode(path, std::string(text), out).has_value(), "decode accepted a non-canonical text",
              text.size());
    }
    // The same through the wide main loops: one bad character deep inside a
    // long text, in each lane of a 64-bit word and of a 256-bit register.
    for (std::size_t at = 0; at < 64; ++at) {
        std::string text(128, 'A');
        text[8 + at] = (at % 2 == 0) ? '+' : '\xC3';
        std::vector<std::uint8_t> out;
        check(!secret_decode(path, text, out).has_value(), "decode accepted a bad character in a long text",
              text.size());
    }
}

}  // namespace

int main() {
    int checked = 0;
    for (const auto& [path, name] : {std::pair{b64::Path::Portable, "portable"}, std::pair{b64::Path::Avx2, "AVX2"}}) {
        if (!b64::path_available(path)) {
            std::printf("ct_base64url: %s path not available here, not checked\n", name);
            continue;
        }
        path_name = name;
        check_path(path);
        std::printf("ct_base64url: %s path checked\n", name);
        ++checked;
    }

    if (failures != 0) return 1;
    std::printf(RUNNING_ON_VALGRIND ? "ct_base64url: %d code path(s) passed under memcheck\n"
                                    : "ct_base64url: %d code path(s) checked for results only (not under valgrind)\n",
                checked);
    return 0;
}
