# Thin wrapper around CMake presets; all build logic lives in CMakeLists.txt.
JOBS ?= $(shell nproc)
# kelvane's log level in `make run` (error, warn, info or debug).
LOG_LEVEL ?= warn
WERROR := $(if $(CI),-DKELVANE_WERROR=ON,)

.PHONY: build run run-app test test-dev test-tsan bench fuzz fuzz-smoke format format-check clean deps

deps:
	bash scripts/install-deps

build:
	cmake --preset dev $(WERROR)
	cmake --build --preset dev -j $(JOBS)

# The example in the foreground until Ctrl+C (scripts/run-example): an optimised build of only
# what running needs (the run preset's targets), then kelvane with the example's services.
run: deps
	cmake --preset release $(WERROR)
	cmake --build --preset run -j $(JOBS)
	LOG_LEVEL=$(LOG_LEVEL) bash scripts/run-example build/release

# The desktop application in the foreground (a display is needed): an optimised build of it and
# of the Kelvane service it runs, then its window, in embedded mode unless the Kelvane system
# service answers. Closing the window (and answering "Yes") or Ctrl+C ends it.
run-app: deps
	cmake --preset release $(WERROR)
	cmake --build --preset run-app -j $(JOBS)
	build/release/apps/tovira/tovira

# Everything CI runs, one step after the other, so the first failure stops the run: the format
# check, every test under ASan and UBSan (the fuzz corpora replayed among them), the concurrent
# tests under TSan, then a short run of every fuzz target.
test: deps
	$(MAKE) format-check
	$(MAKE) test-dev
	$(MAKE) test-tsan
	$(MAKE) fuzz-smoke

test-dev: build
	ctest --preset dev

# ThreadSanitizer over the test programs whose code runs on several threads (the label "tsan"):
# scripts/test-tsan runs their tests and fails on a report from any process they started.
test-tsan:
	cmake --preset tsan $(WERROR)
	cmake --build --preset tsan -j $(JOBS)
	bash scripts/test-tsan

bench:
	cmake --preset release $(WERROR)
	cmake --build --preset release -j $(JOBS)
	bash services/kelvane/bench/run-all build/release

fuzz:
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)

# FUZZ_SECONDS (default 60) is the fuzzing time of each target; all run at once.
fuzz-smoke: fuzz
	bash scripts/fuzz-smoke build/fuzz

format:
	bash scripts/format

format-check:
	bash scripts/format --check

clean:
	rm -rf build
