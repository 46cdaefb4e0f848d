#!/usr/bin/env bash
# The end-to-end demo: a real redis-server holding an access token, the gateway stand-in fed
# with the example approval jobs of examples/demo/, and the platform stand-in, all on free
# loopback ports; vantrel runs against them until every job is saved or failed, with its
# metrics endpoint on a free port. Prints a few metric lines, the saved tasks and the failed
# jobs, then stops everything it started.
set -euo pipefail

BUILD=${1:-build}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN="$ROOT/$BUILD"
DEMO="$ROOT/examples/demo"
WORK=$(mktemp -d /tmp/vantrel-demo.XXXXXX)
export no_proxy=127.0.0.1,localhost NO_PROXY=127.0.0.1,localhost

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

# wait_for FILE TEXT SECONDS: until FILE holds TEXT.
wait_for() {
  local deadline=$((SECONDS + $3))
  until grep -q -- "$2" "$1" 2>/dev/null; do
    if ((SECONDS >= deadline)); then
      echo "demo: timed out waiting for '$2' in $1" >&2
      cat "$1" >&2 || true
      exit 1
    fi
    sleep 0.1
  done
}

# http_get PORT PATH: the answer (status line, headers, body) of a plain HTTP/1.0 GET on
# 127.0.0.1, spoken by bash itself so the demo needs no HTTP client program.
http_get() {
  exec 3<>"/dev/tcp/127.0.0.1/$1" || return 1
  printf 'GET %s HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' "$2" >&3
  cat <&3
  exec 3<&-
}

# free_port and start_redis.
# shellcheck source=loopback.sh
source "$ROOT/scripts/loopback.sh"

start_redis "$WORK" || { echo "demo: could not start redis-server" >&2; exit 1; }
pids+=("$REDIS_PID")
EXPIRES=$(($(date +%s) + 86400))
redis-cli -p "$REDIS_PORT" HSET authToken demo \
  "{\"tokenType\":\"Bearer\",\"accessToken\":\"demo-token\",\"expiresAt\":$EXPIRES}" >/dev/null

mkdir -p "$WORK/tasks"
"$BIN/testing/platform/platform-standin" --seed "$DEMO/platform.jsonl" --save-dir "$WORK/tasks" >"$WORK/platform.out" 2>&1 &
pids+=($!)
"$BIN/testing/gateway/gateway-standin" --port 0 --jobs "$DEMO/jobs.jsonl" --print-fails \
  >"$WORK/gateway.out" 2>&1 &
GATEWAY_PID=$!
pids+=($GATEWAY_PID)
wait_for "$WORK/platform.out" '^listening' 10
wait_for "$WORK/gateway.out" '"listening"' 10
PLATFORM=$(sed -n 's/^listening //p' "$WORK/platform.out")
GATEWAY=$(sed -n 's/.*"address":"\([^"]*\)".*/\1/p' "$WORK/gateway.out" | head -1)
JOBS=$(grep -c . "$DEMO/jobs.jsonl")

cat >"$WORK/vantrel.yaml" <<YAML
runMode: demo
flowTypeName: userApprove
log:
  level: 4
  format: text
zeebe:
  gatewayAddress: $GATEWAY
  usePlaintextConnection: true
redis:
  addrs: [127.0.0.1:$REDIS_PORT]
api:
  host: $PLATFORM
  timeout: 5
YAML

METRICS_PORT=$(free_port) || { echo "demo: no free port for the metrics" >&2; exit 1; }
echo "== vantrel against redis 127.0.0.1:$REDIS_PORT, gateway $GATEWAY, platform $PLATFORM," \
  "metrics on 127.0.0.1:$METRICS_PORT"
VANTREL_METRICS_ADDRESS=127.0.0.1:$METRICS_PORT "$BIN/cmd/vantrel/vantrel" --conf "$WORK/vantrel.yaml" \
  2>"$WORK/vantrel.log" &
VANTREL_PID=$!
pids+=($VANTREL_PID)

# Every job ends as a save or a fail command.
deadline=$((SECONDS + 20))
while :; do
  saved=$(grep '^saved ' "$WORK/platform.out" | cut -d' ' -f2 | sort -u | grep -c . || true)
  failed=$(grep -o '"jobKey":[0-9-]*' "$WORK/gateway.out" | sort -u | grep -c . || true)
  ((saved + failed >= JOBS)) && break
  if ((SECONDS >= deadline)); then
    echo "demo: only $saved saved and $failed failed of $JOBS jobs" >&2
    cat "$WORK/vantrel.log" >&2
    exit 1
  fi
  sleep 0.1
done

# The counters are written when a job's outcome is decided, just after the platform or the
# gateway heard of it: wait until they add up to every job.
deadline=$((SECONDS + 10))
while :; do
  page=$(http_get "$METRICS_PORT" /metrics 2>/dev/null || true)
  counted=$(echo "$page" | awk '/^vantrel_jobs_(saved|existing|failed)_total/ {n += $2} END {print n + 0}')
  ((counted >= JOBS)) && break
  if ((SECONDS >= deadline)); then
    echo "demo: the metrics count $counted of $JOBS jobs" >&2
    break
  fi
  sleep 0.2
done
echo
echo "== metrics (GET http://127.0.0.1:$METRICS_PORT/metrics, a few lines)"
echo "$page" | grep -E '^vantrel_(jobs_[a-z_]+(\{[^}]*\})?|build_info\{[^}]*\}|token_cache_total\{[^}]*\}|platform_requests_total\{[^}]*\}) ' |
  grep -v ' 0$' || true
echo "== readiness (GET /readyz)"
http_get "$METRICS_PORT" /readyz 2>/dev/null | sed -n '1p;$p' || true
echo

kill -TERM "$VANTREL_PID"
wait "$VANTREL_PID" && status=0 || status=$?

echo
echo "== saved approval tasks ($saved)"
for id in $(sed -n 's/^saved \([^ ]*\) .*/\1/p' "$WORK/platform.out"); do
  echo "-- task $id"
  cat "$WORK/tasks/$id.json"
done
echo
echo "== failed jobs ($failed)"
grep '"event":"fail"' "$WORK/gateway.out" |
  sed 's/.*"errorMessage":"\(.*\)","event".*"jobKey":\([0-9-]*\).*"retries":\([0-9-]*\).*/job \2 (retries left \3): \1/'
echo
echo "== service log"
cat "$WORK/vantrel.log"
echo
echo "vantrel exited with status $status"
