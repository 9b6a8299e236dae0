# The README's commands. Each bootstraps (installs what is missing) and builds first.
BUILD ?= build
PREFIX ?= /usr/local

.PHONY: all build demo test bench install clean

all: build

build:
	@bash scripts/bootstrap.sh
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD)

demo: build
	@$(BUILD)/orvex demo

test: build
	@cd $(BUILD) && ctest --output-on-failure -j$$(nproc)

bench: build
	@bash bench/run.sh $(BUILD)

install: build
	@cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD)
