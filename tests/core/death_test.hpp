// What a death test expects on standard error when the process must say one
// line and nothing else before it aborts.
#pragma once

// Under qemu-user (the arm64 build in CI runs there) the emulator reports the
// abort itself, on the same stream, after the process's own line.
#define TARNWELL_EMULATOR_ABORT_REPORT "(qemu: uncaught target signal 6 \\(Aborted\\) - core dumped\n)?"

// The regular expression for standard error holding exactly LINE (itself a
// regular expression) and its newline.
#define TARNWELL_ONLY_LINE(line) "^" line "\n" TARNWELL_EMULATOR_ABORT_REPORT "$"
