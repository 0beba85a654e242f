# The two commands of the README, and the builds behind them.
.PHONY: run test deps build build-asan build-fuzz unit blackbox fuzz-corpus fuzz format-check bench clean

BUILD      ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
# How long `make fuzz` runs each target.
FUZZ_SECONDS ?= 30
CMAKE_FLAGS = -G Ninja -DFRONTD_WERROR=$(if $(CI),ON,OFF)

deps:
	@scripts/install-deps

# Optimised build: build/frontd, used by the demo and the benchmark.
build: deps
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD)

# Sanitizer build that the tests run against.
build-asan: deps
	@cmake -S . -B $(ASAN_BUILD) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DFRONTD_SANITIZE=ON >/dev/null
	@cmake --build $(ASAN_BUILD)

# The libFuzzer targets of tests/fuzz, built with clang and both sanitizers.
build-fuzz: deps
	@CC=clang-14 CXX=clang++-14 cmake -S . -B $(FUZZ_BUILD) $(CMAKE_FLAGS) \
		-DCMAKE_BUILD_TYPE=RelWithDebInfo -DFRONTD_FUZZ=ON >/dev/null
	@cmake --build $(FUZZ_BUILD) --target fuzz

# Every fuzz target over its committed corpus, each input once: the targets keep building and
# the inputs of fixed defects keep passing.
fuzz-corpus: build-fuzz
	@tests/fuzz/run corpus $(FUZZ_BUILD)

# Each fuzz target for FUZZ_SECONDS; new inputs stay in $(FUZZ_BUILD)/fuzz-corpus.
fuzz: build-fuzz
	@tests/fuzz/run fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS)

run: build
	@scripts/demo $(BUILD)/frontd

unit: build-asan
	@cd $(ASAN_BUILD) && ctest --output-on-failure --timeout 120 -j$$(nproc)

blackbox: build-asan
	@FRONTD_BINARY=$(abspath $(ASAN_BUILD))/frontd FRONTD_BUILD=$(abspath $(ASAN_BUILD)) \
		/usr/bin/python3 -m pytest -q -rs tests/blackbox

# The sources as clang-format writes them (.clang-format).
format-check: deps
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format --dry-run --Werror

test: format-check unit blackbox fuzz-corpus

bench: build
	@bench/run $(BUILD)/frontd

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
