# The two commands a newcomer needs are `make run` and `make test`.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps configure build run test test-layers test-lengths test-cpp test-frontend test-e2e test-python test-asan bench clean

all: build

deps:
	@./scripts/install-deps

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

configure: deps $(BUILD_DIR)/build.ninja

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	./$(BUILD_DIR)/tarvo

# The window tests need a display: a virtual one where none is set (decided
# when the recipe runs, after deps may just have installed xvfb).
test-cpp: build
	cd $(BUILD_DIR) && if [ -z "$$DISPLAY" ] && command -v xvfb-run >/dev/null 2>&1; then \
	  xvfb-run -a ctest --output-on-failure -j $(JOBS); else ctest --output-on-failure -j $(JOBS); fi

# ESLint, then Vitest for the page's logic and components.
test-frontend: build
	cd frontend && npm run lint && npm test

# The user's paths end to end: the real client, the fake web service and
# Debian's Chromium driven by playwright-core.
test-e2e: build
	BUILD_DIR=$(BUILD_DIR) node --test --test-concurrency=1 tests/e2e/

# The Python core: its unit and end-to-end tests, and the Python 3.9 syntax check.
test-python: deps
	cd python_core && python3 tests/check_syntax.py && python3 -m unittest discover -s tests -t tests

# Every include stays within the modules its CMake target depends on.
test-layers:
	./scripts/check-layers

# No function of src/ (tests included) is longer than 150 lines.
test-lengths: deps
	./scripts/check-function-length

test: test-layers test-lengths test-cpp test-frontend test-e2e test-python

# The sanitizer tier, built with AddressSanitizer and UBSan in a folder of its
# own: the unit tests of the modules whose code reads outside bytes through
# raw memory (the JSON arenas and packed values, the ZIP directory, the float
# copies, the part-file writer), every concurrency stress test (GoogleTest
# suites whose name ends in Stress; a module that gains one adds its program
# to ASAN_STRESS_TARGETS), the corpus replays of the fuzz targets, and then a
# short fuzzing run of each (FUZZ_SECONDS, seeded mutations of the corpus).
ASAN_BUILD_DIR ?= build-asan
ASAN_UNIT_MODULES ?= app draft draft_template sucai
ASAN_UNIT_LABELS ?= ^unit:(app|draft|draft_template|sucai|fuzz)$$
ASAN_STRESS_TARGETS ?= sucai_test agent_api_test http_test startup_test
ASAN_FUZZ_TARGETS ?= json_replay zip_directory_replay request_head_replay fixed_request_replay
FUZZ_SECONDS ?= 20
# How long each stress test with a second writer of the material database runs.
STRESS_SECONDS ?= 60
ASAN_ENV = ASAN_OPTIONS=abort_on_error=1:detect_stack_use_after_return=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
test-asan: deps
	cmake -S . -B $(ASAN_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVO_SANITIZE=ON
	cmake --build $(ASAN_BUILD_DIR) -j $(JOBS) --target \
	  $(patsubst %,%_test,$(ASAN_UNIT_MODULES)) $(ASAN_STRESS_TARGETS) $(ASAN_FUZZ_TARGETS)
	cd $(ASAN_BUILD_DIR) && $(ASAN_ENV) ctest --output-on-failure --no-tests=error -j $(JOBS) \
	  -L '$(ASAN_UNIT_LABELS)'
	cd $(ASAN_BUILD_DIR) && if [ -z "$$DISPLAY" ] && command -v xvfb-run >/dev/null 2>&1; then X="xvfb-run -a"; fi; \
	  $(ASAN_ENV) TARVO_STRESS_SECONDS=$(STRESS_SECONDS) $$X ctest --output-on-failure --no-tests=error -j $(JOBS) \
	  -R 'Stress\.'
	cd $(ASAN_BUILD_DIR) && $(ASAN_ENV) ./src/app/fuzz/json_replay ../src/app/fuzz/json_corpus 500 $(FUZZ_SECONDS)
	cd $(ASAN_BUILD_DIR) && $(ASAN_ENV) ./src/app/fuzz/zip_directory_replay ../src/app/fuzz/zip_corpus 500 $(FUZZ_SECONDS)
	cd $(ASAN_BUILD_DIR) && $(ASAN_ENV) ./src/platform/http/fuzz/request_head_replay ../src/platform/http/fuzz/head_corpus 500 $(FUZZ_SECONDS)
	cd $(ASAN_BUILD_DIR) && $(ASAN_ENV) ./src/platform/http/fuzz/fixed_request_replay ../src/platform/http/fuzz/corpus 500 $(FUZZ_SECONDS)

bench: build
	./scripts/install-deps --bench
	./bench/run

clean:
	rm -rf $(BUILD_DIR)
