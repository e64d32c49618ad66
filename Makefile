# Thin wrapper around CMake presets; all build logic lives in CMakeLists.txt.
JOBS ?= $(shell nproc)
WERROR := $(if $(CI),-DKELVANE_WERROR=ON,)

.PHONY: build test bench fuzz clean deps

deps:
	bash scripts/install-deps

build:
	cmake --preset dev $(WERROR)
	cmake --build --preset dev -j $(JOBS)

test: deps
	cmake --preset dev $(WERROR)
	cmake --build --preset dev -j $(JOBS)
	ctest --preset dev

bench:
	cmake --preset release $(WERROR)
	cmake --build --preset release -j $(JOBS)
	bash services/kelvane/bench/run-all build/release

fuzz:
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)

clean:
	rm -rf build
