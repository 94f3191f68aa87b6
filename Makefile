# qel_encoder: the two commands of the README, plus the developer extras.
#   make demo   install what is missing, build, encode sample frames into demo.webm
#   make test   install what is missing, build, run every test with CTest
#   make fuzz   build the libFuzzer targets with clang and run each for FUZZ_SECONDS
#   make install  build, then install qel_encoder, stripped, into $(DESTDIR)$(PREFIX)/bin
SHELL := /bin/bash
ROOT := $(abspath $(dir $(lastword $(MAKEFILE_LIST))))
JOBS ?= $(shell nproc)
BUILD ?= $(ROOT)/build
# The browser: Debian's chromium through the wrapper that adds --no-sandbox only when run as root.
export ORVANE_PATH ?= $(ROOT)/scripts/orvane-no-sandbox

.PHONY: all bootstrap build demo test test-plain test-asan test-tsan install install-built

all: build

bootstrap:
	@$(ROOT)/scripts/bootstrap

build: bootstrap
	@cmake -S $(ROOT) -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
	@ninja -C $(BUILD) -j $(JOBS)

demo: build
	@$(ROOT)/scripts/demo $(BUILD)/encoder/qel_encoder $(ROOT)/demo.webm

# qel_encoder into $(PREFIX)/bin, the root wrapper orvane-no-sandbox into
# $(PREFIX)/libexec/qel_encoder; DESTDIR goes in front of both (staging, packages).
PREFIX ?= /usr/local
install: build
	@$(MAKE) --no-print-directory install-built

# What is already built in $(BUILD), without building: the install test runs this one.
install-built:
	@DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix $(PREFIX) --strip

# CTest in the build tree $(1), with the environment $(2). What fails is run once more, alone:
# a real browser on a loaded machine has rare timing failures of its own. A test that fails
# twice fails the run; one that passes the second time is named in Testing/flaky.log and in the
# run's last lines, so that it is seen and looked into, not hidden.
define run_ctest
	@cd $(1) && rm -f Testing/Temporary/LastTestsFailed.log Testing/flaky.log && \
	if ! $(2) ctest --output-on-failure -j $(JOBS); then \
	  cp Testing/Temporary/LastTestsFailed.log Testing/first-failures.log && \
	  echo "== running once more what failed" && \
	  $(2) ctest --rerun-failed --output-on-failure -j 1 && \
	  mv Testing/first-failures.log Testing/flaky.log; \
	fi
endef

# Every test three ways: the plain build, address+undefined sanitizers, thread sanitizer. A
# sanitizer report ends the instrumented process with a failing status, so it fails its test.
# The run ends with what failed, and what passed only the second time, so that the last lines
# of a long log say it.
test: bootstrap
	@failed=""; \
	$(MAKE) --no-print-directory test-plain || failed="$$failed plain"; \
	$(MAKE) --no-print-directory test-asan || failed="$$failed asan"; \
	$(MAKE) --no-print-directory test-tsan || failed="$$failed tsan"; \
	$(MAKE) --no-print-directory fuzz-short || failed="$$failed fuzz"; \
	[ -n "$$failed" ] && echo "== failed:$$failed"; \
	for build in plain asan tsan; do \
	  case $$build in plain) dir=$(BUILD);; *) dir=$(BUILD)-$$build;; esac; \
	  [ -s $$dir/Testing/flaky.log ] && sed "s/^/== flaky ($$build, passed the second time): /" $$dir/Testing/flaky.log; \
	  case " $$failed " in *" $$build "*) sed "s/^/$$build: /" $$dir/Testing/Temporary/LastTestsFailed.log 2>/dev/null;; esac; \
	done; \
	[ -z "$$failed" ]

test-plain: build
	@echo "== tests: plain build"
	$(call run_ctest,$(BUILD),)

test-asan: bootstrap
	@echo "== tests: address and undefined-behaviour sanitizers"
	@cmake -S $(ROOT) -B $(BUILD)-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEL_SANITIZE=address > /dev/null
	@ninja -C $(BUILD)-asan -j $(JOBS)
	$(call run_ctest,$(BUILD)-asan,ASAN_OPTIONS=abort_on_error=0:detect_leaks=1 LSAN_OPTIONS=suppressions=$(ROOT)/scripts/lsan.supp UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1)

test-tsan: bootstrap
	@echo "== tests: thread sanitizer"
	@cmake -S $(ROOT) -B $(BUILD)-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEL_SANITIZE=thread > /dev/null
	@ninja -C $(BUILD)-tsan -j $(JOBS)
	$(call run_ctest,$(BUILD)-tsan,TSAN_OPTIONS=halt_on_error=1:exitcode=66:second_deadlock_stack=1)

# Fuzzing: the libFuzzer targets (every *_fuzzer.cc), built with clang 19 in their own tree. Each
# runs for FUZZ_SECONDS on a scratch copy of its seed corpus, <folder>/fuzz_corpus/<target>, so the
# committed corpus stays as it is. A crash, leak, hang or sanitizer report fails the run and leaves
# the input and the log in $(FUZZ_BUILD)/fuzz-run/<target>/.
FUZZ_BUILD ?= $(BUILD)-fuzz
FUZZ_SECONDS ?= 60
FUZZ_SHORT_SECONDS ?= 15
FUZZERS := encoder/input/png_frame_stream_fuzzer encoder/page/webm_message_fuzzer \
  base/logsink/logsink_fuzzer encoder/output/webm_writer/ebml_reader_fuzzer \
  encoder/output/webm_frame_reader_fuzzer encoder/output/av1/av1_config_fuzzer \
  encoder/output/mp4_writer/mp4_writer_fuzzer encoder/page/coded_chunk_message_fuzzer \
  browser/hvx/hvx_message_reader_fuzzer browser/hvx/hvx_nul_framer_fuzzer \
  encoder/input/pixels/png_decoder_fuzzer

.PHONY: fuzz fuzz-short

fuzz: bootstrap
	@cmake -S $(ROOT) -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_COMPILER=clang++-19 -DQEL_FUZZ=ON > /dev/null
	@ninja -C $(FUZZ_BUILD) -j $(JOBS) fuzzers
	@status=0; \
	for fuzzer in $(FUZZERS); do \
	  name=$$(basename $$fuzzer); run=$(FUZZ_BUILD)/fuzz-run/$$name; \
	  rm -rf $$run && mkdir -p $$run/corpus && \
	    cp $(ROOT)/$$(dirname $$fuzzer)/fuzz_corpus/$$name/* $$run/corpus/ || exit 1; \
	  echo "== fuzz: $$name for $(FUZZ_SECONDS) s"; \
	  if $(FUZZ_BUILD)/$$fuzzer -max_total_time=$(FUZZ_SECONDS) -timeout=30 -print_final_stats=1 \
	      -artifact_prefix=$$run/ $$run/corpus > $$run/log 2>&1; then \
	    grep -E '^stat::(number_of_executed_units|average_exec_per_sec)' $$run/log; \
	  else \
	    tail -n 60 $$run/log; echo "fuzz: $$name failed; the input and the log are in $$run"; \
	    status=1; \
	  fi; \
	done; \
	exit $$status

# The short run that `make test` ends with.
fuzz-short:
	@$(MAKE) --no-print-directory fuzz FUZZ_SECONDS=$(FUZZ_SHORT_SECONDS)

# Soak run, not part of `make test`: first 50 short runs back to back under one TMPDIR
# (scripts/run-after-run: every one status 0 with every frame, nothing left but the profile and
# its lock), then SOAK_MINUTES (default 20) of 1280x720 frames at 30 fps through the real browser;
# the encoder's memory and descriptors go to $(BUILD)/soak/stats.csv every 5 s and must stay flat,
# and every frame must be in the video.
SOAK_MINUTES ?= 20

.PHONY: soak

soak: build
	@$(ROOT)/scripts/run-after-run $(BUILD)
	@SOAK_MINUTES=$(SOAK_MINUTES) $(ROOT)/scripts/soak $(BUILD)

# Benchmarks, not part of `make test` or CI. `make bench`: qel_encoder side by side with ffmpeg's
# libvpx-vp9 and with the ceiling of its design on the same streams (made once, kept in
# $(BUILD)/bench-corpus), one table per stream; BENCH_ARGS passes options to scripts/bench (for
# instance --reps 5, --streams page-1280x720, --no-long), then the quality table of
# scripts/bench-quality (BENCH_QUALITY_ARGS), and a far browser's table (scripts/bench --far:
# 20 and 50 ms round trips through a delay proxy beside the direct link; BENCH_FAR_ARGS), the
# WebCodecs route against the coder alone and ffmpeg on every stream with where the time goes, on
# all CPUs and on two (scripts/bench --near; BENCH_NEAR_ARGS), and QEL_PARALLEL=4 against one
# recorder on the 1920x1080 streams (BENCH_PARALLEL_ARGS).
# `make bench-micro`: the libbenchmark
# binaries of our own hot paths.
MICRO_BENCHMARKS := encoder/input/encoder_png_frame_stream_benchmark \
  encoder/recording/encoder_frame_request_benchmark encoder/page/encoder_webm_message_benchmark \
  browser/hvx/hvx_request_benchmark encoder/output/webm_writer/webm_writer_benchmark \
  encoder/output/mp4_writer/mp4_writer_benchmark encoder/input/pixels/encoder_pixels_benchmark \
  encoder/output/webm_muxer/webm_muxer_benchmark

NEAR_STREAMS := page-1280x720,page-1920x1080,indexed-1280x720,indexed-1920x1080

.PHONY: bench bench-quality bench-micro bench-pools

bench: build
	@$(ROOT)/scripts/bench --build $(BUILD) $(BENCH_ARGS)
	@$(ROOT)/scripts/bench --build $(BUILD) --far $(BENCH_FAR_ARGS)
	@$(ROOT)/scripts/bench --build $(BUILD) --near --peers --where --streams $(NEAR_STREAMS) \
	  $(BENCH_NEAR_ARGS)
	@$(ROOT)/scripts/bench --build $(BUILD) --near --peers --cpus 0,1 --streams $(NEAR_STREAMS) \
	  $(BENCH_NEAR_ARGS)
	@$(ROOT)/scripts/bench --build $(BUILD) --parallel --counts 1,4 \
	  --streams page-1920x1080,indexed-1920x1080 $(BENCH_PARALLEL_ARGS)
	@$(ROOT)/scripts/bench-quality --build $(BUILD) $(BENCH_QUALITY_ARGS)

# The quality table alone: bytes, bits per frame and SSIM against ffmpeg, and the codecs' cost.
bench-quality: build
	@$(ROOT)/scripts/bench-quality --build $(BUILD) $(BENCH_QUALITY_ARGS)

bench-micro: build
	@for b in $(MICRO_BENCHMARKS); do echo "== $$b"; $(BUILD)/$$b || exit 1; done

# Pools: many encoders on one browser (scripts/bench-pools), then throughput over 1, 2 and 4
# endpoints of the stand-in pool and the cost of a lost session (scripts/bench-pool-sessions;
# BENCH_POOLS_ARGS passes options to it).
bench-pools: build
	@$(ROOT)/scripts/bench-pools --binary $(BUILD)/encoder/qel_encoder
	@$(ROOT)/scripts/bench-pool-sessions --build $(BUILD) $(BENCH_POOLS_ARGS)
