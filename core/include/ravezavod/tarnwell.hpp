// The tarnwell token core: the Tarnwell object and everything a caller needs.
// Implemented by the token layer (core/token/).
//
// Installed as <ravezavod/tarnwell.hpp> (CMake target ravezavod::core,
// pkg-config package ravezavod; C++23). The contract a caller may rely on is
// what the headers of include/ravezavod/ itself say: this one, errors.hpp,
// sink.hpp, memory.hpp, utf8.hpp, keys.hpp and backend.hpp. The headers of
// include/ravezavod/detail/ are installed because these include them (a
// Tarnwell holds a CipherState), and may change in any release; aead.hpp,
// cipher_state.hpp and fatal.hpp beside this header only forward to them,
// for one release.
//
// Names. The library, its include folder, its CMake package and targets and
// its pkg-config package are ravezavod; the C++ namespace stays tarnwell, the
// name of the token scheme, so that C++ callers keep writing tarnwell::Tarnwell
// and nothing of theirs breaks.
//
// Each operation exists once, writing its result into memory the caller
// lends through a sink (sink.hpp): the token text, or the plaintext. The
// forms that return a Text or a Bytes are the same operation with a sink of
// the core's own.
//
// Errors. Nothing here throws and every function is noexcept. Each operation
// returns its result or exactly one TarnwellError kind (errors.hpp), never a
// partial result next to an error; error_message(kind) gives the fixed
// message. The kinds each function returns, in the order its checks run, are
// listed at the function; the first failing check decides. Two conditions are
// not values but end the process with a message on standard error: exhausted
// memory ("memory allocation of N bytes failed") and a libsodium that fails to
// initialise.
//
// Thread safety. A Tarnwell never changes after create: any number of threads
// may call its const members on one object at the same time, without a lock.
// Moving, assigning or destroying an object needs the caller to ensure no
// other thread is using it. A moved-from Tarnwell may only be destroyed or
// assigned to. The process-wide set-up on first use (libsodium's
// initialisation, the choice of AES engine, the choice of randomness source)
// is itself thread-safe. The one caveat is the C library's: create with
// |key_env| calls getenv, which must not run while another thread changes the
// environment (setenv, putenv, unsetenv).
//
// Ownership. Inputs (spans, string views) are borrowed for the call only:
// the library keeps no pointer into them once it returns, never writes to
// them, and they must stay unchanged while the call runs. A returned Text
// (token) or Bytes (plaintext) belongs to the caller, who may keep, move or
// free it; the library keeps no reference to it. Plaintext is secret: pass a
// Bytes to discard() (memory.hpp) to wipe it before it is released. A refusal
// hands out no plaintext, and any copy made on the way has been wiped.
// A Tarnwell owns its derived key material and wipes it when destroyed; the
// caller's own key value and environment text stay the caller's to wipe.
//
// Time. The core reads no clock: decrypt_for_at is given "now" in whole Unix
// seconds. (The Python module passes the real-time clock, and 2^64 - 1 when
// it reads before 1970.)
//
// Resources. Minting draws its nonce from the kernel's generator, which
// blocks only until the kernel's pool is first initialised after boot: through
// glibc's getrandom from glibc 2.41, through the vDSO's getrandom on an older
// glibc where the kernel has it (then each thread that mints holds a state of
// a couple of hundred bytes, taken from a pool of page-sized mappings the
// process keeps, and gives it back cleared when it ends; one more page,
// marked wipe-on-fork, tells a new process from a child that shares this
// one's memory, and a pthread key and an at-fork handler are registered when
// the library loads; a vfork or CLONE_VM child must not mint: if it does, it
// never takes a state from the pool, and it and the thread whose storage it
// shares never draw from one state at once, ours or glibc's: whichever finds
// the thread's state in use takes the getrandom system call), and through the
// getrandom system call elsewhere; where getrandom is missing, one descriptor
// to /dev/urandom stays open for the rest of the process. RAVEZAVOD_NONCE_SOURCE=syscall forces the
// system call. Nothing else opens files or starts threads. Minting builds the
// sealed payload on the stack (up to MAX_PLAINTEXT_LEN + 16 bytes, about
// 16 KiB beside the engines' own frames); opening uses the memory its sink
// lends.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include <ravezavod/detail/cipher_state.hpp>
#include <ravezavod/errors.hpp>
#include <ravezavod/keys.hpp>
#include <ravezavod/memory.hpp>
#include <ravezavod/sink.hpp>

namespace tarnwell {

class Tarnwell {
public:
    // create builds a Tarnwell for |backend| from exactly one key source: the
    // key itself (any value from 0 to 2^128 - 1; make_u128 builds one
    // portably), or the name of an environment variable whose value is the
    // key in strict decimal (parse_decimal_key in keys.hpp). The variable is
    // read once, here. Checks, in order:
    //   ConflictingKey  both |key| and |key_env| given (environment unread)
    //   InvalidKeyEnv   only |key_env| given and read_key_env refuses it: a NUL
    //                   or "=" in the name, the variable unset, its value not
    //                   strict decimal or above 2^128 - 1
    //   MissingKey      neither given
    // The same key under the two backends gives unrelated cipher keys.
    [[nodiscard]] static std::expected<Tarnwell, TarnwellError> create(Backend backend, std::optional<u128> key,
                                                         std::optional<std::string_view> key_env) noexcept;

    Tarnwell(Tarnwell&&) noexcept = default;
    Tarnwell& operator=(Tarnwell&&) noexcept = default;
    Tarnwell(const Tarnwell&) = delete;
    Tarnwell& operator=(const Tarnwell&) = delete;
    ~Tarnwell() = default;

    // encrypt mints a token for |plaintext|, bound to |purpose| (absent:
    // DEFAULT_PURPOSE, "session") and to |expires_at| (whole Unix seconds;
    // absent: never expires; a time already past is sealed like any other),
    // and writes its text through |out|: asked once, for the exact length,
    // which is also the result. The text is ASCII: three padded base64url
    // segments joined by ".".
    // |plaintext| must be well-formed UTF-8, and encrypt does NOT check it:
    // validate text from outside with utf8::is_valid first, since a token
    // minted from other bytes is refused as InvalidUtf8 when opened. Lengths
    // count bytes. Checks, in order:
    //   PlaintextTooLong       plaintext over MAX_PLAINTEXT_LEN (16384) bytes
    //   ZeroExpiry             expires_at given as 0
    //   EmptyPurpose           purpose given as ""
    //   PurposeTooLong         purpose over MAX_PURPOSE_LEN (255) bytes
    //   RandomnessUnavailable  the kernel gave no nonce
    // The sink is asked only once every check has passed; a sink that cannot
    // lend gives Refusal::sink_failed().
    [[nodiscard]] std::expected<std::size_t, Refusal> encrypt(std::span<const std::uint8_t> plaintext,
                                                              std::optional<std::uint64_t> expires_at,
                                                              std::optional<std::string_view> purpose,
                                                              TextSink out) const noexcept;

    // encrypt with no sink returns the token in a new Text.
    [[nodiscard]] std::expected<Text, TarnwellError> encrypt(std::span<const std::uint8_t> plaintext,
                                                             std::optional<std::uint64_t> expires_at,
                                                             std::optional<std::string_view> purpose) const noexcept;

    // decrypt_for_at opens |token| for |purpose| at time |now| (whole Unix
    // seconds) and writes the plaintext through |out|. The token must have
    // been minted by this backend under the same key and for exactly this
    // purpose (compared byte for byte; a token minted with no purpose wants
    // DEFAULT_PURPOSE), and is valid while now < expires_at. Checks, in order:
    //   InvalidToken   token over MAX_TOKEN_LEN (32768) bytes, or fewer than
    //                  three "."-separated segments
    //   InvalidBase64  a segment that is not strict padded base64url
    //   InvalidToken   a nonce that is not this backend's length (a token of
    //                  the other backend)
    //   Tampered       authentication failed: another key, any change to the
    //                  token, a payload shorter than the tag
    //   InvalidToken   an authenticated context that does not parse
    //   WrongPurpose   minted for another purpose
    //   Expired        expires_at reached (now >= expires_at)
    //   InvalidUtf8    the authentic plaintext is not well-formed UTF-8
    // Authenticity is checked before purpose and expiry, so those two kinds
    // only ever describe genuine tokens.
    // The sink is asked once, when the nonce and the context have decoded,
    // for the capacity of the sealed payload: at least its decoded length,
    // at most two bytes more (the tag and the padding are only looked at
    // while opening). The payload is decoded and deciphered in that memory.
    // The result is the plaintext length n, and the plaintext is the first n
    // bytes of it. On every refusal after lending, all of the lent memory has
    // been wiped (set to zero) before the call returns, so the caller may
    // release it as it is. A sink that cannot lend gives
    // Refusal::sink_failed().
    [[nodiscard]] std::expected<std::size_t, Refusal> decrypt_for_at(std::string_view token, std::string_view purpose,
                                                                     std::uint64_t now, ByteSink out) const noexcept;

    // decrypt_for_at with no sink returns the plaintext in a new Bytes.
    [[nodiscard]] std::expected<Bytes, TarnwellError> decrypt_for_at(std::string_view token, std::string_view purpose,
                                                                     std::uint64_t now) const noexcept;

    // backend returns the backend the object was created for.
    Backend backend() const noexcept { return cipher_.backend(); }
    // cipher returns the prepared key material, for the core's own sealing
    // and opening layers; it lives as long as the object.
    const CipherState& cipher() const noexcept { return cipher_; }

private:
    explicit Tarnwell(CipherState cipher) noexcept : cipher_(std::move(cipher)) {}

    CipherState cipher_;
};

}  // namespace tarnwell
