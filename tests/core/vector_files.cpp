// Readers of the published vectors (vector_files.hpp).
#include "vector_files.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>

#ifndef RAVEZAVOD_VECTORS_DIR
#error "RAVEZAVOD_VECTORS_DIR must name the test-vector folder"
#endif

namespace tarnwell::test_vectors {
namespace {

// Maps one hex digit of either case to its value 0 to 15, and anything else to -1; unhex and hex4
// both reject on that negative value.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// gunzip returns the decompressed bytes of |path| through the gzip program.
std::optional<std::string> gunzip(const std::filesystem::path& path) {
    const std::string p = path.string();
    // The path goes into a single-quoted shell argument, so a path holding a quote cannot be
    // quoted this way and is refused; the "--" stops a path that starts with '-' from being read
    // as an option.
    if (p.find('\'') != std::string::npos) return std::nullopt;
    const std::string command = "gzip -dc -- '" + p + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    std::string out;
    // Reads 64 KiB at a time until fread returns 0, at end of output or on error.
    char chunk[1 << 16];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, got);
    // A non-zero status from pclose, such as gzip failing on a corrupt archive, discards
    // everything read, so a partial output is never returned.
    if (::pclose(pipe) != 0) return std::nullopt;
    return out;
}

// Recursive-descent JSON parser over a borrowed view, which must outlive the reader; pos_ is the
// one cursor every method advances, and a false result from any step abandons the whole parse, so
// pos_ is not restored on failure.
class JsonReader {
public:
    explicit JsonReader(std::string_view s) : s_(s) {}

    // One value, then only whitespace to the end: "1 2" fails because pos_ stops at the '2'.
    std::optional<Json> document() {
        Json v;
        if (!value(v, 0)) return std::nullopt;
        skip_space();
        if (pos_ != s_.size()) return std::nullopt;
        return v;
    }

private:
    // Only the four whitespace characters JSON allows are skipped.
    void skip_space() {
        while (pos_ < s_.size() &&
               (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
            ++pos_;
        }
    }
    // Skips whitespace before testing, so tokens may be spaced apart; on a mismatch pos_ has still
    // moved past that whitespace.
    bool eat(char c) {
        skip_space();
        if (pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    // Matches exactly at pos_ without skipping whitespace; substr clamps at the end, so a short
    // tail simply mismatches.
    bool literal(std::string_view word) {
        if (s_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }
    // Exactly four hex digits, most significant first: "00e9" gives 0xE9.
    bool hex4(unsigned& out) {
        if (pos_ + 4 > s_.size()) return false;
        out = 0;
        for (int i = 0; i < 4; ++i) {
            const int d = hex_digit(s_[pos_++]);
            if (d < 0) return false;
            out = out << 4 | static_cast<unsigned>(d);
        }
        return true;
    }
    // Encodes a code point as 1 to 4 UTF-8 bytes, for example 0xE9 as C3 A9; callers pass at most
    // 0x10FFFF, since hex4 yields at most 0xFFFF and a surrogate pair at most 0x10FFFF.
    static void put_utf8(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | cp >> 6);
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | cp >> 12);
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | cp >> 18);
            out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    // Appends the decoded string to out; raw control bytes below 0x20 are rejected, while bytes of
    // 0x80 and up are copied unchanged. Input ending before the closing quote falls through to the
    // final false.
    bool string(std::string& out) {
        if (!eat('"')) return false;
        while (pos_ < s_.size()) {
            const char c = s_[pos_++];
            if (c == '"') return true;
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (pos_ >= s_.size()) return false;
            const char e = s_[pos_++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    unsigned cp;
                    if (!hex4(cp)) return false;
                    if (cp >= 0xD800 && cp < 0xDC00) {
                        unsigned low;
                        if (!literal("\\u") || !hex4(low) || low < 0xDC00 || low >= 0xE000) {
                            return false;
                        }
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    } else if (cp >= 0xDC00 && cp < 0xE000) {
                        return false;
                    }
                    put_utf8(out, cp);
                    break;
                }
                default:
                    return false;
            }
        }
        return false;
    }
    // Dispatches on the first non-space character; nesting deeper than 64 fails, which bounds the
    // recursion. out must be default-constructed, because null and false rely on its defaults.
    bool value(Json& out, int depth) {
        if (depth > 64) return false;
        skip_space();
        if (pos_ >= s_.size()) return false;
        const char c = s_[pos_];
        if (c == '{') {
            ++pos_;
            out.kind = Json::Kind::Object;
            // Members are appended in file order and duplicate keys are all kept; find returns the
            // first.
            if (eat('}')) return true;
            do {
                std::string key;
                Json member;
                if (!string(key) || !eat(':') || !value(member, depth + 1)) return false;
                out.members.emplace_back(std::move(key), std::move(member));
            } while (eat(','));
            // After the last member the closing brace is required, so a trailing comma fails when
            // value meets the brace.
            return eat('}');
        }
        if (c == '[') {
            ++pos_;
            out.kind = Json::Kind::Array;
            if (eat(']')) return true;
            do {
                Json item;
                if (!value(item, depth + 1)) return false;
                out.items.push_back(std::move(item));
            } while (eat(','));
            return eat(']');
        }
        if (c == '"') {
            out.kind = Json::Kind::String;
            return string(out.text);
        }
        if (literal("true")) {
            out.kind = Json::Kind::Bool;
            out.boolean = true;
            return true;
        }
        if (literal("false")) {
            out.kind = Json::Kind::Bool;
            return true;
        }
        if (literal("null")) return true;
        const char* first = s_.data() + pos_;
        // Parses a double from pos_; an out-of-range literal such as 1e400 yields an error code
        // and is rejected.
        const auto [end, ec] = std::from_chars(first, s_.data() + s_.size(), out.number);
        if (ec != std::errc() || end == first) return false;
        out.kind = Json::Kind::Number;
        // Keeps the number exactly as written, so u64_of can reparse integers that a double
        // rounds, such as 18446744073709551615.
        out.text.assign(first, end);
        pos_ += static_cast<std::size_t>(end - first);
        return true;
    }

    std::string_view s_;
    std::size_t pos_ = 0;
};

}  // namespace

// An odd length is refused; "0aFF" decodes to 0x0A 0xFF.
std::optional<Bytes> unhex(std::string_view s) {
    if (s.size() % 2 != 0) return std::nullopt;
    Bytes out(s.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = hex_digit(s[2 * i]);
        const int lo = hex_digit(s[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}

// The folder comes from the build-time macro, which the #error above requires.
std::filesystem::path vectors_dir() { return std::filesystem::path(RAVEZAVOD_VECTORS_DIR); }

std::optional<std::string> read_text(const std::filesystem::path& path) {
    // Binary mode keeps the bytes unaltered; nullopt only when opening fails.
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Linear scan in file order; nullptr when the key is absent or this value is not an object, whose
// members are empty.
const Json* Json::find(std::string_view key) const {
    for (const auto& [k, v] : members) {
        if (k == key) return &v;
    }
    return nullptr;
}

std::string text_of(const Json* v) {
    return v != nullptr && v->kind == Json::Kind::String ? v->text : std::string();
}
double number_of(const Json* v) {
    // The -1 never equals a positive size, so a group lacking keySize, ivSize or tagSize is
    // skipped by load_wycheproof.
    return v != nullptr && v->kind == Json::Kind::Number ? v->number : -1;
}
std::optional<std::uint64_t> u64_of(const Json* v) {
    if (v == nullptr || v->kind != Json::Kind::Number) return std::nullopt;
    std::uint64_t out = 0;
    const char* end = v->text.data() + v->text.size();
    // The whole written text must parse as an unsigned integer: "-1", "3.0" and "1e3" stop early,
    // and 18446744073709551616 overflows, so each gives nullopt.
    const auto [stop, ec] = std::from_chars(v->text.data(), end, out);
    if (ec != std::errc() || stop != end) return std::nullopt;
    return out;
}

// load_wycheproof reads every test of the groups with the given sizes (bits).
// Fails the calling test when the file is unreadable or malformed, including
// when the tests found do not add up to the file's own numberOfTests.
std::vector<AeadVector> load_wycheproof(const char* name, double key_bits, double iv_bits,
                                        double tag_bits) {
    std::vector<AeadVector> out;
    const auto path = vectors_dir() / "wycheproof" / name;
    const auto text = read_text(path);
    if (!text) {
        ADD_FAILURE() << "cannot read " << path;
        return out;
    }
    const auto doc = JsonReader(*text).document();
    // An unparsable document leaves groups null and takes the failure branch below.
    const Json* groups = doc ? doc->find("testGroups") : nullptr;
    if (groups == nullptr || groups->kind != Json::Kind::Array) {
        ADD_FAILURE() << path << " is not a Wycheproof AEAD file";
        return out;
    }
    // Counts the tests of every group, including those skipped for their sizes, so the check
    // against numberOfTests covers the whole file; it is a double so it compares directly with
    // number_of.
    double total = 0;
    for (const Json& g : groups->items) {
        const Json* tests = g.find("tests");
        // A group with no tests, or whose tests value is not an array (items empty), adds nothing.
        if (tests == nullptr) continue;
        total += static_cast<double>(tests->items.size());
        if (number_of(g.find("keySize")) != key_bits || number_of(g.find("ivSize")) != iv_bits ||
            number_of(g.find("tagSize")) != tag_bits) {
            continue;
        }
        for (const Json& t : tests->items) {
            AeadVector v;
            v.id = static_cast<int>(number_of(t.find("tcId")));
            v.comment = text_of(t.find("comment"));
            v.result = text_of(t.find("result"));
            const auto key = unhex(text_of(t.find("key")));
            const auto iv = unhex(text_of(t.find("iv")));
            const auto aad = unhex(text_of(t.find("aad")));
            const auto msg = unhex(text_of(t.find("msg")));
            const auto ct = unhex(text_of(t.find("ct")));
            const auto tag = unhex(text_of(t.find("tag")));
            // A test with bad hex is reported and dropped from the result.
            if (!key || !iv || !aad || !msg || !ct || !tag) {
                ADD_FAILURE() << path << ": tcId " << v.id << " has a bad hex field";
                continue;
            }
            v.key = *key;
            v.nonce = *iv;
            v.aad = *aad;
            v.msg = *msg;
            v.ct = *ct;
            v.tag = *tag;
            out.push_back(std::move(v));
        }
    }
    // doc is set here because groups was found in it; a missing numberOfTests reads as -1 and
    // fails this check.
    EXPECT_EQ(total, number_of(doc->find("numberOfTests"))) << path << " was not read whole";
    return out;
}


// load_nist reads a gzip'ed CAVS GCM response file and returns its records
// with a 256-bit key, 96-bit IV and 128-bit tag. Every record is checked
// against the sizes its section header announces, so a misread fails loudly.
std::vector<NistRecord> load_nist(const char* name) {
    std::vector<NistRecord> all;
    const auto path = vectors_dir() / "nist-cavp" / name;
    const auto text = gunzip(path);
    if (!text) {
        ADD_FAILURE() << "cannot decompress " << path;
        return {};
    }
    // Section sizes persist from header to header and are copied into each record as it starts.
    std::size_t key_bits = 0, iv_bits = 0, pt_bits = 0, aad_bits = 0, tag_bits = 0;
    std::istringstream in(*text);
    std::string raw;
    std::size_t line_no = 0;
    bool bad = false;
    while (std::getline(in, raw)) {
        ++line_no;
        std::string_view line(raw);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        // FAIL marks the record just read as one whose opening must fail; a FAIL before any record
        // makes the file bad.
        if (line == "FAIL") {
            if (all.empty()) bad = true;
            else all.back().fail = true;
            continue;
        }
        const bool header = line.front() == '[';
        if (header) {
            if (line.back() != ']') bad = true;
            // "[Keylen = 256]" becomes "Keylen = 256"; the last character is dropped even when it
            // is not ']', after bad has been set.
            line = line.substr(1, line.size() - 2);
        }
        // "Key = 00ff" splits into field "Key" and value "00ff"; a line ending in a bare " ="
        // gives an empty value, and any other line without " = " is bad.
        const auto eq = line.find(" = ");
        const auto bare_eq = line.find(" =");
        std::string_view field = line.substr(0, eq != std::string_view::npos ? eq : bare_eq);
        std::string_view value = eq != std::string_view::npos ? line.substr(eq + 3)
                                                              : std::string_view();
        if (eq == std::string_view::npos && bare_eq + 2 != line.size()) {
            bad = true;
            continue;
        }
        if (header) {
            std::size_t n = 0;
            // A header value must be entirely decimal digits.
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            if (ec != std::errc() || end != value.data() + value.size()) bad = true;
            if (field == "Keylen") key_bits = n;
            else if (field == "IVlen") iv_bits = n;
            else if (field == "PTlen") pt_bits = n;
            else if (field == "AADlen") aad_bits = n;
            else if (field == "Taglen") tag_bits = n;
            else bad = true;
            continue;
        }
        // Count starts a new record stamped with the current section sizes and its line; its own
        // number is not parsed.
        if (field == "Count") {
            NistRecord r;
            r.line = line_no;
            r.key_bits = key_bits;
            r.iv_bits = iv_bits;
            r.pt_bits = pt_bits;
            r.aad_bits = aad_bits;
            r.tag_bits = tag_bits;
            all.push_back(std::move(r));
            continue;
        }
        const auto bytes = unhex(value);
        // Any other field must be valid hex and must follow a Count line.
        if (all.empty() || !bytes) {
            bad = true;
            continue;
        }
        NistRecord& r = all.back();
        if (field == "Key") r.key = *bytes;
        else if (field == "IV") r.iv = *bytes;
        else if (field == "PT") r.pt = *bytes;
        else if (field == "AAD") r.aad = *bytes;
        else if (field == "CT") r.ct = *bytes;
        else if (field == "Tag") r.tag = *bytes;
        else bad = true;
    }
    // One expectation for the whole file rather than one per bad line.
    EXPECT_FALSE(bad) << path << " has a line this reader does not understand";

    std::vector<NistRecord> out;
    for (auto& r : all) {
        // Each length in bytes times 8 must equal its header, for example a 32-byte key under
        // Keylen 256; ct is measured against PTlen, and pt must match ct except in a FAIL record.
        const bool sizes_match = r.key.size() * 8 == r.key_bits && r.iv.size() * 8 == r.iv_bits &&
                                 r.tag.size() * 8 == r.tag_bits &&
                                 r.aad.size() * 8 == r.aad_bits && r.ct.size() * 8 == r.pt_bits &&
                                 (r.fail || r.pt.size() == r.ct.size());
        EXPECT_TRUE(sizes_match) << path << ": record at line " << r.line
                                 << " disagrees with its section header";
        // Only these sizes are returned, but records of every size were checked above.
        if (r.key_bits == 256 && r.iv_bits == 96 && r.tag_bits == 128) out.push_back(std::move(r));
    }
    return out;
}

// The returned Json holds its own std::string copies, so text need not outlive this call.
std::optional<Json> parse_json(std::string_view text) { return JsonReader(text).document(); }

}  // namespace tarnwell::test_vectors
