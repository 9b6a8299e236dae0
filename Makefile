# The README's commands. `deps` installs what is missing (a visible step of
# its own); the others build only what they run.
BUILD ?= build
PREFIX ?= /usr/local
CMAKE_FLAGS ?=

.PHONY: all deps configure build demo test bench install clean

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
	@cmake --build $(BUILD) --target orvex orvex_tests
	@cd $(BUILD) && ctest --output-on-failure -j$$(nproc)

bench: deps configure
	@cmake --build $(BUILD) --target orvex orvex_benches
	@bash bench/run.sh $(BUILD)

install: deps configure
	@cmake --build $(BUILD) --target orvex
	@cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD)
