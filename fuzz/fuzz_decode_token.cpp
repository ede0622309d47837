// Splitting and decoding arbitrary text as opening does. Properties:
//  - the error kind follows the order of checks: InvalidToken for an oversized
//    text or fewer than two ".", InvalidBase64 otherwise;
//  - a decoded text is canonical: encoding the three parts gives it back byte
//    for byte.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarnwell;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parts = fuzz::decode_token(text);
    if (!parts) {
        const bool gate = size > MAX_TOKEN_LEN || std::count(text.begin(), text.end(), '.') < 2;
        const TarnwellError expected = gate ? TarnwellError::InvalidToken : TarnwellError::InvalidBase64;
        if (parts.error() != expected) fuzz::fail("decoding returned the wrong kind");
        return 0;
    }
    if (fuzz::encode_token(*parts) != text) fuzz::fail("decoded text does not re-encode to itself");
    return 0;
}
