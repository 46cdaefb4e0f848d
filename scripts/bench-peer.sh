#!/usr/bin/env bash
# The peer benchmark: vantrel and the Node worker of bench/peer (zeebe-node) on the same
# end-to-end workload, one after the other, on fresh stand-ins for each run. Installs the
# peer's packages with `npm ci` first (only here, never for the tests).
set -euo pipefail
build=${1:-build-bench}
shift || true
root=$(cd "$(dirname "$0")/.." && pwd)
export no_proxy=127.0.0.1,localhost NO_PROXY=127.0.0.1,localhost
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "bench-peer: installing nodejs and npm"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends nodejs npm >/dev/null
fi
(cd "$root/bench/peer" && npm ci --no-audit --no-fund --loglevel=error)
exec "$build/bench/e2e/e2e_bench" --workers vantrel,peer --runs 3 --poll-interval-ms 5 "$@"
