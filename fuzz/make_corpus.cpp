// Writes seed corpora for the fuzz targets: valid tokens of both backends
// (minted with the key the targets use) and a few edge texts.
//
//   ravezavod_fuzz_make_corpus [DIR]   DIR defaults to $RAVEZAVOD_FUZZ_CORPUS
//
// Creates DIR/decode_token/ and DIR/open/ (the latter with the mode byte that
// fuzz_open expects in front: raw texts and edits of each minted token).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz_common.hpp"

namespace {

namespace fs = std::filesystem;

bool write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    const char* dir = argc > 1 ? argv[1] : std::getenv("RAVEZAVOD_FUZZ_CORPUS");
    if (dir == nullptr || *dir == '\0') {
        std::fputs("usage: ravezavod_fuzz_make_corpus DIR (or set RAVEZAVOD_FUZZ_CORPUS)\n", stderr);
        return 2;
    }
    const fs::path decode_dir = fs::path(dir) / "decode_token";
    const fs::path open_dir = fs::path(dir) / "open";
    std::error_code ec;
    fs::create_directories(decode_dir, ec);
    fs::create_directories(open_dir, ec);
    if (ec) {
        std::fprintf(stderr, "cannot create %s: %s\n", dir, ec.message().c_str());
        return 1;
    }

    bool ok = true;
    int count = 0;
    for (const std::string_view edge : {"..", "a.b", "QQ==.QUE=.QUFB"}) {
        ok &= write_file(decode_dir / ("edge-" + std::to_string(count++)), edge);
    }
    for (std::size_t b = 0; b < 2; ++b) {
        const auto t = tarnwell::fuzz::make_tarnwell(tarnwell::fuzz::kBackends[b]);
        const auto seeds = tarnwell::fuzz::mint_seeds(t);
        for (std::size_t i = 0; i < seeds.size(); ++i) {
            const std::string name = (b == 0 ? "aes-" : "xchacha-") + std::to_string(i);
            ok &= write_file(decode_dir / name, seeds[i].token);
            ok &= write_file(open_dir / ("raw-" + name), std::string(1, '\0') + seeds[i].token);
            // Edit mode on this very seed: an empty edit list (must open) and
            // one flipped character near the middle (must not).
            const char mode = static_cast<char>(1 | (b << 1) | (i << 2));
            const std::size_t mid = seeds[i].token.size() / 2;
            const std::string flip{mode, static_cast<char>(mid >> 8), static_cast<char>(mid & 0xFF), '\x01'};
            ok &= write_file(open_dir / ("edit-" + name), std::string(1, mode));
            ok &= write_file(open_dir / ("flip-" + name), flip);
        }
    }
    if (!ok) {
        std::fprintf(stderr, "cannot write the corpus under %s\n", dir);
        return 1;
    }
    std::printf("seed corpus written to %s\n", dir);
    return 0;
}
