# The lists that the build, CI and the Debian roots share, each written
# once. The Makefile includes this file; the shell scripts read it through
# tools/matrix.sh. Keep it plain so that both read the same words: one
# `NAME = value` (or `?=`) a line, a long value going on over lines that end
# in a backslash, comments on lines of their own, no reference to another
# variable, no conditional. make lint-lists checks that make and the shell
# agree, and that the README's apt-get lines name APT_PYTHON, APT_BUILD and
# APT_BUILD_amd64.

# ---- interpreters --------------------------------------------------------------

# The host's wheels (make dist) and their stages wheel-311, wheel-312, ...:
# a version that is the host's python3 (3.11 on Debian 12) is built with it,
# the others with pyenv's.
HOST_PYTHONS = 3.11 3.12 3.13

# The interpreters of each sid root, by Debian's command names: make dist
# builds a wheel for each, and make chroot-ARCH tests each. A name ending in
# d is a debug build, which gets no wheel and builds its own module. The
# arm64 modules are cross-built and each is packed with the rest of the
# x86-64 wheel of its interpreter, so every arm64 interpreter must also be
# in HOST_PYTHONS or SID_PYTHONS_amd64.
SID_PYTHONS_amd64 = python3.15 python3.15d python3.14
SID_PYTHONS_i386 = python3.15
SID_PYTHONS_arm64 = python3.13 python3.14 python3.15

# The arm64 interpreters sid builds no compiled Python packages for (PyNaCl's
# cffi backend does not import under 3.13): their test oracles come from
# PyPI as aarch64 wheels, fetched natively.
SID_PYPI_ORACLES_arm64 = python3.13

# The compiled module's own tests. The other suites (the companion's, the
# docs', the source lint) are pure Python: they read the same bytes on every
# architecture, so they run once per interpreter version, natively (make
# test for the host's python3, the other host wheels, the amd64 root's
# wheels). Every other run of an installed module runs these: under
# emulation, the i386 root, the debug interpreter, the sdist, the host
# python3's wheel.
MODULE_TESTS ?= tests/module

# The smoke of an emulated interpreter other than the newest (make
# chroot-arm64): the known-answer token vectors on both backends, beside the
# round trips of tools/ci/smoke-installed.py and the import hooks' check.
# Its version-specific paths run in full on x86-64 (wheel-313, the amd64
# root's 3.14), and what depends on the architecture alone runs in full
# under the newest interpreter.
SMOKE_TESTS ?= tests/module/arch/test_token_vectors.py

# ---- Debian packages -----------------------------------------------------------

# What pip needs to build the module from a checkout or the sdist against
# the system's libraries: Debian's python3 with its venv and headers, the
# build tools, the libraries' -dev packages, and on amd64 Intel's IPsec-MB
# (Debian builds it for amd64 only; the core requires it there). The
# README's apt-get lines name the same packages.
APT_PYTHON = python3-venv python3-dev
APT_BUILD = cmake g++ pkg-config libsodium-dev libbearssl-dev
APT_BUILD_amd64 = libipsec-mb-dev

# make test beside those: make, GoogleTest, Google Benchmark, valgrind (the
# constant-time check), and the servers the single-use ledger's tests start
# (redis-sentinel for a failover under Sentinel; postgresql for throwaway
# clusters, whose tests make py-test requires).
APT_TEST = make libgtest-dev libbenchmark-dev valgrind redis-server redis-sentinel postgresql

# make web-test: Chromium, its driver and wrk.
APT_WEB = chromium chromium-driver wrk

# make go-reader: Debian's Go and its source tree of golang.org/x/crypto.
APT_GO = golang-go golang-golang-x-crypto-dev

# make tsan and make fuzz: clang and its sanitizers' runtimes.
APT_CLANG = clang-16 libclang-rt-16-dev

# make nehalem: qemu-user's x86-64 emulator.
APT_NEHALEM = qemu-user

# The sid amd64 and i386 roots, which build and test the module natively:
# these, APT_BUILD (and APT_BUILD_ARCH), each interpreter's -dev and -venv
# packages (-dbg for a debug build), and Debian's copy of each package of
# requirements/test-module.txt.
SID_ROOT_PACKAGES = make libgtest-dev python3-pip python3-scikit-build-core python3-mypy \
  python3-flask python3-flask-login python3-django python3-django-stubs python3-starlette python3-httpx \
  python3-redis python3-trio python3-prometheus-client redis-server redis-sentinel

# The arm64 root runs under qemu-user only what the compiled module's tests
# use, and builds nothing (the cross root does): beside its interpreters and
# Debian's copies of requirements/test-module.txt, Debian's pip (which
# installs a wheel into a venv made without one: ensurepip's copy would be
# installed under emulation each time), libsodium's runtime (the core tests
# link it, and so does Debian's PyNaCl), binutils for nm and readelf, cmake
# for ctest, and, since nothing is Essential in a root that is only
# unpacked, the programs the scripts run (the core tests read gzip'd
# vectors; tools/ci/wheel-test.sh asks dpkg which packages to hide and hides
# them in a private mount namespace).
SID_ARM64_ROOT_PACKAGES = python3-pip libsodium26 binutils cmake \
  bash dash coreutils diffutils findutils grep gzip sed mawk dpkg libc-bin util-linux mount

# The cross root (amd64 sid) builds what the arm64 root runs, with sid's
# aarch64 compiler: these, and libpython3.X-dev:arm64 for each arm64
# interpreter (its headers and aarch64-linux-gnu-python3.X-config).
SID_CROSS_ROOT_PACKAGES = g++-aarch64-linux-gnu cmake make pkg-config \
  libsodium-dev:arm64 libbearssl-dev:arm64 libgtest-dev:arm64

# The bookworm root of make fresh-root holds nothing but the interpreter: no
# compiler, no -dev package, no test package (those come as wheels into a
# venv), apart from the servers the single-use ledger's tests start.
BOOKWORM_ROOT_PACKAGES = python3 python3-venv redis-server redis-sentinel
