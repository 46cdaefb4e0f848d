#!/usr/bin/env bash
# Runs each libFuzzer target of <build dir> for FUZZ_SECONDS seconds, one after the other,
# on a scratch copy of its seed corpus in fuzz/corpus/<name>/. Findings (crash-*, timeout-*,
# leak-*, oom-*) are written to <build dir>/fuzz-findings/<name>/; the run fails if any target
# found something. The whole output of each run is kept in <build dir>/fuzz-findings/<name>.log.
set -euo pipefail

build=${1:?usage: fuzz.sh <build dir>}
seconds=${FUZZ_SECONDS:-60}
targets=${FUZZ_TARGETS:-"json_fuzz lookup_fuzz lookup_roads_fuzz template_fuzz config_fuzz http_answer_fuzz project_fuzz"}
root=$(cd "$(dirname "$0")/.." && pwd)
status=0

for t in $targets; do
  work="$build/fuzz-work/$t"
  findings="$build/fuzz-findings/$t"
  mkdir -p "$work" "$findings"
  cp -n "$root/fuzz/corpus/$t/"* "$work/" 2>/dev/null || true
  echo "== $t: $seconds s"
  if ! nice -n 10 "$build/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len=65536 -print_final_stats=1 -artifact_prefix="$findings/" "$work" >"$findings.log" 2>&1; then
    status=1
  fi
  tail -n 25 "$findings.log"
done
exit $status
