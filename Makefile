# Thin wrapper over the CMake presets of CMakePresets.json. `make run` builds
# the program and starts it in run/; `make test` builds and runs every test.
MAKEFLAGS += --no-print-directory
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
SOURCES = src/*.cpp include/*.hpp tests/*.cpp tests/*.hpp fuzz/*.cpp fuzz/*.hpp bench/*.cpp
# What every test needs beyond the compiler: GoogleTest, tmux for the
# terminal test, groff for the manual page check.
TEST_PACKAGES = libgtest-dev tmux groff-base

# Configures and builds one preset.
preset = cmake --preset $(1) >/dev/null && cmake --build --preset $(1) -j $(JOBS)

.PHONY: all build release run test sanitize fuzz bench coverage install uninstall package format \
	format-check clean clean-run

all: build

# The developer build: every test, warnings as errors.
build:
	scripts/install-deps $(TEST_PACKAGES)
	$(call preset,dev)

# The program alone, as a user builds it: no tests, no GoogleTest, and
# warnings stay warnings.
release:
	scripts/install-deps
	$(call preset,release)

# Starts the program in run/. The demo files are copied there only where
# missing, so a collection kept in run/ survives the next start. A stamp file
# marks the start, so that scripts/after-run can tell a save of this run from
# a file left by an earlier one; it is removed afterwards. Exit status 1 is
# the program's normal end; any other status fails.
run: release
	@mkdir -p run
	@for file in demo/*; do [ -e "run/$${file##*/}" ] || cp "$$file" run/; done
	@stamp="$(CURDIR)/run/.kandrel-started"; trap 'rm -f "$$stamp"' EXIT; \
	  trap 'exit 130' INT TERM HUP; touch "$$stamp"; status=0; \
	  (cd run && ../build-release/kandrel) || status=$$?; \
	  scripts/after-run "$(CURDIR)/run" "$$stamp"; \
	  [ $$status -eq 1 ] || { echo "kandrel ended with status $$status"; exit 1; }

test: build
	ctest --preset dev -j $(JOBS)

# The whole test suite, end-to-end runs included, under AddressSanitizer and
# UndefinedBehaviorSanitizer; any report fails it.
sanitize:
	scripts/install-deps $(TEST_PACKAGES)
	$(call preset,asan)
	ctest --preset asan -j $(JOBS)

# Every libFuzzer target for FUZZ_SECONDS each (clang, sanitizers on).
FUZZ_SECONDS ?= 60
fuzz:
	fuzz/run $(FUZZ_SECONDS)

# Benchmarks, the xmllint comparison, processor time of the pauses and peak
# memory.
bench:
	bench/run

# Line and branch coverage of src/ from the whole test suite.
coverage:
	scripts/coverage

# Installs the program, its manual page and its documentation under PREFIX.
install: release
	cmake --install build-release --prefix $(PREFIX)

# Removes from PREFIX what make install put there.
uninstall: release
	scripts/uninstall build-release $(PREFIX)

# The Debian package kandrel_VERSION_ARCH.deb, in build-release/: the same
# bytes from the same source, whenever and wherever it is built. Every member
# is stamped with the source's date (scripts/source-date-epoch), and CPack
# runs under the umask 022, since the modes of the archive's members are
# those of the files it stages.
package: release
	scripts/install-deps dpkg-dev file
	cd build-release && umask 022 && \
	  SOURCE_DATE_EPOCH=$$(../scripts/source-date-epoch) cpack -G DEB

format:
	clang-format -i $(SOURCES)

format-check:
	clang-format --dry-run --Werror $(SOURCES)

# Removes the build folders; run/, where a user's collection lives, stays.
clean:
	rm -rf build build-*

# Removes run/ and the collection in it.
clean-run:
	rm -rf run
