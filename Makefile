# The two commands of the README, and the builds behind them.
.PHONY: run test deps build build-asan unit blackbox format-check bench clean

BUILD      ?= build
ASAN_BUILD ?= build-asan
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

run: build
	@scripts/demo $(BUILD)/frontd

unit: build-asan
	@cd $(ASAN_BUILD) && ctest --output-on-failure --timeout 120 -j$$(nproc)

blackbox: build-asan
	@FRONTD_BINARY=$(abspath $(ASAN_BUILD))/frontd FRONTD_BUILD=$(abspath $(ASAN_BUILD)) \
		/usr/bin/python3 -m pytest -q tests/blackbox

# The sources as clang-format writes them (.clang-format).
format-check: deps
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format --dry-run --Werror

test: format-check unit blackbox

bench: build
	@bench/run $(BUILD)/frontd

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
