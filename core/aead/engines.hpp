// The AEAD engines and the one place that decides which of them serves each
// backend in this process.
//
// A backend names the construction (AES-256-GCM or XChaCha20-Poly1305); an
// engine is one implementation of it. The engines of a backend produce
// byte-identical output and differ only in speed and in the CPUs they run
// on. Each engine is one row of the engine table in engines.cpp, which lists
// the engines this build carries in order of preference, with the CPUs each
// runs on. Each backend gets the first engine of its rows that this CPU can
// run, decided once per process. Sealing and opening go through a
// CipherState (cipher_state.hpp) and never name an engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include <ravezavod/backend.hpp>
#include <ravezavod/detail/cipher_state.hpp>

namespace tarnwell {

namespace detail {
struct EngineOps;
}

// Engine is a row of the engine table: the engine's name (e.g.
// "aes256gcm-bearssl-ct"), the backend it implements, and its ops (its key
// state, whether this CPU can run it, sealing and opening; engine_ops.hpp).
// Rows compare by value, and no two rows share a name.
struct Engine {
    std::string_view name;
    Backend backend;
    const detail::EngineOps* ops;

    friend bool operator==(const Engine&, const Engine&) = default;
};

namespace engines {

// built is the engine table: the engines this build carries, AES-256-GCM
// first, each backend's in preference order. Whether each can run here is
// available's answer.
std::span<const Engine> built() noexcept;

// find returns the row named |name|, or nullptr when this build does not
// carry that engine.
const Engine* find(std::string_view name) noexcept;

// available reports whether |engine| is a row of this build that can run on
// this CPU. The answer is worked out once per engine and process.
bool available(const Engine& engine) noexcept;

// chosen returns the engine that serves |backend| in this process.
const Engine& chosen(Backend backend) noexcept;

}  // namespace engines

}  // namespace tarnwell
