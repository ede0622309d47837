# Entry points: `make test` and `make demo` do all the set-up on a fresh
# Debian machine (installing missing Debian packages when run as root).
#
#   make test        core build + ctest, then the module in a venv + pytest
#   make demo        the module in a venv, then examples/quickstart.py
#   make core-test   core build + ctest only
#   make py-test     the module in a venv + pytest only
#   make typecheck   stubtest of ravezavod and ravezavod_kit, mypy --strict
#                    on the companion and the examples' typed code
#   make check       the lints: ruff (lint and format check) on every Python
#                    file, shellcheck on every shell script, the C++ source
#                    rules (tests/python/test_source_lint.py), then typecheck
#   make dist        the sdist and one self-contained wheel per interpreter
#                    reachable here, tagged manylinux, into dist/
#                    (tools/dist/build-dists.sh; the sid chroots are made if missing)
#   make bench       release build of the core benchmarks in $(BENCH_BUILD);
#                    ravezavod_floor (whole tokens against the sum of their
#                    parts) pinned to CPU $(BENCH_CPU), then the module's
#                    bench/bench_python.py against Fernet and the pipelines,
#                    both also as JSON in $(BENCH_BUILD)
#   make speed-picture  make bench, then docs/img/speed.png redrawn from it
#   make web-test    the example session apps of examples/sessions under their
#                    real servers, driven by headless Chromium (tests/web),
#                    and the docs site opened from disk in it (search, no
#                    request to the network); then a short
#                    bench/bench_sessions.py --check (wrk)
#   make bench-sessions  the full bench/bench_sessions.py: Flask's own cookie
#                    session against ours under gunicorn and wrk
#   make docs        the documentation site from docs/ (MkDocs, strict: a
#                    warning or a broken link fails, and so does a page that
#                    loads anything from the network) into $(BUILD)/docs,
#                    to open from disk, search included
#   make go-reader   the Go reader of examples/go (written from
#                    docs/format.md alone) into $(BUILD)/ravezavod-read,
#                    offline against Debian's golang.org/x/crypto
#   make go-reader-test  go vet, then the reader over every interop vector of
#                    tests/vectors/tokens.json (tools/ci/check-go-reader.py)
#   make constraints requirements/constraints.txt frozen afresh
#
# CI's other stages, each runnable alone (.ci/run lists them in order; those
# marked * test dist/, so make dist first):
#   make wheel-311 / wheel-312 / wheel-313 *   a host wheel as installed
#   make fresh-root *  the cp311 wheel in a root with only the interpreter
#   make readme-root   the README's first section followed in a fresh
#                    Debian 12 root: its apt-get lines, pip install of the
#                    checkout with extras, the Flask example with a ledger
#   make sdist-test *  the sdist built from source, then the suite
#   make cpp-package   the installed C++ package used by examples/cpp
#   make missing-libs  each system library hidden: the apt-get line
#   make asan          core tests under ASan and UBSan (cmake --workflow)
#   make tsan          the core and the module's shared state under TSan
#   make nehalem       core tests on a CPU without AES-NI (qemu)
#   make fuzz          both libFuzzer targets, FUZZ_SECONDS each
#   make chroot-amd64 / chroot-i386 / chroot-arm64 *  the Debian sid chroots
#
# Variables: WERROR=ON turns warnings into errors (CI sets it), PYTHON picks
# the interpreter the venv is made from, BUILD the build folder. The CMake
# configurations themselves are the presets of CMakePresets.json.

BUILD      ?= build
JOBS       ?= 2
CMAKE      ?= cmake
CTEST      ?= ctest
WERROR     ?= OFF
CMAKE_ARGS ?=
PYTHON     ?= python3
VENV       ?= $(BUILD)/venv
VENV_PY    := $(VENV)/bin/python

# The Python package sets are declared once, in requirements/ (test.txt,
# build.txt, web.txt, docs.txt, dist.txt), every install held to the pins of
# requirements/constraints.txt. A venv's stamp file records a checksum of the
# sets it was made from and of the pins: an edit installs again.
REQ := requirements
PIP_INSTALL = $(VENV_PY) -m pip install -q --disable-pip-version-check -c $(REQ)/constraints.txt
req_stamp = $(shell cat $(1) $(REQ)/constraints.txt 2>/dev/null | cksum)
# The suite's packages, and the build backend for --no-build-isolation.
TEST_REQS := $(REQ)/test.txt $(REQ)/build.txt

APT_PACKAGES := cmake g++ make pkg-config libsodium-dev libbearssl-dev libgtest-dev libbenchmark-dev valgrind
# The single-use ledger's tests start Debian's redis-server themselves, and
# redis-sentinel for a failover under Sentinel.
APT_PACKAGES += redis-server redis-sentinel
# Intel's IPsec-MB serves the AEAD engines on x86-64, where the build requires
# it; Debian builds it for amd64 only.
ifeq ($(shell dpkg --print-architecture 2>/dev/null),amd64)
  APT_PACKAGES += libipsec-mb-dev
endif
# Debian's own python3 needs its venv and header packages; an interpreter
# from elsewhere (pyenv, a source build) brings both. A fresh machine may
# have no python3 at all: then Debian's is installed along with them.
PYTHON_PATH := $(realpath $(shell command -v $(PYTHON) 2>/dev/null))
ifeq ($(PYTHON_PATH)$(PYTHON),python3)
  APT_PACKAGES += python3 python3-venv python3-dev
else ifneq ($(filter /usr/bin/%,$(PYTHON_PATH)),)
  APT_PACKAGES += python3-venv python3-dev
endif

.PHONY: all deps build core-test venv py-install py-test typecheck check lint-python lint-shell lint-source \
  test demo dist asan bench fresh-root readme-root sdist-test cpp-package missing-libs tsan nehalem fuzz \
  wheel-311 wheel-312 wheel-313 chroot-amd64 chroot-i386 chroot-arm64 \
  web-deps web-test bench-sessions docs speed-picture go-reader go-reader-test constraints clean

all: build

deps:
	@tools/install-deps.sh $(APT_PACKAGES)

# Configured on every run so that a changed WERROR or CMAKE_ARGS takes effect.
build: deps
	$(CMAKE) --preset dev -B $(BUILD) -DRAVEZAVOD_WERROR=$(WERROR) $(CMAKE_ARGS)
	$(CMAKE) --build $(BUILD) -j$(JOBS)

# The dev preset's build; ctest is run here rather than through a test
# preset, since CMake 3.25's ctest takes the preset's folder over --test-dir
# (BUILD).
core-test: build
	$(CTEST) --test-dir $(BUILD) --output-on-failure --no-tests=error -j$(JOBS)

# A venv made from other sets or pins is brought up to date.
ifneq ($(shell cat $(VENV)/.packages 2>/dev/null),$(call req_stamp,$(TEST_REQS)))
.PHONY: $(VENV)/.packages
endif
$(VENV)/.packages: | deps
	@command -v $(PYTHON) >/dev/null || { echo "no interpreter named $(PYTHON) (set PYTHON=...)" >&2; exit 1; }
	@echo "== making the venv $(VENV) and installing the test packages into it ($(TEST_REQS)): a minute or so the first time"
	$(PYTHON) -m venv $(VENV)
	$(PIP_INSTALL) $(addprefix -r ,$(TEST_REQS))
	@echo "$(call req_stamp,$(TEST_REQS))" > $@

venv: $(VENV)/.packages

# The build backend comes from the venv (--no-build-isolation), which keeps
# repeated runs quick; a plain `pip install .` builds the same way.
py-install: venv
	@echo "== building the module (C++, $(JOBS) jobs) and installing it into $(VENV): about a minute from scratch, seconds after"
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(VENV_PY) -m pip install -q --disable-pip-version-check \
	  --no-build-isolation --config-settings=build-dir=$(BUILD)/py-{wheel_tag} \
	  --config-settings=cmake.define.RAVEZAVOD_WERROR=$(WERROR) .

# RAVEZAVOD_REQUIRE_REDIS: redis-server and redis-py were installed just
# above, so a test that misses them fails instead of skipping. -rs lists
# each skipped test with its reason.
py-test: py-install
	@echo "== the Python tests (pytest over $(JOBS) workers)"
	RAVEZAVOD_REQUIRE_REDIS=1 $(VENV_PY) -m pytest -p no:cacheprovider -n $(JOBS) -rs tests/python

# stubtest runs from the build folder, where no source tree shadows the
# installed packages.
typecheck: py-install
	cd $(BUILD) && $(abspath $(VENV_PY)) -m mypy.stubtest ravezavod ravezavod_kit
	$(VENV_PY) -m mypy --strict --cache-dir $(BUILD)/mypy-cache python/ravezavod_kit examples/web.py examples/sessions

test: core-test py-test typecheck

# The lints, cheapest first; make -k check reports every one that fails.
# ruff (requirements/lint.txt) reads its rules from pyproject.toml and skips
# what .gitignore names (the build folders). A shell script is a file whose
# first line is a sh or bash #! line, or a shellcheck shell directive (the
# sourced tools/ci/steps.sh); shellcheck comes from Debian.
check: lint-python lint-shell lint-source typecheck

lint-python: $(VENV)/.lint-packages
	$(VENV)/bin/ruff check .
	$(VENV)/bin/ruff format --check --diff .

lint-shell:
	@tools/install-deps.sh shellcheck
	shellcheck -x $$(find . -type d \( -path ./.git -o -path './build*' -o -path ./dist \) -prune -o -type f -printf '%P\n' | \
	  while read -r f; do case $$(head -c 64 "$$f" | tr -d '\0' | head -n 1) in \
	    '#!/bin/sh'*|'#!/bin/bash'*|'#!/usr/bin/env sh'*|'#!/usr/bin/env bash'*|'# shellcheck shell='*) echo "$$f" ;; \
	  esac; done | LC_ALL=C sort)

lint-source: py-install
	$(VENV_PY) -m pytest -p no:cacheprovider -q tests/python/test_source_lint.py

demo: py-install
	@echo "== examples/quickstart.py"
	$(VENV_PY) examples/quickstart.py

# ---- CI's stages, each one command (.ci/run lists them in order) -----------
# Each builds or installs what it needs itself; those that test what ships
# need `make dist` first.

# What the wheels of the host's interpreters do when installed (cp311 is
# python3's, cp312 and cp313 pyenv's): tools/ci/wheel-test.sh in a fresh venv.
HOST_WHEELS := 311 312 313
$(addprefix wheel-,$(HOST_WHEELS)): wheel-%: deps
	tools/ci/host-wheel-test.sh $*

# The cp311 wheel in a Debian 12 root holding only python3 and python3-venv.
fresh-root:
	@whl=$$(find dist -maxdepth 1 -name 'ravezavod-*-cp311-cp311-manylinux*_x86_64.whl' | sort | tail -n 1); \
	  [ -n "$$whl" ] || { echo "no cp311 wheel in dist/ (make dist first)" >&2; exit 1; }; \
	  tools/ci/fresh-root-test.sh "$$whl"

# The README's first section in a fresh Debian 12 root (made afresh and
# removed after; needs the network: Debian's archive and PyPI).
readme-root:
	tools/ci/readme-root-test.sh

# The sdist built from source against the system's libraries, then the suite.
sdist-test: deps
	JOBS=$(JOBS) tools/ci/sdist-test.sh

# The core installed into a fresh prefix; examples/cpp built against it.
cpp-package:
	@tools/install-deps.sh cmake g++ pkg-config libsodium-dev libbearssl-dev
	tools/ci/check-cpp-package.sh

# Each system library hidden in turn: configuration stops with its apt line.
missing-libs:
	@tools/install-deps.sh cmake g++ libsodium-dev libbearssl-dev libgtest-dev valgrind python3-dev
	tools/ci/check-missing-libs.sh

# ThreadSanitizer: 8 threads x 10^5 mixed calls on one key per engine and
# per backend, the first seal of a process made by 8 threads at once (20
# fresh processes), and the module's once-only guard and hold count, all
# built by the tsan preset.
tsan:
	@tools/install-deps.sh cmake g++ libsodium-dev libbearssl-dev $(filter libipsec-mb-dev,$(APT_PACKAGES)) libgtest-dev
	JOBS=$(JOBS) tools/ci/tsan-core.sh

# The core tests on a CPU without AES-NI and PCLMULQDQ (qemu's Nehalem).
nehalem: build
	@tools/install-deps.sh qemu-user
	tools/ci/nehalem-test.sh $(BUILD)

# Both libFuzzer targets from the committed corpus, FUZZ_SECONDS each.
FUZZ_SECONDS ?= 60
fuzz:
	tools/ci/run-fuzz.sh $(FUZZ_SECONDS)

# The Debian sid chroots (tools/chroots/chroot-test.sh): core tests, the wheels of
# dist/ as installed, and on amd64 a module built for CPython 3.15 debug;
# arm64 runs under qemu-user, where only what depends on the architecture
# runs.
CHROOT_ARGS_amd64 := --core --wheels python3.15 python3.15d python3.14
CHROOT_ARGS_i386  := --core --wheels python3.15
CHROOT_ARGS_arm64 := --core --wheels python3.13 python3.14 python3.15
chroot-amd64 chroot-i386 chroot-arm64: chroot-%:
	JOBS=$(JOBS) tools/chroots/chroot-test.sh $* $(CHROOT_ARGS_$*)

# The core tests under AddressSanitizer and UBSan: the asan workflow of
# CMakePresets.json (configure, build, test) into build-asan.
asan: deps
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(CMAKE) --workflow --preset asan

# The wheels link the engine libraries' static archives, which Debian's -dev
# packages carry.
dist: deps
	JOBS=$(JOBS) tools/dist/build-dists.sh $(if $(filter ON,$(WERROR)),--werror)

BENCH_BUILD ?= build-bench
BENCH_CPU   ?= 1
bench: py-install
	$(CMAKE) --preset bench -B $(BENCH_BUILD) -DRAVEZAVOD_WERROR=$(WERROR) $(CMAKE_ARGS)
	$(CMAKE) --build $(BENCH_BUILD) -j$(JOBS) --target ravezavod_floor ravezavod_bench
	taskset -c $(BENCH_CPU) $(BENCH_BUILD)/bench/ravezavod_floor --json $(BENCH_BUILD)/ravezavod_floor.json
	taskset -c $(BENCH_CPU) $(VENV_PY) bench/bench_python.py --json $(BENCH_BUILD)/bench_python.json

# The speed picture of the README and the docs, redrawn from a full `make
# bench` run (commit it only from a run on a quiet machine).
speed-picture: bench $(VENV)/.docs-packages
	$(VENV_PY) bench/tools/plot-bench.py $(BENCH_BUILD)/bench_python.json -o docs/img/speed.png

# The real-run harness of the session integrations: the servers and selenium
# (requirements/web.txt) go into the same venv as the frameworks, recorded in
# a stamp file of their own; Chromium, its driver and wrk come from Debian.
WEB_APT_PACKAGES := chromium chromium-driver wrk

# venv_extra STAMP,FILE: the rule that pip-installs the set FILE into the
# venv, recorded in $(VENV)/.STAMP; an edited set or pin installs again.
define venv_extra
ifneq ($$(shell cat $$(VENV)/.$(1) 2>/dev/null),$$(call req_stamp,$(2)))
.PHONY: $$(VENV)/.$(1)
endif
$$(VENV)/.$(1): $$(VENV)/.packages
	@echo "== installing $(2) into $$(VENV)"
	$$(PIP_INSTALL) -r $(2)
	@echo "$$(call req_stamp,$(2))" > $$@
endef

$(eval $(call venv_extra,web-packages,$(REQ)/web.txt))
# ruff, for make check.
$(eval $(call venv_extra,lint-packages,$(REQ)/lint.txt))

web-deps: $(VENV)/.web-packages
	@tools/install-deps.sh $(WEB_APT_PACKAGES)

# RAVEZAVOD_WEB_STRICT=1: a missing browser, framework or app fails the tests instead of
# skipping them (everything was installed just above). The docs packages are
# for tests/web/test_docs_offline.py, which builds the site and opens it.
web-test: py-install web-deps $(VENV)/.docs-packages
	RAVEZAVOD_WEB_STRICT=1 $(VENV_PY) -m pytest -p no:cacheprovider -rs tests/web
	$(VENV_PY) bench/bench_sessions.py --duration 5 --rounds 1 --check

bench-sessions: py-install web-deps
	$(VENV_PY) bench/bench_sessions.py

# The documentation site: MkDocs with the Material theme, in the test venv
# (the API page is generated from the installed module by
# tools/docs/api-reference.py), recorded in a stamp file of its own. matplotlib
# is for bench/tools/plot-bench.py, which draws docs/img/speed.png from the JSON
# that make bench writes. tools/docs/offline-site.py, a hook of mkdocs.yml, fails
# the build when a page loads a script, a stylesheet, a font or an image from
# the network: the site is made to be opened from disk.
$(eval $(call venv_extra,docs-packages,$(REQ)/docs.txt))

docs: py-install $(VENV)/.docs-packages
	@echo "== building the site (mkdocs, strict) into $(BUILD)/docs"
	NO_MKDOCS_2_WARNING=1 $(VENV_PY) -m mkdocs build --strict --clean --config-file mkdocs.yml --site-dir $(abspath $(BUILD))/docs
	@echo "open $(BUILD)/docs/index.html"

# The Go reader builds in GOPATH mode from Debian's source tree of
# golang.org/x/crypto, with no module download; the checker needs only the
# standard library of $(PYTHON).
GO_APT_PACKAGES := golang-go golang-golang-x-crypto-dev
GO_ENV := GO111MODULE=off GOPATH=/usr/share/gocode GOCACHE=$(abspath $(BUILD))/gocache

go-reader:
	@tools/install-deps.sh $(GO_APT_PACKAGES)
	$(GO_ENV) go build -o $(BUILD)/ravezavod-read ./examples/go

go-reader-test: go-reader
	$(GO_ENV) go vet ./examples/go
	$(PYTHON) tools/ci/check-go-reader.py $(BUILD)/ravezavod-read

# requirements/constraints.txt written afresh: every set installed unpinned
# into a scratch venv of $(PYTHON), then frozen (the oldest interpreter the
# pins must serve).
constraints:
	rm -rf $(BUILD)/constraints-venv
	$(PYTHON) -m venv $(BUILD)/constraints-venv
	$(BUILD)/constraints-venv/bin/pip install -q --disable-pip-version-check \
	  $(addprefix -r ,$(TEST_REQS) $(REQ)/web.txt $(REQ)/docs.txt $(REQ)/lint.txt)
	{ sed -n '/^#/p' $(REQ)/constraints.txt; $(BUILD)/constraints-venv/bin/pip freeze --disable-pip-version-check; } \
	  > $(REQ)/constraints.txt.new
	mv $(REQ)/constraints.txt.new $(REQ)/constraints.txt

clean:
	rm -rf $(BUILD)
