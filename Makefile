# The README's commands. `deps` installs what is missing (a visible step of
# its own); the others build only what they run.
BUILD ?= build
PREFIX ?= /usr/local
CMAKE_FLAGS ?=

.PHONY: all deps configure build demo test bench install package clean test-sanitize fuzz fuzz-smoke sanitize-build soak

all: build

deps:
	@bash scripts/bootstrap.sh

# Only warnings and errors are shown, so a failed configure says why.
configure:
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo --log-level=WARNING $(CMAKE_FLAGS)

build: deps configure
	@cmake --build $(BUILD)

demo: deps configure
	@cmake --build $(BUILD) --target orvex
	@$(BUILD)/orvex demo

test: deps configure
	@cmake --build $(BUILD) --target orvex orvex-hub orvex_tests
	@cd $(BUILD) && ctest --output-on-failure -j$$(nproc)

bench: deps configure
	@cmake --build $(BUILD) --target orvex orvex-hub orvex_benches
	@bash bench/run.sh $(BUILD)

# One minute of mixed load on the server while commands write (bench/serve.soak.sh),
# then kill -9 of the server amid rewrites of a 1 000 000-decision ledger
# (bench/serve.kill.soak.sh: some ten minutes, about 1 GB of memory and 2 GB of disk).
soak: deps configure
	@cmake --build $(BUILD) --target orvex gen_ledger
	@bash bench/serve.soak.sh $(BUILD)
	@bash bench/serve.kill.soak.sh $(BUILD)

install: deps configure
	@cmake --build $(BUILD) --target orvex orvex-hub orvex_docs
	@cmake --install $(BUILD) --prefix $(PREFIX)

# The Debian package orvex_<version>_<arch>.deb in $(BUILD), checked by lintian
# (a warning fails it too).
package: deps configure
	@cmake --build $(BUILD) --target orvex orvex-hub orvex_docs
	@cd $(BUILD) && cpack -G DEB
	@lintian --fail-on warning $(BUILD)/orvex_*.deb

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD)

# The hardening builds share one build directory: the program and its tests
# (no benchmarks) under AddressSanitizer and UndefinedBehaviorSanitizer, built
# with clang 16 so that the fuzz targets in it are libFuzzer programs (with
# GCC when clang 16 is missing: then only the corpus replays run, no fuzzing).
SANITIZE_BUILD ?= build-sanitize
FUZZ_TIME ?= 180
FUZZ_RUNS ?= 3000
SANITIZE_CXX = $(shell command -v clang++-16 2>/dev/null)
SANITIZE_CONFIG = -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DORVEX_BENCH=OFF \
  $(if $(SANITIZE_CXX),-DCMAKE_CXX_COMPILER=$(SANITIZE_CXX) -DORVEX_FUZZ=ON,-DORVEX_SANITIZE=ON)
# The symbolizer of the same LLVM turns the sanitizers' traces into file:line.
SANITIZE_SYMBOLIZER = $(wildcard /usr/lib/llvm-16/bin/llvm-symbolizer)
SANITIZE_ENV = ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  $(if $(SANITIZE_SYMBOLIZER),ASAN_SYMBOLIZER_PATH=$(SANITIZE_SYMBOLIZER))

sanitize-build: deps
	@cmake -S . -B $(SANITIZE_BUILD) -G Ninja --log-level=WARNING $(SANITIZE_CONFIG)
	@cmake --build $(SANITIZE_BUILD) --target orvex orvex-hub orvex_tests

# Every test, the fuzz targets' seed corpora included, under the sanitizers.
test-sanitize: sanitize-build
	@cd $(SANITIZE_BUILD) && $(SANITIZE_ENV) ctest --output-on-failure -j$$(nproc)

# Fuzzes each target for FUZZ_TIME seconds (make fuzz FUZZ_TIME=1800).
fuzz: sanitize-build
	@$(SANITIZE_ENV) bash tests/fuzz/run.sh $(SANITIZE_BUILD) --time $(FUZZ_TIME)

# What CI runs: each target for FUZZ_RUNS inputs after its seed corpus.
fuzz-smoke: sanitize-build
	@$(SANITIZE_ENV) bash tests/fuzz/run.sh $(SANITIZE_BUILD) --runs $(FUZZ_RUNS)
