# Front end for the CMake build. `make test` and `make run` set up everything
# on a fresh Debian 12 machine.
BUILD ?= build
JOBS  ?= 2
CMAKE_FLAGS ?=

.PHONY: all deps build test run bench fuzz clean

all: build

deps:
	@bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DQ7R4_WERROR=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

run: build
	@echo "The window is not there yet."

bench: build
	@echo "No benchmarks yet."

clean:
	rm -rf $(BUILD) build-*
