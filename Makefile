# qel_encoder: the two commands of the README, plus the developer extras.
#   make demo   install what is missing, build, encode sample frames into demo.webm
#   make test   install what is missing, build, run every test with CTest
SHELL := /bin/bash
ROOT := $(abspath $(dir $(lastword $(MAKEFILE_LIST))))
JOBS ?= $(shell nproc)
BUILD ?= $(ROOT)/build
# The browser: Debian's chromium through the wrapper that adds --no-sandbox only when run as root.
export ORVANE_PATH ?= $(ROOT)/scripts/orvane-no-sandbox

.PHONY: all bootstrap build demo test

all: build

bootstrap:
	@$(ROOT)/scripts/bootstrap

build: bootstrap
	@cmake -S $(ROOT) -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
	@ninja -C $(BUILD) -j $(JOBS)

demo: build
	@$(ROOT)/scripts/demo $(BUILD)/encoder/qel_encoder $(ROOT)/demo.webm

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
