# The two set-up commands of the README are `make run` and `make test`.
SHELL := /bin/bash
.DEFAULT_GOAL := help

JOBS ?= $(shell nproc)
PYTEST := /usr/bin/python3 -m pytest

.PHONY: help run test build build-asan build-mingw unit unit-asan e2e tray clean

help:
	@echo "make run    install what is missing, build the programs, run the gateway in ./run"
	@echo "make test   install what is missing, build, run every test"
	@echo "make tray   build and start the tray supervisor in ./run"

build:
	@cmake --preset default >/dev/null
	@cmake --build --preset default -j $(JOBS)

build-asan:
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)

build-mingw:
	@cmake --preset mingw >/dev/null
	@cmake --build --preset mingw -j $(JOBS)

# Only the programs are built: the unit tests are `make test`'s. The build and the gateway
# run as the person who started `sudo make run` (scripts/run-gateway says who, and why), so
# that build/ stays theirs.
run:
	@scripts/install-deps run
	@scripts/run-gateway --build 'cmake --preset default >/dev/null && \
	  cmake --build --preset default -j $(JOBS) --target zv_programs' build/default/app/Quorvel run

# Tindrel starts the gateway found in its current directory, and the gateway serves its
# own working directory to the network; so, as zelvanor-tray does, Tindrel runs in
# build/tray-launch, whose Quorvel only moves into TRAY_DIR and becomes the built gateway
# there. TRAY_DIR (./run by default) holds the file service's files and no program.
TRAY_DIR ?= run
tray:
	@scripts/install-deps run
	@$(MAKE) --no-print-directory build
	@mkdir -p "$(TRAY_DIR)" build/tray-launch
	@# Earlier versions copied the gateway into ./run, where the network could reach it.
	@rm -f run/Quorvel
	@printf '#!/bin/sh\ncd "$$ZELVANOR_DATA_DIR" && exec "$$ZELVANOR_GATEWAY"\n' \
	  > build/tray-launch/Quorvel.new
	@chmod 755 build/tray-launch/Quorvel.new && mv -f build/tray-launch/Quorvel.new build/tray-launch/Quorvel
	@echo "Tindrel: the gateway serves $(abspath $(TRAY_DIR)) (files of the file service land here)."
	@cd build/tray-launch && ZELVANOR_DATA_DIR="$(abspath $(TRAY_DIR))" \
	  ZELVANOR_GATEWAY="$(CURDIR)/build/default/app/Quorvel" exec ../default/tray/Tindrel

unit: build
	@ctest --preset default -j $(JOBS)

unit-asan: build-asan
	@ctest --preset asan -j $(JOBS)

# The wire suite against the plain, the sanitized and the Windows gateway (under Wine),
# the tray supervisor's suite (the Linux front's three icon forms, X11 and Wayland, and
# Tindrel.exe under Wine), then the packages.
# Separate runs: each folder has its own pytest settings.
e2e: build build-asan build-mingw
	@ZV_GATEWAY=default,asan,wine $(PYTEST) -q -rs tests/e2e
	@$(PYTEST) -q -rs tests/tray
	@$(PYTEST) -q -rs tests/package

# Every stage under a header of its own, each skip with its reason, and a summary of all
# stages at the end (scripts/test-stages); fails when any stage failed.
test:
	@scripts/install-deps test
	@scripts/test-stages $(JOBS)

clean:
	rm -rf build

# Packages, into dist/: the Debian packages (native build) and, from the Windows cross
# build, a per-user NSIS installer and a plain zip. Only the programs are built.
.PHONY: package
package:
	@scripts/install-deps package
	@rm -f dist/zelvanor_*.deb* dist/zelvanor-tray_*.deb* dist/libzelvanor1_*.deb* dist/libzelvanor-dev_*.deb* dist/python3-zelvanor_*.deb* dist/Zelvanor-*-setup.exe* dist/Zelvanor-*-win64.zip*
	@cmake --preset default >/dev/null
	@cmake --build --preset default -j $(JOBS) --target zv_programs
	@cd build/default && cpack -G DEB
	@cmake --preset mingw >/dev/null
	@cmake --build --preset mingw -j $(JOBS) --target zv_windows_installer
	@cd build/mingw && cpack -G ZIP

# The wire suite N times in a row against one gateway (ZV_GATEWAY: default, asan or wine),
# then a table of the tests that failed in any run and how often; fails if any did. Builds
# first, like `make e2e`; needs root.
N ?= 5
ZV_GATEWAY ?= default
.PHONY: flakes
flakes:
	@case "$(ZV_GATEWAY)" in asan) $(MAKE) --no-print-directory build build-asan ;; \
	  wine) $(MAKE) --no-print-directory build build-mingw ;; *) $(MAKE) --no-print-directory build ;; esac
	@scripts/flakes $(N) --gateway $(ZV_GATEWAY)

# Fuzzing (clang's libFuzzer with the address and undefined sanitizers), in its own build
# directory. `make fuzz` runs every target FUZZ_SECONDS each; `make fuzz-smoke` 20 s
# each and fails on any crash. As many targets run at once as there are cores (FUZZ_JOBS
# sets it). Both need root: each target runs in namespaces of its own.
FUZZ_SECONDS ?= 600
FUZZ_SMOKE_SECONDS ?= 20
FUZZ_TARGETS := fuzz_client_stream fuzz_datagram fuzz_splitters fuzz_registration

.PHONY: fuzz-build fuzz fuzz-smoke
fuzz-build:
	@cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZV_SANITIZE=ON -DZV_BUILD_FUZZ=ON \
	  -DZV_BUILD_TESTS=OFF -DZV_BUILD_TRAY=OFF >/dev/null
	@cmake --build build/fuzz -j $(JOBS) --target $(FUZZ_TARGETS)

fuzz: fuzz-build
	@fuzz/run.sh $(FUZZ_SECONDS) $(FUZZ_TARGETS)

fuzz-smoke: fuzz-build
	@fuzz/run.sh $(FUZZ_SMOKE_SECONDS) $(FUZZ_TARGETS)

# Soak: one gateway (build/default) under 61 churning clients and malformed input, in a
# private namespace; fails on a lost relay, growth of memory or descriptors, or no answer.
# `make soak` runs SOAK_SECONDS (30 minutes by default), `make soak-smoke` 30 s.
SOAK_SECONDS ?= 1800

.PHONY: soak soak-smoke
soak: build
	@scripts/soak $(SOAK_SECONDS)

soak-smoke: build
	@scripts/soak 30

# Benchmarks, in a private network namespace on loopback: the relay against a direct TCP
# echo, socat, mosquitto and nats-server (round trips, throughput, a mesh of 61 clients),
# system calls per relayed frame, a 10 MiB download against a lock-step TFTP download,
# peak memory with 61 peers relaying, where the time goes (perf), and micro-benchmarks of
# the hot paths. `make bench` (about ten minutes on two cores; run it on a quiet machine)
# writes docs/BENCHMARKS.md and keeps its figures in build/bench.figures, from which
# `bench/run_bench.py --render build/bench.figures` writes the report again;
# `make bench-quick` runs every setup briefly, to check that the benchmark works, and writes
# build/bench-quick/BENCHMARKS.md. Both need root.
BENCH_TARGETS := Quorvel quorvel-client bench_echo bench_load bench_tftp bench_bare bench_micro bench_lib

.PHONY: bench bench-quick bench-build
bench-build:
	@scripts/install-deps bench
	@cmake --preset default -DZV_BUILD_BENCH=ON >/dev/null
	@cmake --build --preset default -j $(JOBS) --target $(BENCH_TARGETS)

bench: bench-build
	@/usr/bin/python3 bench/run_bench.py --build build/default --out docs/BENCHMARKS.md

bench-quick: bench-build
	@/usr/bin/python3 bench/run_bench.py --build build/default --quick
