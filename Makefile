# Every target installs what is missing first, so a fresh Debian machine needs
# nothing but `make demo` or `make test`.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: deps build test bench demo clean large-input-check

deps:
	./scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench: build
	./scripts/run-benchmarks $(BUILD)

demo: build
	./scripts/demo $(BUILD)

large-input-check: build
	./scripts/large-input-check $(BUILD)

clean:
	rm -rf $(BUILD) build-*
