# Front end for the CMake build. `make test` and `make run` set up everything
# on a fresh Debian 12 machine.
BUILD ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
JOBS  ?= 2
CMAKE_FLAGS ?=
# Seconds each fuzz target runs in `make test` (and `make fuzz`).
FUZZ_SECONDS ?= 30

.PHONY: all deps build test test-main test-asan run bench fuzz clean

all: build

deps:
	@bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DQ7R4_WERROR=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

# The whole suite: the normal build, the same suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, and every fuzz target for a bounded time.
test: test-main test-asan fuzz

test-main: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DQ7R4_WERROR=ON -DQ7R4_SANITIZE=address,undefined \
	  -DQ7R4_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

fuzz: deps
	@if [ -f fuzz/run-fuzzers.sh ]; then \
	  bash fuzz/run-fuzzers.sh $(FUZZ_BUILD) $(FUZZ_SECONDS); \
	else echo "No fuzz targets yet."; fi

run: build
	@BUILD=$(BUILD) bash scripts/run-with-sim.sh

# Figures, not tests: the serial round trip, a whole Read click, and the
# window's start-up time and memory next to a bare Qt window.
bench: build
	$(BUILD)/bench/serial/bench-serial
	$(BUILD)/bench/exchange/bench-click
	bash bench/startup/run-startup-bench.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) build-*
