# The two commands of the README, and the builds behind them.
.PHONY: run test deps build build-frontd build-asan build-tsan build-fuzz unit blackbox blackbox-tsan \
	fuzz-corpus fuzz format-check soak bench install deb package-test clean

BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
DEB_BUILD  ?= build-deb
# Where `make install` places frontd (the package uses /usr).
PREFIX     ?= /usr/local
# How long `make fuzz` runs each target.
FUZZ_SECONDS ?= 30
# How long `make soak` runs its mixed load, and how many cases its differential check sends.
SOAK_SECONDS ?= 180
SOAK_DIFFERENTIAL_CASES ?= 40000
CMAKE_FLAGS = -G Ninja -DFRONTD_WERROR=$(if $(CI),ON,OFF)

deps:
	@scripts/install-deps

# Optimised build: build/frontd, used by the demo and the benchmark, and its unit tests.
build: build-frontd
	@cmake --build $(BUILD)

# The optimised frontd alone: all that the demo and the install need.
build-frontd: deps
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD) --target frontd

# Sanitizer build that the tests run against.
build-asan: deps
	@cmake -S . -B $(ASAN_BUILD) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DFRONTD_SANITIZE=ON >/dev/null
	@cmake --build $(ASAN_BUILD)

# ThreadSanitizer build, for the black-box tests (blackbox-tsan).
build-tsan: deps
	@cmake -S . -B $(TSAN_BUILD) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFRONTD_TSAN=ON >/dev/null
	@cmake --build $(TSAN_BUILD)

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

run: build-frontd
	@scripts/demo $(BUILD)/frontd

# The binary, frontd(1), the example, the systemd units and, unless there is one,
# /etc/frontd/frontd.yaml; DESTDIR places it all under another root.
install: build-frontd
	@cmake --install $(BUILD) --prefix $(PREFIX)

# The Debian package in $(DEB_BUILD)/, built by dpkg-buildpackage and checked by lintian.
deb: deps
	@scripts/build-deb $(DEB_BUILD)

# The package's contents and Depends, its binary run from the extracted package (also under
# strace, against the service's sandbox), the man page and the units.
package-test: deb
	@FRONTD_DEB_BUILD=$(abspath $(DEB_BUILD)) /usr/bin/python3 -m pytest -q tests/package

unit: build-asan
	@cd $(ASAN_BUILD) && ctest --output-on-failure --timeout 120 -j$$(nproc)

blackbox: build-asan
	@FRONTD_BINARY=$(abspath $(ASAN_BUILD))/frontd FRONTD_BUILD=$(abspath $(ASAN_BUILD)) \
		/usr/bin/python3 -m pytest -q -rs tests/blackbox

# The black-box tests against the ThreadSanitizer build. Reports go to files, so that one written
# as a process ends (or by a process a test expected to fail) fails the run as well.
TSAN_REPORTS = $(abspath $(TSAN_BUILD))/tsan-reports
blackbox-tsan: build-tsan
	@rm -rf $(TSAN_REPORTS) && mkdir -p $(TSAN_REPORTS)
	@FRONTD_BINARY=$(abspath $(TSAN_BUILD))/frontd FRONTD_BUILD=$(abspath $(TSAN_BUILD)) \
		TSAN_OPTIONS="log_path=$(TSAN_REPORTS)/report second_deadlock_stack=1" \
		/usr/bin/python3 -m pytest -q -rs tests/blackbox
	@if ls $(TSAN_REPORTS)/report* >/dev/null 2>&1; then \
		cat $(TSAN_REPORTS)/report*; echo "blackbox-tsan: ThreadSanitizer reported"; exit 1; fi

# Minutes of mixed load against the sanitizer build (tests/blackbox/soak.py), after a longer run of
# the differential check of the request parser; not part of `make test`.
soak: build-asan
	@FRONTD_BINARY=$(abspath $(ASAN_BUILD))/frontd FRONTD_BUILD=$(abspath $(ASAN_BUILD)) \
		FRONTD_DIFFERENTIAL_CASES=$(SOAK_DIFFERENTIAL_CASES) \
		/usr/bin/python3 -m pytest -q tests/blackbox/test_request_differential.py
	@FRONTD_BINARY=$(abspath $(ASAN_BUILD))/frontd SOAK_SECONDS=$(SOAK_SECONDS) \
		/usr/bin/python3 tests/blackbox/soak.py

# The sources as clang-format writes them (.clang-format).
format-check: deps
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format --dry-run --Werror

test: format-check unit blackbox blackbox-tsan package-test fuzz-corpus

bench: build
	@bench/run $(BUILD)/frontd

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD) $(DEB_BUILD)
