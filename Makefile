# Thin wrapper over CMake. `make run` builds and starts the program in a
# scratch folder; `make test` builds and runs every test.
JOBS ?= $(shell nproc)
BUILD ?= build
CMAKE_FLAGS ?=

.PHONY: all build run test clean format

all: build

build:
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

format:
	clang-format -i src/*.cpp include/*.hpp tests/*.cpp tests/*.hpp

clean:
	rm -rf build build-* run
