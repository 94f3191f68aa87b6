# qel_encoder: the two commands of the README, plus the developer extras.
#   make demo   install what is missing, build, encode sample frames into demo.webm
#   make test   install what is missing, build, run every test with CTest
SHELL := /bin/bash
ROOT := $(abspath $(dir $(lastword $(MAKEFILE_LIST))))
JOBS ?= $(shell nproc)
BUILD ?= $(ROOT)/build
# The browser: Debian's chromium through the wrapper that adds --no-sandbox only when run as root.
export ORVANE_PATH ?= $(ROOT)/scripts/orvane-no-sandbox

.PHONY: all bootstrap build demo test test-plain test-asan test-tsan

all: build

bootstrap:
	@$(ROOT)/scripts/bootstrap

build: bootstrap
	@cmake -S $(ROOT) -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
	@ninja -C $(BUILD) -j $(JOBS)

demo: build
	@$(ROOT)/scripts/demo $(BUILD)/encoder/qel_encoder $(ROOT)/demo.webm

# Every test three ways: the plain build, address+undefined sanitizers, thread sanitizer. A
# sanitizer report ends the instrumented process with a failing status, so it fails its test.
test: bootstrap
	@status=0; \
	$(MAKE) --no-print-directory test-plain || status=1; \
	$(MAKE) --no-print-directory test-asan || status=1; \
	$(MAKE) --no-print-directory test-tsan || status=1; \
	exit $$status

test-plain: build
	@echo "== tests: plain build"
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan: bootstrap
	@echo "== tests: address and undefined-behaviour sanitizers"
	@cmake -S $(ROOT) -B $(BUILD)-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEL_SANITIZE=address > /dev/null
	@ninja -C $(BUILD)-asan -j $(JOBS)
	@cd $(BUILD)-asan && ASAN_OPTIONS=abort_on_error=0:detect_leaks=1 \
	  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

test-tsan: bootstrap
	@echo "== tests: thread sanitizer"
	@cmake -S $(ROOT) -B $(BUILD)-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEL_SANITIZE=thread > /dev/null
	@ninja -C $(BUILD)-tsan -j $(JOBS)
	@cd $(BUILD)-tsan && TSAN_OPTIONS=halt_on_error=1:exitcode=66:second_deadlock_stack=1 \
	  ctest --output-on-failure -j $(JOBS)
