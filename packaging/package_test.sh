#!/usr/bin/env bash
# Checks of the Debian package, run by ctest (label "package"). The package is built once by
# the "build" step into WORK and looked at, never installed, by the other steps:
#   package_test.sh STEP WORK BUILD_DIR SOURCE_DIR VERSION
# STEP: build, contents, control, program, metrics, unit, confined, lintian.
set -uo pipefail

step=$1 work=$2 build_dir=$3 source_dir=$4 version=$5
deb_name="vantrel_${version}_amd64.deb"
deb="$work/$deb_name"
root="$work/root"       # the package's files (dpkg-deb -x)
control="$work/control" # its control files (dpkg-deb -e)

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
ok() { echo "ok: $*"; }
finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
  fi
  exit 0
}
need_package() {
  [ -f "$deb" ] || { echo "FAIL: $deb is missing: the build step did not make it"; exit 1; }
}

# The servers a step starts, ended when the step exits (its trap runs stop_all).
pids=()
stop_all() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
}
# first_closed_folder PATH: the first folder on the way to PATH (PATH included) that uid
# 65534 may not enter, or nothing when it may walk all the way.
first_closed_folder() {
  local path
  path=$(readlink -f "$1") || { echo "$1"; return; }
  local walked=
  local part
  IFS=/ read -ra parts <<<"${path#/}"
  for part in / "${parts[@]}"; do
    [ "$part" = / ] && walked=/ || walked="${walked%/}/$part"
    if ! setpriv --reuid=65534 --regid=65534 --clear-groups test -x "$walked" 2>/dev/null; then
      echo "$walked"
      return
    fi
  done
}
# http_get PORT PATH: the whole answer of a plain HTTP/1.0 GET, spoken by bash itself.
http_get() {
  exec 3<>"/dev/tcp/127.0.0.1/$1" || return 1
  printf 'GET %s HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' "$2" >&3
  cat <&3
  exec 3<&-
}

case "$step" in
build)
  rm -rf "$work" && mkdir -p "$work" || exit 1
  # The same CPack configuration `make package` uses, with its output in WORK so the test
  # leaves build/ alone.
  if ! (cd "$build_dir" && cpack -G DEB --config CPackConfig.cmake -B "$work"); then
    echo "FAIL: cpack failed"
    exit 1
  fi
  made=$(cd "$work" && ls ./*.deb 2>/dev/null | sed 's#^\./##')
  [ "$made" = "$deb_name" ] || { echo "FAIL: cpack made '$made', want exactly $deb_name"; exit 1; }
  dpkg-deb -x "$deb" "$root" || { echo "FAIL: dpkg-deb -x"; exit 1; }
  dpkg-deb -e "$deb" "$control" || { echo "FAIL: dpkg-deb -e"; exit 1; }
  ok "built $deb_name, extracted into $root"
  ;;

contents)
  need_package
  listing=$(dpkg-deb -c "$deb") || { echo "FAIL: dpkg-deb -c"; exit 1; }
  echo "$listing"
  # path, mode
  while read -r path mode; do
    line=$(awk -v p="./$path" '$6 == p' <<<"$listing")
    if [ -z "$line" ]; then
      fail "$path is not in the package"
    elif [ "$(awk '{print $1}' <<<"$line")" != "$mode" ]; then
      fail "$path has mode $(awk '{print $1}' <<<"$line"), want $mode"
    else
      ok "$path $mode"
    fi
  done <<EOF
usr/bin/vantrel -rwxr-xr-x
lib/systemd/system/vantrel.service -rw-r--r--
etc/vantrel/vantrel.yaml -rw-r--r--
usr/share/doc/vantrel/README.md -rw-r--r--
usr/share/doc/vantrel/copyright -rw-r--r--
usr/share/doc/vantrel/changelog.gz -rw-r--r--
usr/share/doc/vantrel/examples/vantrel.yaml -rw-r--r--
usr/share/doc/vantrel/examples/vantrel.service -rw-r--r--
usr/share/doc/vantrel/examples/vantrel.env -rw-r--r--
usr/share/man/man1/vantrel.1.gz -rw-r--r--
EOF
  # Every entry belongs to root, every directory is 0755, and nothing lands outside the
  # system's own trees (no /usr/local, no build paths).
  bad_owner=$(awk '$2 != "root/root"' <<<"$listing")
  [ -z "$bad_owner" ] && ok "all entries root/root" || fail "entries not owned by root/root: $bad_owner"
  bad_dir=$(awk '$1 ~ /^d/ && $1 != "drwxr-xr-x"' <<<"$listing")
  [ -z "$bad_dir" ] && ok "all directories 0755" || fail "directories not 0755: $bad_dir"
  stray=$(awk '{print $6}' <<<"$listing" | grep -vE '^\./((etc|lib|usr)/.*)?$' || true)
  stray+=$(awk '{print $6}' <<<"$listing" | grep -E '^\./usr/local/' || true)
  [ -z "$stray" ] && ok "nothing outside /etc, /lib and /usr" || fail "unexpected paths: $stray"

  # The shipped configuration and documentation are the project's own files.
  cmp -s "$root/etc/vantrel/vantrel.yaml" "$source_dir/examples/vantrel.yaml" &&
    ok "/etc/vantrel/vantrel.yaml is examples/vantrel.yaml" || fail "/etc/vantrel/vantrel.yaml differs from examples/vantrel.yaml"
  cmp -s "$root/lib/systemd/system/vantrel.service" "$source_dir/examples/vantrel.service" &&
    ok "the unit is examples/vantrel.service" || fail "the packaged unit differs from examples/vantrel.service"
  cmp -s "$root/usr/share/doc/vantrel/README.md" "$source_dir/README.md" &&
    ok "README.md is the project's" || fail "the packaged README.md differs from the project's"

  # Each file under /etc is a conffile, and each conffile is a file of the package.
  etc_files=$(cd "$root" && find etc -type f | sed 's#^#/#' | sort)
  conffiles=$(sort "$control/conffiles" 2>/dev/null)
  [ -n "$etc_files" ] && [ "$etc_files" = "$conffiles" ] && ok "conffiles: $conffiles" ||
    fail "conffiles ($conffiles) differ from the files under /etc ($etc_files)"

  # The changelog's latest entry is this version; it and the manual page are gzip files
  # without a stored name (gzip -9n).
  top=$(gzip -dc "$root/usr/share/doc/vantrel/changelog.gz" | head -n 1)
  [[ "$top" == "vantrel ($version) "* ]] && ok "changelog starts: $top" || fail "changelog's latest entry is '$top', want version $version"
  for gz in usr/share/doc/vantrel/changelog.gz usr/share/man/man1/vantrel.1.gz; do
    name=$(gzip -lvN "$root/$gz" 2>/dev/null | awk 'NR == 2 {print $NF}')
    # gzip -lN prints the stored name, or the file's own name without .gz when none is stored.
    [ "$name" = "$root/${gz%.gz}" ] && ok "$gz stores no name" || fail "$gz stores the name '$name'"
  done

  # The program is stripped: no symbol table, no debug sections.
  sections=$(readelf -S -W "$root/usr/bin/vantrel") || fail "readelf on usr/bin/vantrel"
  grep -qE '\.symtab|\.debug_' <<<"$sections" && fail "usr/bin/vantrel is not stripped" || ok "usr/bin/vantrel is stripped"
  finish
  ;;

control)
  need_package
  info=$(dpkg-deb -I "$deb") || { echo "FAIL: dpkg-deb -I"; exit 1; }
  echo "$info"
  field() { dpkg-deb -f "$deb" "$1"; }
  while IFS='|' read -r name want; do
    got=$(field "$name")
    [ "$got" = "$want" ] && ok "$name: $got" || fail "$name is '$got', want '$want'"
  done <<EOF
Package|vantrel
Version|$version
Architecture|amd64
Section|net
Priority|optional
EOF
  for name in Maintainer Description; do
    [ -n "$(field "$name")" ] && ok "$name present" || fail "$name missing"
  done
  [[ "$(field Maintainer)" =~ \<[^@\>]+@[^\>]+\>$ ]] && ok "Maintainer has an address" || fail "Maintainer has no address"
  [ "$(field Description | wc -l)" -gt 1 ] && ok "Description has an extended part" || fail "Description has no extended part"

  # Depends is computed from the libraries of the program: every library it needs comes from
  # a package that Depends names.
  depends=$(field Depends)
  [ -n "$depends" ] || fail "Depends missing"
  names=$(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ .*//' | sort -u)
  needed=$(readelf -d "$root/usr/bin/vantrel" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  [ -n "$needed" ] || fail "usr/bin/vantrel needs no shared library: not a dynamic program?"
  declare -A path_of
  for soname in $needed; do
    path_of[$soname]=$(ldconfig -p | awk -v s="$soname" '$1 == s && $2 ~ /x86-64/ {print $NF; exit}')
  done
  # ldconfig names /lib or /usr/lib; dpkg knows the file under the one its package used
  # (merged /usr). One dpkg -S for all: each call reads the whole package database.
  candidates=()
  for path in "${path_of[@]}"; do
    candidates+=("$path" "/usr${path#/usr}" "${path#/usr}")
  done
  owners=$(dpkg -S "${candidates[@]}" 2>/dev/null)
  for soname in $needed; do
    path=${path_of[$soname]}
    pkg=$(awk -v a="/usr${path#/usr}" -v b="${path#/usr}" \
      '$NF == a || $NF == b {sub(/:.*/, "", $1); print $1; exit}' <<<"$owners")
    if [ -z "$pkg" ]; then
      fail "no Debian package holds $soname (${path:-not found by ldconfig})"
    elif grep -qx "$pkg" <<<"$names"; then
      ok "$soname: $pkg in Depends"
    else
      fail "$soname comes from $pkg, which Depends does not name"
    fi
  done

  # libcurl is loaded at run time (dlopen), not named in the program's NEEDED list.
  if grep -qx libcurl4 <<<"$names"; then
    ok "libcurl.so.4 (loaded when first called): libcurl4 in Depends"
  else
    fail "libcurl.so.4 is loaded at run time, but Depends does not name libcurl4"
  fi

  # Maintainer scripts are executable shell scripts that parse.
  for script in postinst prerm postrm; do
    if [ ! -x "$control/$script" ]; then
      fail "$script missing or not executable"
    elif ! sh -n "$control/$script"; then
      fail "$script does not parse"
    else
      ok "$script"
    fi
  done
  finish
  ;;

program)
  need_package
  bin="$root/usr/bin/vantrel"
  out=$("$bin" --version 2>&1); rc=$?
  [ $rc -eq 0 ] && [ "$out" = "vantrel version v$version" ] && ok "--version: $out" ||
    fail "--version gave status $rc and '$out', want 0 and 'vantrel version v$version'"
  # The unit keeps status 2 from restarting: the packaged program gives it for a refused
  # command line.
  out=$("$bin" 2>&1); rc=$?
  [ $rc -eq 2 ] && ok "no --conf: status 2" || fail "no --conf gave status $rc, want 2: $out"
  finish
  ;;

metrics)
  need_package
  # The packaged program, run from the extracted tree, serves /metrics. Redis is the one
  # backend a start needs; the gateway's address leads nowhere (the worker keeps asking, the
  # endpoint does not care).
  bin="$root/usr/bin/vantrel"
  run="$work/metrics-run"
  rm -rf "$run" && mkdir -p "$run" || exit 1
  trap stop_all EXIT
  # shellcheck source=../scripts/loopback.sh
  source "$source_dir/scripts/loopback.sh"
  start_redis "$run" || { echo "FAIL: redis-server did not start: $(tail -n 3 "$run/redis.log")"; exit 1; }
  pids+=("$REDIS_PID")
  redis_port=$REDIS_PORT
  metrics_port=$(free_port) || { echo "FAIL: no free port"; exit 1; }
  cat >"$run/vantrel.yaml" <<YAML
flowTypeName: userApprove
log:
  level: 4
  format: text
  output: stderr
zeebe:
  gatewayAddress: 127.0.0.1:$(free_port)
  usePlaintextConnection: true
redis:
  addrs: [127.0.0.1:$redis_port]
api:
  host: http://127.0.0.1:$(free_port)
YAML
  # Should another process take the metrics port first, the program stops at once: start it
  # again on another port.
  for attempt in 1 2 3; do
    no_proxy=127.0.0.1,localhost VANTREL_METRICS_ADDRESS="127.0.0.1:$metrics_port" \
      "$bin" --conf "$run/vantrel.yaml" 2>"$run/vantrel.log" &
    vantrel_pid=$!
    pids+=($vantrel_pid)
    page=
    for _ in $(seq 1 200); do
      page=$(http_get "$metrics_port" /metrics 2>/dev/null) && [[ "$page" == "HTTP/1."*" 200 "* ]] && break
      page=
      kill -0 "$vantrel_pid" 2>/dev/null || break
      sleep 0.1
    done
    [ -n "$page" ] && break
    grep -q "metrics: cannot listen on .*Address already in use" "$run/vantrel.log" || break
    [ $attempt -lt 3 ] || break
    wait "$vantrel_pid" 2>/dev/null
    metrics_port=$(free_port) || break
  done
  if [ -z "$page" ]; then
    fail "no /metrics page on 127.0.0.1:$metrics_port; the program's log:
$(tail -n 20 "$run/vantrel.log")"
  else
    grep -q "^vantrel_build_info{version=\"v$version\"} 1" <<<"${page//$'\r'/}" &&
      ok "/metrics answers with vantrel_build_info{version=\"v$version\"} 1" ||
      fail "/metrics lacks vantrel_build_info for v$version: $(head -c 600 <<<"$page")"
  fi
  kill -TERM "$vantrel_pid" 2>/dev/null
  wait "$vantrel_pid"
  rc=$?
  pids=("${pids[0]}")  # redis-server; the program has been waited for
  [ $rc -eq 0 ] && ok "stopped with status 0" || fail "status $rc after SIGTERM: $(tail -n 5 "$run/vantrel.log")"
  finish
  ;;

unit)
  need_package
  unit="$root/lib/systemd/system/vantrel.service"
  # verify wants ExecStart's program on this machine: a copy of the unit that runs the
  # extracted one is checked, the rest byte for byte the packaged unit.
  mkdir -p "$work/verify" && sed "s#^ExecStart=/usr/bin/vantrel #ExecStart=$root/usr/bin/vantrel #" "$unit" >"$work/verify/vantrel.service"
  out=$(systemd-analyze verify --man=no "$work/verify/vantrel.service" 2>&1)
  [ $? -eq 0 ] && [ -z "$out" ] && ok "systemd-analyze verify" || fail "systemd-analyze verify refused the unit or warned: $out"
  value() { sed -n "s/^$1=//p" "$unit" | tail -n 1; }
  while IFS='|' read -r key want; do
    got=$(value "$key")
    [ "$got" = "$want" ] && ok "$key=$got" || fail "$key is '$got', want '$want'"
  done <<'EOF'
DynamicUser|yes
Restart|on-failure
RestartPreventExitStatus|2
EnvironmentFile|-/etc/vantrel/vantrel.env
LoadCredential|redis-password:/etc/vantrel/redis-password
LogsDirectory|vantrel
WantedBy|multi-user.target
EOF
  # Without the credential file the empty stand-in keeps the start from failing; a secret
  # in SetCredential= would be readable by any user over D-Bus.
  [ "$(value SetCredential)" = 'redis-password:\n' ] && ok "SetCredential is the empty stand-in" ||
    fail "SetCredential is '$(value SetCredential)', want the stand-in 'redis-password:\n' and no secret"
  # systemd must wait longer than the program's own bound on a stop (25 s by default).
  stop=$(value TimeoutStopSec)
  [[ "$stop" =~ ^[0-9]+$ ]] && [ "$stop" -gt 25 ] && ok "TimeoutStopSec=$stop" || fail "TimeoutStopSec '$stop' is not above 25 s"

  # ExecStart runs the packaged program itself, with the packaged configuration and nothing
  # else: no shell, no env, no variable systemd would paste into the arguments, which every
  # user reads in /proc/PID/cmdline. No other command and no Environment= line (shown to
  # every user by systemctl show) is there to carry a secret either.
  exec_start=$(value ExecStart)
  [ "$exec_start" = "/usr/bin/vantrel --conf /etc/vantrel/vantrel.yaml" ] && [ -x "$root/usr/bin/vantrel" ] &&
    [ -f "$root/etc/vantrel/vantrel.yaml" ] && ok "ExecStart=$exec_start, both packaged" ||
    fail "ExecStart is '$exec_start', want the packaged '/usr/bin/vantrel --conf /etc/vantrel/vantrel.yaml'"
  others=$(grep -E '^(Exec[A-Za-z]+|Environment)=' "$unit" | grep -v '^ExecStart=' || true)
  [ -z "$others" ] && ok "no other command, no Environment=" || fail "lines that could carry a secret: $others"

  # The hardening as systemd rates it: 0 is locked down, 10 exposed.
  report=$(systemd-analyze security --offline=true "$unit" 2>&1)
  level=$(sed -n 's/.*Overall exposure level for vantrel\.service: \([0-9.]*\).*/\1/p' <<<"$report")
  if [ -z "$level" ]; then
    fail "systemd-analyze security gave no exposure level: $report"
  elif awk -v l="$level" 'BEGIN { exit !(l <= 2.0) }'; then
    ok "exposure level $level (at most 2.0)"
  else
    fail "exposure level $level, want at most 2.0:
$(grep '✗' <<<"$report")"
  fi
  finish
  ;;

confined)
  need_package
  # The packaged program run as the unit runs it, as far as that goes without systemd: an
  # unprivileged user with no capabilities and no way to gain any (DynamicUser=,
  # CapabilityBoundingSet=, NoNewPrivileges=), the Redis password only in a credential file
  # under CREDENTIALS_DIRECTORY (LoadCredential=), against a redis-server that requires it,
  # with the gateway and platform stand-ins handing it the demo's jobs and the metrics
  # endpoint on. strace records every system call the worker makes, and the record is held
  # against the unit's own SystemCallFilter=, RestrictAddressFamilies= and
  # MemoryDenyWriteExecute=. Beyond this test: the seccomp filter as systemd builds it,
  # PrivateTmp=, PrivateDevices=, ProtectHome=, PrivateUsers=, and the paths this run does
  # not take (TLS, OAuth tokens, a Redis Cluster).
  unit="$root/lib/systemd/system/vantrel.service"
  gateway_bin="$build_dir/testing/gateway/gateway-standin"
  platform_bin="$build_dir/testing/platform/platform-standin"
  for tool in strace setpriv redis-cli "$gateway_bin" "$platform_bin"; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/install-deps.sh; the stand-ins are build targets)"; exit 1; }
  done
  # The run's user must walk to the program and its files. The build tree may lie in a
  # folder it cannot enter (a checkout under /root or in a 0700 temporary folder), so the
  # package and the run's files go to a folder of their own under the first temporary
  # folder that uid 65534 may enter.
  run=
  denied=
  for parent in "${TMPDIR:-/tmp}" /tmp /var/tmp; do
    blocker=$(first_closed_folder "$parent")
    if [ -z "$blocker" ]; then
      run=$(mktemp -d "$parent/vantrel-confined.XXXXXX") && break
    else
      denied+=" $blocker"
    fi
  done
  [ -n "$run" ] || { echo "FAIL: uid 65534 may enter none of the temporary folders: denied by$denied"; exit 1; }
  chmod 0755 "$run"
  cp -a "$root" "$run/package" || { echo "FAIL: cannot copy the package's files to $run"; exit 1; }
  bin="$run/package/usr/bin/vantrel"
  worker="$run/worker" # the worker's own files: its user owns them, as systemd arranges
  mkdir -p "$worker/credentials" "$worker/logs" "$worker/strace" "$run/tasks" || exit 1
  # The run's folder goes with the step; kept when a check failed, for a look at its logs.
  trap 'rc=$?; stop_all; if [ $rc -eq 0 ]; then rm -rf "$run"; else echo "the run'"'"'s files: $run"; fi' EXIT
  # shellcheck source=../scripts/loopback.sh
  source "$source_dir/scripts/loopback.sh"

  # A password with the characters a shell or an env file would mangle.
  password='pw with spaces, $dollar, "quotes" '"'"'and'"'"' \backslash'
  start_redis "$run" || { echo "FAIL: redis-server did not start: $(tail -n 3 "$run/redis.log")"; exit 1; }
  pids+=("$REDIS_PID")
  redis-cli -p "$REDIS_PORT" config set requirepass "$password" >/dev/null || { echo "FAIL: requirepass"; exit 1; }
  [[ "$(redis-cli -p "$REDIS_PORT" ping 2>&1)" == *NOAUTH* ]] || { echo "FAIL: redis-server answers without the password"; exit 1; }
  redis-cli -p "$REDIS_PORT" --no-auth-warning -a "$password" HSET authToken demo \
    "{\"tokenType\":\"Bearer\",\"accessToken\":\"demo-token\",\"expiresAt\":$(($(date +%s) + 86400))}" >/dev/null
  "$platform_bin" --seed "$source_dir/examples/demo/platform.jsonl" --save-dir "$run/tasks" >"$run/platform.out" 2>&1 &
  pids+=($!)
  "$gateway_bin" --port 0 --jobs "$source_dir/examples/demo/jobs.jsonl" --print-fails >"$run/gateway.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 100); do
    grep -q '^listening' "$run/platform.out" && grep -q '"listening"' "$run/gateway.out" && break
    sleep 0.1
  done
  platform=$(sed -n 's/^listening //p' "$run/platform.out")
  gateway=$(sed -n 's/.*"address":"\([^"]*\)".*/\1/p' "$run/gateway.out" | head -n 1)
  [ -n "$platform" ] && [ -n "$gateway" ] || { echo "FAIL: the stand-ins did not start"; exit 1; }
  jobs=$(grep -c . "$source_dir/examples/demo/jobs.jsonl")

  # The configuration file and the environment hold stale passwords: the credential wins.
  cat >"$run/vantrel.yaml" <<YAML
flowTypeName: userApprove
log:
  level: 4
  format: text
  output: file
  outputFile: $worker/logs/vantrel.log
zeebe:
  gatewayAddress: $gateway
  usePlaintextConnection: true
redis:
  addrs: [localhost:$REDIS_PORT]
  password: stale-file-password
api:
  host: $platform
  timeout: 5
YAML
  chmod 0644 "$run/vantrel.yaml"
  # As systemd writes it: the content as the file holds it, echo's newline included.
  printf '%s\n' "$password" >"$worker/credentials/redis-password"
  chmod 0400 "$worker/credentials/redis-password" && chmod 0500 "$worker/credentials"
  chown -R 65534:65534 "$worker" || { echo "FAIL: cannot hand $worker to uid 65534"; exit 1; }
  # run_worker CREDENTIALS_DIRECTORY COMMAND...: COMMAND as the unit's user would run it,
  # without CREDENTIALS_DIRECTORY when that is empty. In a mount namespace of its own, the
  # root file system is read-only but for the log directory (ProtectSystem=strict,
  # LogsDirectory=) and /proc shows only the processes of its user (ProtectProc=invisible,
  # ProcSubset=pid), mounted as systemd mounts them.
  run_worker() {
    local creds=$1
    shift
    unshare --mount --propagation private sh -c '
      logs=$1 trace=$2
      shift 2
      mount --bind "$logs" "$logs" && mount --bind "$trace" "$trace" && mount -o remount,bind,ro / &&
        mount -t proc -o subset=pid,hidepid=invisible proc /proc || exit 125
      exec "$@"' sh "$worker/logs" "$worker/strace" \
      setpriv --reuid=65534 --regid=65534 --clear-groups --no-new-privs --bounding-set=-all --inh-caps=-all \
      env -i PATH=/usr/bin:/bin no_proxy=127.0.0.1,localhost ${creds:+CREDENTIALS_DIRECTORY="$creds"} \
      REDIS.PASSWORD=stale-env-password VANTREL_METRICS_ADDRESS="127.0.0.1:$metrics_port" "$@"
  }
  metrics_port=$(free_port) || { echo "FAIL: no free port"; exit 1; }

  # Without the credential the stale passwords are refused and the start fails.
  run_worker "" timeout 60 "$bin" --conf "$run/vantrel.yaml" >"$run/nocred.out" 2>&1
  rc=$?
  refusal=$(grep -ho -m 1 'WRONGPASS[^"]*' "$worker/logs/vantrel.log" "$run/nocred.out" 2>/dev/null | head -n 1)
  [ $rc -eq 1 ] && [ -n "$refusal" ] && ok "without the credential: status 1, Redis said $refusal" ||
    fail "without the credential: status $rc, want 1 after WRONGPASS: $(tail -n 5 "$run/nocred.out" "$worker/logs/vantrel.log" 2>/dev/null)"

  run_worker "$worker/credentials" strace -f -qq -s 256 -o "$worker/strace/trace" "$bin" --conf "$run/vantrel.yaml" \
    >"$run/worker.out" 2>&1 &
  strace_pid=$!
  pids+=($strace_pid)
  deadline=$((SECONDS + 90))
  page=
  while :; do
    saved=$(grep '^saved ' "$run/platform.out" | cut -d' ' -f2 | sort -u | grep -c . || true)
    failed=$(grep -o '"jobKey":[0-9-]*' "$run/gateway.out" | sort -u | grep -c . || true)
    ((saved + failed >= jobs)) && page=$(http_get "$metrics_port" /readyz 2>/dev/null) && break
    kill -0 "$strace_pid" 2>/dev/null || break
    ((SECONDS < deadline)) || break
    sleep 0.2
  done
  if ((saved + failed >= jobs)) && [[ "$page" == *'"redis":"up"'* ]]; then
    ok "with the credential: Redis ready, $saved jobs saved and $failed failed of $jobs"
  else
    fail "with the credential: $saved saved, $failed failed of $jobs, /readyz '${page##*$'\r\n'}'; the log:
$(tail -n 20 "$worker/logs/vantrel.log" "$run/worker.out" 2>/dev/null)"
  fi
  vantrel_pid=$(awk 'NR == 1 {print $1}' "$worker/strace/trace")
  [ -n "$vantrel_pid" ] && kill -TERM "$vantrel_pid" 2>/dev/null
  wait "$strace_pid"
  rc=$?
  pids=("${pids[@]/$strace_pid/}")
  [ $rc -eq 0 ] && ok "stopped with status 0" || fail "status $rc after SIGTERM: $(tail -n 5 "$worker/logs/vantrel.log")"
  if grep -qF -- "$password" "$worker/logs/vantrel.log" "$run/worker.out" "$run/nocred.out"; then
    fail "the password is in the worker's output"
  else
    ok "the password is in none of the worker's output"
  fi

  # Files written: the log alone, in the log directory.
  written=$(grep -E '^[0-9]+ +(open|openat|creat)\(.*O_(WRONLY|RDWR|CREAT)' "$worker/strace/trace" |
    grep -vF "\"$worker/logs/" || true)
  [ -z "$written" ] && ok "files opened for writing only under the log directory" ||
    fail "files opened for writing outside the log directory: $(head -n 5 <<<"$written")"

  # What the unit allows, from the unit itself.
  calls=$(sed -nE 's/^[0-9]+ +([a-z0-9_]+)\(.*/\1/p' "$worker/strace/trace" | sort -u)
  [ -n "$calls" ] || { echo "FAIL: the trace holds no system call"; exit 1; }
  # expand NAME: the system calls of a set (@group, recursively) or the call itself.
  expand() {
    if [[ $1 == @* ]]; then
      local member
      for member in $(systemd-analyze syscall-filter "$1" | awk 'NR > 1 && $1 !~ /^#/ {print $1}'); do
        expand "$member"
      done
    else
      echo "$1"
    fi
  }
  allowed= denied=
  while read -r line; do
    if [[ $line == "~"* ]]; then
      denied+=$(for item in ${line#\~}; do expand "$item"; done)$'\n'
    else
      allowed+=$(for item in $line; do expand "$item"; done)$'\n'
    fi
  done < <(sed -n 's/^SystemCallFilter=//p' "$unit")
  permitted=$(comm -23 <(sort -u <<<"$allowed" | grep .) <(sort -u <<<"$denied" | grep .))
  [ -n "$permitted" ] || fail "the unit's SystemCallFilter= permits nothing"
  outside=$(comm -23 <(echo "$calls") <(echo "$permitted") | tr '\n' ' ')
  [ -z "$outside" ] && ok "all $(wc -l <<<"$calls") system calls are in the unit's SystemCallFilter=" ||
    fail "system calls outside the unit's SystemCallFilter=: $outside"

  families=$(sed -nE 's/^[0-9]+ +socket\((AF_[A-Z0-9]+),.*/\1/p' "$worker/strace/trace" | sort -u)
  permitted=$(sed -n 's/^RestrictAddressFamilies=//p' "$unit" | tr ' ' '\n' | sort -u)
  outside=$(comm -23 <(echo "$families") <(echo "$permitted") | tr '\n' ' ')
  [ -n "$families" ] && [ -z "$outside" ] && ok "socket families $(echo $families) are in RestrictAddressFamilies=" ||
    fail "socket families outside RestrictAddressFamilies= ($(echo $permitted)): '$outside' (all: $(echo $families))"

  # MemoryDenyWriteExecute= refuses a mapping both writable and executable, and making any
  # mapping executable after the fact.
  grep -q '^MemoryDenyWriteExecute=yes$' "$unit" || fail "the unit lacks MemoryDenyWriteExecute=yes"
  wx=$(grep -E '^[0-9]+ +((mmap|mprotect|pkey_mprotect)\(.*PROT_WRITE\|PROT_EXEC|(mprotect|pkey_mprotect)\(.*PROT_EXEC|shmat\(.*SHM_EXEC)' "$worker/strace/trace" || true)
  [ -z "$wx" ] && ok "no writable and executable memory, nothing made executable later" ||
    fail "memory MemoryDenyWriteExecute= would refuse: $(head -n 5 <<<"$wx")"
  finish
  ;;

lintian)
  need_package
  # Every tag, warnings and notes included, is shown; errors fail the test.
  out=$(lintian --pedantic --display-info "$deb" 2>&1); rc=$?
  echo "$out"
  errors=$(grep '^E:' <<<"$out" || true)
  # lintian fails on error tags; a failure without one means it did not run through.
  [ $rc -eq 0 ] || [ -n "$errors" ] || fail "lintian ended with status $rc"
  [ -z "$errors" ] && ok "lintian reports no errors" || fail "lintian errors:
$errors"
  finish
  ;;

*)
  echo "unknown step: $step" >&2
  exit 2
  ;;
esac
