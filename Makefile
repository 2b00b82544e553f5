# Thin wrapper over CMake. `make run` starts the launcher, `make demo` runs the whole product
# offline against the local simulator, `make test` builds normally and with sanitizers (the
# sanitized build is also the strict POSIX one: clang, libc++, no GNU extensions) and runs the
# whole suite on both, then the fuzzers briefly and the Windows cross-build's tests under Wine.
BUILD       ?= build
ASAN_BUILD  ?= build-asan-clang
POSIX_BUILD ?= build-posix
WIN_BUILD   ?= build-windows
WIN_PKG_BUILD ?= build-windows-package
JOBS        ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps configure build run demo test test-normal test-asan test-fuzz check-posix test-windows package-windows check-macos-shell stress bench package package-check clean

deps:
	@scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

# ASan+UBSan on the strict POSIX build (what macOS's toolchain holds us to): one build proves both.
$(ASAN_BUILD)/build.ninja:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DORVANTA_STRICT_POSIX=ON -DORVANTA_SANITIZE=ON -DORVANTA_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug $(CMAKE_FLAGS)

configure: $(BUILD)/build.ninja

# What `make run` and `make demo` run, and nothing else: the tests and benchmarks are built by
# `make test` and `make bench`.
RUN_TARGETS = orvanta commodity_dashboard orvanta_frontend

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target $(RUN_TARGETS)
	cd $(BUILD)/bin && ./orvanta

demo: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target $(RUN_TARGETS) orvanta-sim
	scripts/demo $(BUILD)

test-normal: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 900 -LE stress

test-asan: deps $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 900 -LE 'e2e|stress'

# The portability check: the whole tree with clang and libc++, without GNU extensions
# (_GNU_SOURCE undefined, _POSIX_C_SOURCE=200809L, _XOPEN_SOURCE=700), and its unit tests.
check-posix: deps
	cmake -S . -B $(POSIX_BUILD) -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DORVANTA_STRICT_POSIX=ON -DORVANTA_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(POSIX_BUILD) -j $(JOBS)
	cd $(POSIX_BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 900 \
	  -L '^(platform|core|market|gateway|series|sources|screener|generator|app)$$'

# The Windows cross-build (mingw-w64) of the whole product and its unit tests, run under Wine,
# then the end-to-end run of orvanta.exe under Wine against the Linux simulator (which the normal
# build provides), then the installer (package-windows) installed, run, upgraded and removed in a
# fresh Wine prefix. SQLite and libcurl for Windows come from scripts/build-windows-deps (cached
# outside the clone).
test-windows: deps
	@scripts/install-deps --windows
	cmake -S tests/windows -B $(WIN_BUILD) -G Ninja -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64-x86_64.cmake \
	  -DORVANTA_WINDOWS_DEPS=$$(scripts/build-windows-deps | tail -1)
	cmake --build $(WIN_BUILD) -j $(JOBS)
	cd $(WIN_BUILD) && WINEPREFIX=$(CURDIR)/$(WIN_BUILD)/wine WINEDEBUG=-all ctest --output-on-failure --timeout 600
	$(MAKE) $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target orvanta orvanta-sim orvanta_frontend
	WINEPREFIX=$(CURDIR)/$(WIN_BUILD)/wine tests/windows/e2e-wine $(WIN_BUILD) $(BUILD)
	$(MAKE) package-windows
	tests/windows/msi-wine dist/orvanta-$$(packaging/version.sh).msi $(WIN_PKG_BUILD)/staging $(BUILD)

# The Windows installer: the packaged orvanta.exe (mingw-w64 release build), staged with the
# frontend and the recipe digest, built into dist/orvanta-<version>.msi by wixl from
# packaging/windows/orvanta.wxs. `make test-windows` installs, runs and removes it under Wine.
package-windows: deps $(BUILD)/build.ninja
	@scripts/install-deps --windows
	packaging/windows/build-windows.sh $(WIN_PKG_BUILD) dist $(BUILD)

# The macOS shell's AppKit file against GNUstep: an ARC syntax pass, and a non-ARC build driven
# under Xvfb (alert buttons clicked, application loop run). Screenshot in the artifacts folder.
check-macos-shell: deps
	tests/macos/check-shell $(BUILD)/macos-shell

# Short libFuzzer runs of every reader of outside or stored input, from the committed seeds.
test-fuzz: deps
	scripts/fuzz short

test: test-normal test-asan test-fuzz test-windows check-macos-shell

# Long runs: crash loops, the upstream fault matrix, load, ThreadSanitizer, long fuzzing.
stress: deps
	scripts/stress

# Figures against their references (nginx, python3 -m http.server, raw SQLite, jq ...); prints one
# table and writes bench/RESULTS.md. nginx and jq are installed only for this. Builds only what it
# runs (the `benchmarks` target: benchmarks, product, simulator, frontend), not the tests.
bench: deps $(BUILD)/build.ninja
	@scripts/install-deps --bench
	cmake --build $(BUILD) -j $(JOBS) --target benchmarks
	scripts/bench $(BUILD)

package: deps
	packaging/build-linux.sh

# Installs the .deb into a temporary root and checks the installed program against a development
# build (not part of `make test`: it costs a second full build).
package-check: package $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target orvanta
	packaging/check-deb.sh dist/orvanta-$$(packaging/version.sh)-linux.deb $(BUILD)/bin/orvanta

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(POSIX_BUILD) $(WIN_BUILD) $(WIN_PKG_BUILD)
