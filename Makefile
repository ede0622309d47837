# The project's build, its tests and CI's stages, each one make target.
# `make help` lists them, each with what it does: the `## ` lines above its
# rule, the one place a target is described. .ci/run runs CI's stages in
# order. On a fresh Debian machine a target needs nothing else: as root it
# installs the Debian packages it misses (as another user it prints the
# apt-get line). The lists shared with the scripts (the interpreters, the
# Debian package sets) are in tools/matrix.mk, the CMake configurations are
# the presets of CMakePresets.json, the Python package sets are in
# requirements/.
#
# Variables: WERROR=ON turns warnings into errors (CI sets it), PYTHON picks
# the interpreter the venv is made from, BUILD the build folder, JOBS the
# number of parallel jobs.

BUILD      ?= build
JOBS       ?= 2
CMAKE      ?= cmake
CTEST      ?= ctest
WERROR     ?= OFF
CMAKE_ARGS ?=
PYTHON     ?= python3
VENV       ?= $(BUILD)/venv
VENV_PY    := $(VENV)/bin/python

include tools/matrix.mk

# The Python package sets are declared once, in requirements/, every install
# held to the pins of requirements/constraints.txt. A venv's stamp file
# records a checksum of the sets it was made from and of the pins: an edit
# installs again.
REQ := requirements
PIP_INSTALL = $(VENV_PY) -m pip install -q --disable-pip-version-check -c $(REQ)/constraints.txt
req_stamp = $(shell cat $(1) $(REQ)/constraints.txt 2>/dev/null | cksum)
# The suite's packages (test.txt includes test-module.txt, named here for its
# checksum), and the build backend for --no-build-isolation.
TEST_REQS := $(REQ)/test-module.txt $(REQ)/test.txt $(REQ)/build.txt

# The Debian packages of tools/matrix.mk this machine needs: the build's,
# its architecture's and the tests'.
DEB_ARCH := $(shell dpkg --print-architecture 2>/dev/null)
APT_PACKAGES := $(APT_BUILD) $(APT_BUILD_$(DEB_ARCH)) $(APT_TEST)
# Debian's own python3 needs its venv and header packages; an interpreter
# from elsewhere (pyenv, a source build) brings both. A fresh machine may
# have no python3 at all: then Debian's is installed along with them.
PYTHON_PATH := $(realpath $(shell command -v $(PYTHON) 2>/dev/null))
ifeq ($(PYTHON_PATH)$(PYTHON),python3)
  APT_PACKAGES += python3 $(APT_PYTHON)
else ifneq ($(filter /usr/bin/%,$(PYTHON_PATH)),)
  APT_PACKAGES += $(APT_PYTHON)
endif

# The stages that test the host's wheels, one per interpreter: wheel-311, ...
HOST_WHEEL_TARGETS := $(addprefix wheel-,$(subst .,,$(HOST_PYTHONS)))
CHROOT_TARGETS := chroot-amd64 chroot-i386 chroot-arm64

.PHONY: all help deps build core-test venv py-install py-test typecheck check lint lint-python lint-shell \
  lint-source lint-lists test demo dist asan bench fresh-root readme-root sdist-test cpp-package missing-libs \
  tsan nehalem fuzz $(HOST_WHEEL_TARGETS) $(CHROOT_TARGETS) web-deps web-test bench-sessions docs \
  speed-picture go-reader go-reader-test constraints clean

## The core built with the dev preset into BUILD.
all: build

## Every target with what it does.
help:
	@awk -v wheels='$(HOST_WHEEL_TARGETS)' -v chroots='$(CHROOT_TARGETS)' ' \
	  /^## / { d[n++] = substr($$0, 4); next } \
	  n && /^[^\t#= ]+:/ { t = $$0; sub(/:.*/, "", t); \
	    gsub(/\$$\(HOST_WHEEL_TARGETS\)/, wheels, t); gsub(/\$$\(CHROOT_TARGETS\)/, chroots, t); \
	    if (length(t) > 16) { print "  " t; p = sprintf("%18s", "") } else p = sprintf("  %-16s", t); \
	    for (i = 0; i < n; i++) print (i ? sprintf("%18s", "") : p) d[i] } \
	  { n = 0 }' $(firstword $(MAKEFILE_LIST))

## The Debian packages the build and the tests need
## (tools/matrix.mk), those missing installed (as root).
deps:
	@tools/install-deps.sh $(APT_PACKAGES)

# Configured on every run so that a changed WERROR or CMAKE_ARGS takes effect.
## The core and its tests built with the dev preset into BUILD.
build: deps
	$(CMAKE) --preset dev -B $(BUILD) -DRAVEZAVOD_WERROR=$(WERROR) $(CMAKE_ARGS)
	$(CMAKE) --build $(BUILD) -j$(JOBS)

# The dev preset's build; ctest is run here rather than through a test
# preset, since CMake 3.25's ctest takes the preset's folder over --test-dir
# (BUILD).
## make build, then ctest.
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

## The venv VENV of PYTHON with the test packages
## (requirements/).
venv: $(VENV)/.packages

# What the installed module and companion are made from: an edit to any of
# these installs again, and so does another WERROR or a file added or
# removed (the stamp records both).
MODULE_SOURCES := $(sort $(shell find core python cmake -type f -not -path '*/__pycache__/*' 2>/dev/null) \
  CMakeLists.txt CMakePresets.json pyproject.toml README.md LICENSE $(wildcard licenses/*))
MODULE_STAMP := WERROR=$(WERROR) $(shell printf '%s\n' $(MODULE_SOURCES) | cksum)
ifneq ($(shell cat $(VENV)/.module 2>/dev/null),$(MODULE_STAMP))
.PHONY: $(VENV)/.module
endif
# The build backend comes from the venv (--no-build-isolation), which keeps
# repeated runs quick; a plain `pip install .` builds the same way.
$(VENV)/.module: $(VENV)/.packages $(MODULE_SOURCES)
	@echo "== building the module (C++, $(JOBS) jobs) and installing it into $(VENV): about a minute from scratch, seconds after"
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(VENV_PY) -m pip install -q --disable-pip-version-check \
	  --no-build-isolation --config-settings=build-dir=$(BUILD)/py-{wheel_tag} \
	  --config-settings=cmake.define.RAVEZAVOD_WERROR=$(WERROR) .
	@echo "$(MODULE_STAMP)" > $@

## The module built and installed into the venv with the
## companion; nothing to do when none of their sources changed.
py-install: $(VENV)/.module

# RAVEZAVOD_REQUIRE_REDIS and RAVEZAVOD_REQUIRE_POSTGRES: redis-server and
# postgresql (APT_TEST), redis-py and psycopg were installed just above, so
# a test that misses them fails instead of skipping. pytest runs
# the suites and takes the options of pyproject.toml.
## The Python tests (pytest over JOBS workers) against the
## installed module.
py-test: py-install
	@echo "== the Python tests (pytest over $(JOBS) workers)"
	RAVEZAVOD_REQUIRE_REDIS=1 RAVEZAVOD_REQUIRE_POSTGRES=1 $(VENV_PY) -m pytest -n $(JOBS)

# stubtest runs from the build folder, where no source tree shadows the
# installed packages.
## stubtest of ravezavod and ravezavod_kit as installed, and
## mypy --strict on the companion and the examples' typed code.
typecheck: py-install
	cd $(BUILD) && $(abspath $(VENV_PY)) -m mypy.stubtest --allowlist $(abspath tools/stubtest-allowlist.txt) ravezavod ravezavod_kit
	$(VENV_PY) -m mypy --strict --cache-dir $(BUILD)/mypy-cache python/ravezavod_kit examples/web.py examples/sessions

## The tests: core-test, then py-test (make check runs
## typecheck).
test: core-test py-test

# make -k check reports every lint that fails.
## The lints, then typecheck.
check: lint typecheck

## ruff, shellcheck, the C++ source rules and the shared lists,
## cheapest first.
lint: lint-python lint-shell lint-lists lint-source

# ruff (requirements/lint.txt) reads its rules from pyproject.toml and skips
# what .gitignore names (the build folders).
## ruff's lint and format check on every Python file.
lint-python: $(VENV)/.lint-packages
	$(VENV)/bin/ruff check .
	$(VENV)/bin/ruff format --check --diff .

# A shell script is a file whose first line is a sh or bash #! line, or a
# shellcheck shell directive (the sourced tools/ci/steps.sh); shellcheck
# comes from Debian.
## shellcheck on every shell script.
lint-shell:
	@tools/install-deps.sh shellcheck
	shellcheck -x $$(find . -type d \( -path ./.git -o -path './build*' -o -path ./dist \) -prune -o -type f -printf '%P\n' | \
	  while read -r f; do case $$(head -c 64 "$$f" | tr -d '\0' | head -n 1) in \
	    '#!/bin/sh'*|'#!/bin/bash'*|'#!/usr/bin/env sh'*|'#!/usr/bin/env bash'*|'# shellcheck shell='*) echo "$$f" ;; \
	  esac; done | LC_ALL=C sort)

## tools/matrix.mk read alike by make and the shell, the
## README's apt-get lines the same as its sets, and every
## Python package of requirements/ pinned
## (tools/ci/lint-lists.sh).
lint-lists:
	tools/ci/lint-lists.sh

## The C++ sources' rules and the companion's floors
## (tests/lint), without the module.
lint-source: venv
	$(VENV_PY) -m pytest -q tests/lint

## examples/quickstart.py against the installed module.
demo: py-install
	@echo "== examples/quickstart.py"
	$(VENV_PY) examples/quickstart.py

# ---- CI's stages, each one command (.ci/run lists them in order) -----------
# Each builds or installs what it needs itself; those that test what ships
# need `make dist` first.

## The host wheel of one interpreter of HOST_PYTHONS
## (python3's, the others pyenv's), from dist/, installed into
## a fresh venv with the engine libraries hidden: round trips,
## the ravezavod command, then the whole suite and stubtest;
## python3's wheel runs MODULE_TESTS only, since make test and
## make check run the rest under python3 (tools/ci/wheel.sh).
$(HOST_WHEEL_TARGETS): wheel-%: deps
	tools/ci/wheel.sh $*

## The cp311 wheel of dist/ in a bookworm root holding only
## python3 and python3-venv: installed with --no-index, round
## trips, the ravezavod command, ldd, and the whole suite over
## JOBS workers (tools/ci/fresh-root.sh).
fresh-root:
	@whl=$$(find dist -maxdepth 1 -name 'ravezavod-*-cp311-cp311-manylinux*_x86_64.whl' | sort | tail -n 1); \
	  [ -n "$$whl" ] || { echo "no cp311 wheel in dist/ (make dist first)" >&2; exit 1; }; \
	  JOBS=$(JOBS) tools/ci/fresh-root.sh "$$whl"

## The README's first section followed in a fresh bookworm root
## (made afresh and removed after; needs Debian's archive and
## PyPI): its apt-get lines, the checkout installed with the
## flask and redis extras as an ordinary user, then the Flask
## example with a SQLite ledger over HTTP
## (tools/ci/readme-root.sh).
readme-root:
	tools/ci/readme-root.sh

## The sdist of dist/ installed with pip (built from source
## against the system's libraries) into a fresh venv, then round
## trips, the ravezavod command and MODULE_TESTS
## (tools/ci/sdist-test.sh).
sdist-test: deps
	JOBS=$(JOBS) tools/ci/sdist-test.sh

## The core installed into a fresh prefix; examples/cpp built
## against it through find_package and pkg-config, and run
## (tools/ci/cpp-package.sh).
cpp-package:
	@tools/install-deps.sh $(APT_BUILD) $(APT_BUILD_$(DEB_ARCH))
	tools/ci/cpp-package.sh

## Each system library hidden in turn: configuration stops with
## the apt-get line that installs it
## (tools/ci/missing-libs.sh).
missing-libs: deps
	@tools/install-deps.sh python3-dev
	tools/ci/missing-libs.sh

## ThreadSanitizer (g++, the tsan preset): 8 threads x 10^5
## mixed calls on one key per engine and per backend, the first
## seal of a process made by 8 threads at once (20 fresh
## processes), the nonce source's pool, and the module's
## once-only guard and hold count (tools/ci/tsan.sh).
tsan: deps
	JOBS=$(JOBS) tools/ci/tsan.sh

## The core tests on a CPU without AES-NI and PCLMULQDQ (qemu's
## Nehalem): BearSSL's constant-time AES and libsodium's
## XChaCha20 must be the engines chosen, the nonces the system
## call's (tools/ci/nehalem.sh).
nehalem: build
	@tools/install-deps.sh $(APT_NEHALEM)
	tools/ci/nehalem.sh $(BUILD)

FUZZ_SECONDS ?= 60
## Both libFuzzer targets from the committed corpus in
## fuzz/corpus, FUZZ_SECONDS each (tools/ci/fuzz.sh).
fuzz:
	@tools/install-deps.sh $(APT_CLANG)
	tools/ci/fuzz.sh $(FUZZ_SECONDS)

## A Debian sid root per architecture
## (tools/chroots/chroot.sh): the core tests, where no test may
## skip, then the wheels of dist/ for the interpreters of
## SID_PYTHONS_ARCH installed into fresh venvs as on the host
## (a debug interpreter builds its own module). The amd64
## wheels run the whole suite; the debug interpreter and i386
## MODULE_TESTS; arm64 runs under qemu-user only what depends
## on the architecture: the core tests, MODULE_TESTS under the
## newest interpreter and SMOKE_TESTS with round trips under
## the others.
$(CHROOT_TARGETS): chroot-%:
	JOBS=$(JOBS) tools/chroots/chroot.sh $* --core --wheels $(SID_PYTHONS_$*)

## The core tests under AddressSanitizer and UBSan: the asan
## workflow of CMakePresets.json (configure, build, test) into
## build-asan.
asan: deps
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(CMAKE) --workflow --preset asan

# The wheels link the engine libraries' static archives, which Debian's -dev
# packages carry.
## The sdist and one self-contained wheel per interpreter of
## tools/matrix.mk, tagged manylinux by auditwheel, into dist/;
## twine check and check-wheel-contents (tools/dist/dist.sh).
## The roots of the chroot stages and fresh-root are made if
## missing, in the background while the host wheels build.
dist: deps
	JOBS=$(JOBS) tools/dist/dist.sh --test-roots $(if $(filter ON,$(WERROR)),--werror)

BENCH_BUILD ?= build-bench
BENCH_CPU   ?= 1
## Release build of the core benchmarks in BENCH_BUILD;
## ravezavod_floor (whole tokens against the sum of their parts)
## pinned to CPU BENCH_CPU, then bench/bench_python.py against
## Fernet and the pipelines, both also as JSON in BENCH_BUILD.
bench: py-install
	$(CMAKE) --preset bench -B $(BENCH_BUILD) -DRAVEZAVOD_WERROR=$(WERROR) $(CMAKE_ARGS)
	$(CMAKE) --build $(BENCH_BUILD) -j$(JOBS) --target ravezavod_floor ravezavod_bench
	taskset -c $(BENCH_CPU) $(BENCH_BUILD)/bench/ravezavod_floor --json $(BENCH_BUILD)/ravezavod_floor.json
	taskset -c $(BENCH_CPU) $(VENV_PY) bench/bench_python.py --json $(BENCH_BUILD)/bench_python.json

## make bench, then docs/img/speed.png redrawn from it (commit
## it only from a run on a quiet machine).
speed-picture: bench $(VENV)/.plot-packages
	$(VENV_PY) bench/tools/plot-bench.py $(BENCH_BUILD)/bench_python.json -o docs/img/speed.png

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

# The real-run harness of the session integrations: the servers and selenium
# (requirements/web.txt) go into the same venv as the frameworks.
$(eval $(call venv_extra,web-packages,$(REQ)/web.txt))
# ruff, for make lint.
$(eval $(call venv_extra,lint-packages,$(REQ)/lint.txt))

## requirements/web.txt in the venv, Chromium, its driver and
## wrk from Debian.
web-deps: $(VENV)/.web-packages
	@tools/install-deps.sh $(APT_WEB)

# RAVEZAVOD_WEB_STRICT=1: a missing browser, framework or app fails the tests instead of
# skipping them (everything was installed just above). The docs packages are
# for tests/web/test_docs_offline.py, which builds the site and opens it.
## The example session apps of examples/sessions under their
## real servers, driven by headless Chromium (tests/web), and
## the docs site opened from disk in it (search, no request to
## the network); then a short bench/bench_sessions.py --check
## under wrk, every ledger included (error responses, pages not
## signed in, flat memory).
web-test: py-install web-deps $(VENV)/.docs-packages
	RAVEZAVOD_WEB_STRICT=1 $(VENV_PY) -m pytest tests/web
	$(VENV_PY) bench/bench_sessions.py --duration 3 --rounds 1 --check

## The full bench/bench_sessions.py: Flask's own cookie session
## against ours, without a ledger, with each ledger and with idle
## and absolute timeouts, under gunicorn and wrk (about 5 minutes).
bench-sessions: py-install web-deps
	$(VENV_PY) bench/bench_sessions.py

# The docs are built in a venv of their own, DOCS_VENV, holding only what
# they need (requirements/docs.txt: MkDocs with the Material theme, and what
# the companion's reference imports), the build backend and the module,
# built into a build folder of its own: no test package, and no test venv.
# The API page is generated from the installed module by
# tools/docs/api-reference.py, the companion's from its docstrings by
# tools/docs/kit-reference.py. tools/docs/offline-site.py, a hook of
# mkdocs.yml, fails the build when a page loads a script, a stylesheet, a
# font or an image from the network: the site is made to be opened from
# disk. The same set goes into the test venv for tests/web, which builds the
# site there and opens it.
$(eval $(call venv_extra,docs-packages,$(REQ)/docs.txt))
# matplotlib, for bench/tools/plot-bench.py (make speed-picture).
$(eval $(call venv_extra,plot-packages,$(REQ)/plot.txt))

DOCS_VENV ?= $(BUILD)/docs-venv
DOCS_PY := $(DOCS_VENV)/bin/python
DOCS_REQS := $(REQ)/docs.txt $(REQ)/build.txt
ifneq ($(shell cat $(DOCS_VENV)/.packages 2>/dev/null),$(call req_stamp,$(DOCS_REQS)))
.PHONY: $(DOCS_VENV)/.packages
endif
$(DOCS_VENV)/.packages: | deps
	@command -v $(PYTHON) >/dev/null || { echo "no interpreter named $(PYTHON) (set PYTHON=...)" >&2; exit 1; }
	@echo "== making the docs venv $(DOCS_VENV) ($(DOCS_REQS))"
	$(PYTHON) -m venv $(DOCS_VENV)
	$(DOCS_PY) -m pip install -q --disable-pip-version-check -c $(REQ)/constraints.txt $(addprefix -r ,$(DOCS_REQS))
	@echo "$(call req_stamp,$(DOCS_REQS))" > $@

ifneq ($(shell cat $(DOCS_VENV)/.module 2>/dev/null),$(MODULE_STAMP))
.PHONY: $(DOCS_VENV)/.module
endif
$(DOCS_VENV)/.module: $(DOCS_VENV)/.packages $(MODULE_SOURCES)
	@echo "== building the module (C++, $(JOBS) jobs) and installing it into $(DOCS_VENV)"
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(DOCS_PY) -m pip install -q --disable-pip-version-check \
	  --no-build-isolation --config-settings=build-dir=$(BUILD)/docs-py-{wheel_tag} \
	  --config-settings=cmake.define.RAVEZAVOD_WERROR=$(WERROR) .
	@echo "$(MODULE_STAMP)" > $@

## The documentation site from docs/ (MkDocs, strict: a
## warning, a broken link or anchor, a page that loads anything
## from the network, or an API stub that disagrees with the
## module fails) into BUILD/docs, to open from disk, search
## included; built in the docs venv DOCS_VENV (the module and
## requirements/docs.txt, no test package).
docs: $(DOCS_VENV)/.module
	@echo "== building the site (mkdocs, strict) into $(BUILD)/docs"
	NO_MKDOCS_2_WARNING=1 $(DOCS_PY) -m mkdocs build --strict --clean --config-file mkdocs.yml --site-dir $(abspath $(BUILD))/docs
	@echo "open $(BUILD)/docs/index.html"

# The Go reader builds in GOPATH mode from Debian's source tree of
# golang.org/x/crypto, with no module download; the checker needs only the
# standard library of $(PYTHON).
GO_ENV := GO111MODULE=off GOPATH=/usr/share/gocode GOCACHE=$(abspath $(BUILD))/gocache

## The Go reader of examples/go (written from docs/format.md
## alone) into BUILD/ravezavod-read, offline against Debian's
## golang.org/x/crypto.
go-reader:
	@tools/install-deps.sh $(APT_GO)
	$(GO_ENV) go build -o $(BUILD)/ravezavod-read ./examples/go

## go vet, then the Go reader over every interop vector of
## tests/vectors/tokens.json (tools/ci/go-reader-test.py).
go-reader-test: go-reader
	$(GO_ENV) go vet ./examples/go
	$(PYTHON) tools/ci/go-reader-test.py $(BUILD)/ravezavod-read

# Every set installed unpinned into a scratch venv of $(PYTHON) (the oldest
# interpreter the pins must serve), then frozen.
CONSTRAINED_REQS := $(filter-out $(REQ)/constraints.txt,$(sort $(wildcard $(REQ)/*.txt)))
## requirements/constraints.txt written afresh: a pin for every
## package of every requirements/*.txt and what they need.
constraints:
	rm -rf $(BUILD)/constraints-venv
	$(PYTHON) -m venv $(BUILD)/constraints-venv
	$(BUILD)/constraints-venv/bin/pip install -q --disable-pip-version-check $(addprefix -r ,$(CONSTRAINED_REQS))
	{ sed -n '/^#/p' $(REQ)/constraints.txt; $(BUILD)/constraints-venv/bin/pip freeze --disable-pip-version-check; } \
	  > $(REQ)/constraints.txt.new
	mv $(REQ)/constraints.txt.new $(REQ)/constraints.txt

## The build folder removed.
clean:
	rm -rf $(BUILD)
