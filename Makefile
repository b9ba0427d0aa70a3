# Thin wrapper over CMake. `make run` builds and starts the program in a
# scratch folder; `make test` builds and runs every test.
JOBS ?= $(shell nproc)
BUILD ?= build
CMAKE_FLAGS ?=

.PHONY: all build run test sanitize fuzz bench coverage clean format

all: build

build:
	scripts/install-deps
	cmake -S . -B $(BUILD) -DKANDREL_WERROR=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

# The scratch folder run/ is seeded with the demo files, so running the
# program never changes a tracked file.
run: build
	mkdir -p run
	cp demo/* run/
	cd run && ../$(BUILD)/kandrel

test: build
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure

# The whole test suite, end-to-end runs included, under AddressSanitizer and
# UndefinedBehaviorSanitizer; any report fails it.
sanitize:
	$(MAKE) test BUILD=build-asan CMAKE_FLAGS="-DKANDREL_SANITIZE=ON"

# Every libFuzzer target for FUZZ_SECONDS each (clang, sanitizers on).
FUZZ_SECONDS ?= 60
fuzz:
	fuzz/run $(FUZZ_SECONDS)

# Benchmarks, the xmllint comparison, processor time of the pauses and peak
# memory of a full session.
bench:
	bench/run

# Line and branch coverage of src/ from the whole test suite.
coverage:
	scripts/coverage

format:
	clang-format -i src/*.cpp include/*.hpp tests/*.cpp tests/*.hpp fuzz/*.cpp fuzz/*.hpp bench/*.cpp

clean:
	rm -rf build build-* run
