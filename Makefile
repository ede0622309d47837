# Entry points: `make demo` and `make test` do all the set-up on a fresh
# Debian machine (installing what is missing when run as root).

BUILD      ?= build
JOBS       ?= 2
CMAKE      ?= cmake
CTEST      ?= ctest
WERROR     ?= OFF
CMAKE_ARGS ?=

APT_PACKAGES := cmake g++ make pkg-config libsodium-dev libbearssl-dev libgtest-dev libbenchmark-dev

.PHONY: all deps build test core-test clean

all: build

deps:
	@tools/install-deps.sh $(APT_PACKAGES)

$(BUILD)/CMakeCache.txt: | deps
	$(CMAKE) -S . -B $(BUILD) -DRAVEZAVOD_WERROR=$(WERROR) $(CMAKE_ARGS)

build: deps $(BUILD)/CMakeCache.txt
	$(CMAKE) --build $(BUILD) -j$(JOBS)

core-test: build
	$(CTEST) --test-dir $(BUILD) --output-on-failure -j$(JOBS)

test: core-test

clean:
	rm -rf $(BUILD)
