# The two commands a newcomer needs: `make demo` and `make test`.
# Both install what is missing (Debian packages only) before building.

JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
CTEST_FLAGS ?= --output-on-failure --timeout 600 -j $(JOBS)

# A sanitizer report is a failure: every sanitizer stops the process with a non-zero exit.
export ASAN_OPTIONS ?= abort_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1
export LSAN_OPTIONS ?= suppressions=$(CURDIR)/tests/lsan.supp
export UBSAN_OPTIONS ?= print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS ?= halt_on_error=1:second_deadlock_stack=1:exitcode=66:suppressions=$(CURDIR)/tests/tsan.supp

.PHONY: all deps build test test-normal test-asan test-tsan demo demo-quick bench bench-plots fuzz package install clean format windows windows-build

all: build

deps:
	@scripts/install-deps

# Each tree is configured with the flags of the make run that configures it, and again, from a
# fresh cache, whenever they change: TREE/make-configure holds the tree's cmake arguments and
# is rewritten only when they differ, and build.ninja depends on it. (A flag dropped from
# CMAKE_FLAGS would stay in an old cache: hence --fresh.)
.PHONY: FORCE
FORCE:
configure_args = $(subst ','\'',$(1))
define configure_record
@mkdir -p $(dir $@)
@printf '%s\n' '$(call configure_args,$(1))' | cmp -s - $@ || printf '%s\n' '$(call configure_args,$(1))' >$@
endef

BUILD_ARGS = -G Ninja $(CMAKE_FLAGS)
ASAN_ARGS = -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVANTO_SANITIZE=address $(CMAKE_FLAGS)
TSAN_ARGS = -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTO_SANITIZE=thread $(CMAKE_FLAGS)

build/make-configure: FORCE
	$(call configure_record,$(BUILD_ARGS))
build/build.ninja: build/make-configure
	cmake --fresh -S . -B build $(BUILD_ARGS)

build-asan/make-configure: FORCE
	$(call configure_record,$(ASAN_ARGS))
build-asan/build.ninja: build-asan/make-configure
	cmake --fresh -S . -B build-asan $(ASAN_ARGS)

build-tsan/make-configure: FORCE
	$(call configure_record,$(TSAN_ARGS))
build-tsan/build.ninja: build-tsan/make-configure
	cmake --fresh -S . -B build-tsan $(TSAN_ARGS)

build: deps build/build.ninja
	cmake --build build -j $(JOBS)

test-normal: deps build/build.ninja
	cmake --build build -j $(JOBS)
	cd build && ctest $(CTEST_FLAGS)

test-asan: deps build-asan/build.ninja
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ctest $(CTEST_FLAGS) -LE no_asan

# Only the tests that exercise threads run under ThreadSanitizer.
test-tsan: deps build-tsan/build.ninja
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && ctest $(CTEST_FLAGS) -L threaded

# The Debian packages as a host developer meets them: lintian-clean (scripts/package fails on
# any error or warning), then a host built out of tree against the unpacked -dev package.
.PHONY: test-package
test-package: package
	tests/host/outoftree/run-test --debs build-deb

# Every C++ file as the tree's .clang-format has it (`make format` rewrites them).
.PHONY: test-format
test-format: deps
	scripts/check-format

# The Windows build (mingw-w64, from the same sources) into build-windows/: its libraries first
# (scripts/windows-deps: Debian's own sources, built once into WINDOWS_DEPS and reused), then
# the DLLs and vanto-host.exe, then its tests under Wine. The log-in tests need the Linux
# build's vanto-service, so the Linux build comes first.
WINDOWS_BUILD ?= build-windows
WINDOWS_DEPS ?= $(WINDOWS_BUILD)/deps

WINDOWS_ARGS = -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DVANTO_WINDOWS_DEPS=$(abspath $(WINDOWS_DEPS))/prefix -DVANTO_LINUX_BIN=$(CURDIR)/build/bin

$(WINDOWS_BUILD)/make-configure: FORCE
	$(call configure_record,$(WINDOWS_ARGS))
$(WINDOWS_BUILD)/build.ninja: $(WINDOWS_BUILD)/make-configure
	cmake --fresh -S . -B $(WINDOWS_BUILD) $(WINDOWS_ARGS)

windows-build: deps
	JOBS=$(JOBS) scripts/windows-deps $(WINDOWS_DEPS)
	$(MAKE) $(WINDOWS_BUILD)/build.ninja
	cmake --build $(WINDOWS_BUILD) -j $(JOBS)

windows: build windows-build
	VANTO_WINDOWS_BUILD=$(abspath $(WINDOWS_BUILD)) scripts/wine-run --prepare
	cd $(WINDOWS_BUILD) && ctest $(CTEST_FLAGS) -L windows

# VantoLogin-VERSION-win64.zip in build-windows/ (scripts/windows-package).
.PHONY: windows-package
windows-package: windows-build
	scripts/windows-package $(WINDOWS_BUILD)

# The Windows tree is built before the tests run, so the quick demo's last step (the same log-in
# by vanto-host.exe under Wine) always meets a Windows build of this very tree, never one left
# from an earlier tree.
test: test-format windows-build test-normal test-asan test-tsan test-package windows

demo: build windows-build
	scripts/demo

demo-quick: build
	scripts/demo --quick

bench: build
	scripts/bench

# The pictures of docs/BENCHMARKS.md; installs its plotting tool (gnuplot) if it is missing.
bench-plots: build
	scripts/bench-plots

fuzz: deps
	scripts/fuzz

# The Debian packages (debian/), built from a clean copy of the tree into build-deb/ and
# checked with lintian.
package: deps
	JOBS=$(JOBS) scripts/package build-deb

install: build
	cmake --install build

format:
	git ls-files '*.cpp' '*.h' '*.c' | xargs clang-format -i

# The Windows build goes too, but not its dependency cache (minutes to make again).
clean:
	rm -rf build build-asan build-tsan build-fuzz build-deb
	if [ -d $(WINDOWS_BUILD) ]; then find $(WINDOWS_BUILD) -mindepth 1 -maxdepth 1 ! -name deps -exec rm -rf {} +; fi
