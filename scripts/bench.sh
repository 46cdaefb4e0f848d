#!/usr/bin/env bash
# Runs every benchmark built in the given build folder, one after the other.
set -uo pipefail
build=${1:-build-bench}
export no_proxy=127.0.0.1,localhost NO_PROXY=127.0.0.1,localhost
status=0
for b in $(find "$build/bench" -type f -executable -name '*_bench' | sort); do
  echo "== $b"
  "$b" || status=1
done
exit $status
