# Front end for the CMake build. `make test` and `make run` set up everything
# on a fresh Debian 12 machine.
BUILD ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
JOBS  ?= 2
CMAKE_FLAGS ?=
# Seconds each fuzz target runs in `make test` (and `make fuzz`).
FUZZ_SECONDS ?= 20

.PHONY: all deps configure build test test-main test-asan lint format package package-check \
        run run-station check-display bench fuzz clean

all: build

deps:
	@bash scripts/install-deps.sh

# Optimised, with line tables for backtraces (-g1); OPT="-O2 -g -DNDEBUG"
# keeps everything a debugger can show, at half again the compile time.
OPT ?= -O2 -g1 -DNDEBUG
configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DQ7R4_WERROR=ON -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$(OPT)" \
	  $(CMAKE_FLAGS)

# Everything: the programs, the tests, the benchmarks and the manual pages.
build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The whole suite: the normal build and its tests, the format and static
# analysis checks, the Debian package with its checks, the same suite under
# AddressSanitizer and UndefinedBehaviorSanitizer, and every fuzz target for
# a bounded time.
test: test-main lint package-check test-asan fuzz

# ctest marks a skipped test "Skipped"; print-skips.py adds why.
test-main: build
	@status=0; ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) \
	  --output-junit ctest-junit.xml || status=$$?; \
	python3 scripts/print-skips.py $(BUILD)/ctest-junit.xml; exit $$status

# clang-format and clang-tidy with the committed configurations.
lint: build
	@JOBS=$(JOBS) bash scripts/lint.sh $(BUILD)

# Rewrites the sources in the committed style.
format:
	git ls-files -- src tests tools bench fuzz | grep -E '\.(cpp|cc|h|hpp)$$' | \
	  xargs clang-format --style=file -i

# The Debian package, checked with lintian, desktop-file-validate and
# appstreamcli; it lands in $(BUILD)/package/.
package package-check: build
	@bash scripts/check-package.sh $(BUILD)

# The sanitizer build optimises as the sanitizers advise (-O1) and keeps
# line tables only (-g1), enough for symbolised stack traces: a third of
# the compile time of -O2 -g.
ASAN_OPT ?= -O1 -g1 -DNDEBUG
test-asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DQ7R4_WERROR=ON -DQ7R4_SANITIZE=address,undefined \
	  -DQ7R4_BUILD_BENCH=OFF -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$(ASAN_OPT)" $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	@status=0; ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS) \
	  --output-junit ctest-junit.xml || status=$$?; \
	python3 scripts/print-skips.py $(ASAN_BUILD)/ctest-junit.xml; exit $$status

fuzz: deps
	bash fuzz/run-fuzzers.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# The window needs a graphical session; say so before anything is built.
# QT_QPA_PLATFORM (offscreen, vnc, ...) counts as one.
check-display:
	@if [ -z "$$DISPLAY$$WAYLAND_DISPLAY$$QT_QPA_PLATFORM" ]; then \
	  echo "make run: no graphical session: neither DISPLAY nor WAYLAND_DISPLAY is set." >&2; \
	  echo "  Run it in a terminal of your desktop, or log in with X forwarding (ssh -X)." >&2; \
	  echo "  Without a screen, 'xvfb-run -a make run' starts the window on a virtual one;" >&2; \
	  echo "  q7r4ctl configures devices from the command line (see README.md)." >&2; \
	  exit 1; \
	fi

# Builds only what it runs: the window and the simulated device.
run: check-display
	@$(MAKE) --no-print-directory configure
	cmake --build $(BUILD) -j $(JOBS) --target q7r4-config q7r4-sim
	@BUILD=$(BUILD) bash scripts/run-with-sim.sh

# The station window on four simulated devices that are swapped after each
# Write, with the demonstration plan of 20 rows in run-station/.
run-station: check-display
	@$(MAKE) --no-print-directory configure
	cmake --build $(BUILD) -j $(JOBS) --target q7r4-station q7r4-sim
	@BUILD=$(BUILD) bash scripts/run-station-with-sims.sh

# Figures, not tests: the serial round trip, a whole Read click, the
# window's start-up time and memory next to a bare Qt window, and a line of
# stations on one PostgreSQL ledger next to batches with report files.
bench: build
	$(BUILD)/bench/serial/bench-serial
	$(BUILD)/bench/exchange/bench-click
	bash bench/startup/run-startup-bench.sh $(BUILD)
	$(BUILD)/bench/station/bench-station
	$(BUILD)/bench/ledger/bench-line

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) build-*
