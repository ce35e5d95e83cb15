# Every target installs what is missing first, so a fresh Debian machine needs
# nothing but `make demo` or `make test`. Plain `make` builds the two programs
# and their tools (build/cloudreg, build/cloudreg-align, build/tools/
# make-example, pose-error and convert-scan),
# which is all `make demo` and `make large-input-check` need; `make build`
# builds the tests and the benchmarks too.
BUILD ?= build
# The builds below run make again through cmake: no "Entering directory" lines.
MAKEFLAGS += --no-print-directory
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps configure build test bench demo clean large-input-check install-deps-check

all: configure
	cmake --build $(BUILD) -j $(JOBS) --target cloudreg cloudreg-align make-example pose-error convert-scan

deps:
	./scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_ARGS)

# Everything: the program, the tools, the tests and the benchmarks.
build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench: build
	./scripts/run-benchmarks $(BUILD)

demo: all
	./scripts/demo $(BUILD)

large-input-check: all
	./scripts/large-input-check $(BUILD)

# What install-deps tells a user who is not root, with and without sudo;
# installs nothing.
install-deps-check:
	./scripts/install-deps-check

clean:
	rm -rf $(BUILD) build-*
