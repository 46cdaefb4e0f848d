# The two commands of the README: `make test` and `make demo`. Everything they need is
# installed by scripts/install-deps.sh (Debian packages only).

BUILD       ?= build
BUILD_TYPE  ?= RelWithDebInfo
JOBS        ?= 2
# Builds from several shells at once take turns on this lock: the machines have 2 cores.
LOCK        := flock /tmp/vantrel-build.lock
CTEST_ARGS  ?=

.PHONY: all deps configure build test demo package bench bench-peer chaos test-asan test-tsan fuzz clean

all: build

deps:
	@bash scripts/install-deps.sh

$(BUILD)/build.ninja: CMakeLists.txt | deps
	@$(LOCK) cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_ARGS) >/dev/null

configure: deps
	@$(LOCK) cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_ARGS) >/dev/null

build: $(BUILD)/build.ninja
	@$(LOCK) cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

demo: build
	@bash scripts/demo.sh $(BUILD)

# Three workers under a fault every few seconds (testing/chaos): CHAOS_SECONDS of faults,
# drawn by CHAOS_SEED (empty: a new seed, printed), with CHAOS_RETRY_BACKOFF as the workers'
# VANTREL_RETRY_BACKOFF (empty: off). The report is also written to $(BUILD)/chaos-report.txt.
CHAOS_SECONDS       ?= 600
CHAOS_SEED          ?=
CHAOS_RETRY_BACKOFF ?= 10
chaos: build
	cd $(BUILD) && no_proxy=127.0.0.1,localhost NO_PROXY=127.0.0.1,localhost ./testing/chaos/chaos \
	  --seconds $(CHAOS_SECONDS) $(if $(CHAOS_SEED),--seed $(CHAOS_SEED)) \
	  --retry-backoff '$(CHAOS_RETRY_BACKOFF)' --report chaos-report.txt

# The Debian package of this build: $(BUILD)/vantrel_<version>_amd64.deb (cmake/package.cmake).
# The program in it is the build's, stripped; `ctest -L package` checks the package.
package: build
	@$(LOCK) cmake --build $(BUILD) -j $(JOBS) --target package

bench: deps
	@$(LOCK) cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTREL_BENCH=ON >/dev/null
	@$(LOCK) cmake --build build-bench -j $(JOBS)
	@bash scripts/bench.sh build-bench

# vantrel beside the Node worker of bench/peer on the same end-to-end workload.
bench-peer: deps
	@$(LOCK) cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTREL_BENCH=ON >/dev/null
	@$(LOCK) cmake --build build-bench -j $(JOBS) --target e2e_bench
	@bash scripts/bench-peer.sh build-bench

# Fuzz targets of fuzz/, built by clang with address and undefined checks in build-fuzz/,
# each run for FUZZ_SECONDS seconds. Findings land in build-fuzz/fuzz-findings/<target>/.
FUZZ_SECONDS ?= 60
fuzz:
	@bash scripts/install-deps.sh --fuzz
	@CC=clang CXX=clang++ $(LOCK) cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DVANTREL_FUZZ=ON -DVANTREL_SANITIZE=address,undefined >/dev/null
	@$(LOCK) cmake --build build-fuzz -j $(JOBS) --target json_fuzz lookup_fuzz lookup_roads_fuzz template_fuzz config_fuzz http_answer_fuzz project_fuzz
	@FUZZ_SECONDS=$(FUZZ_SECONDS) bash scripts/fuzz.sh build-fuzz

test-asan:
	$(MAKE) test BUILD=build-asan BUILD_TYPE=Debug CMAKE_ARGS=-DVANTREL_SANITIZE=address,undefined

test-tsan:
	TSAN_OPTIONS="suppressions=$(CURDIR)/scripts/tsan.supp halt_on_error=1" \
	  $(MAKE) test BUILD=build-tsan BUILD_TYPE=Debug CMAKE_ARGS=-DVANTREL_SANITIZE=thread

clean:
	rm -rf build build-asan build-tsan build-bench build-fuzz
