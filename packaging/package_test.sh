#!/usr/bin/env bash
# Checks of the Debian package, run by ctest (label "package"). The package is built once by
# the "build" step into WORK and looked at, never installed, by the other steps:
#   package_test.sh STEP WORK BUILD_DIR SOURCE_DIR VERSION MODULE
# STEP: build, contents, control, program, metrics, unit, lintian. MODULE is the metrics
# module's path as installed (/usr/lib/<multiarch>/vantrel/vantrel-metrics.so).
set -uo pipefail

step=$1 work=$2 build_dir=$3 source_dir=$4 version=$5 module=$6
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
${module#/} -rw-r--r--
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

  # The program and the module are stripped: no symbol table, no debug sections.
  for elf in usr/bin/vantrel "${module#/}"; do
    sections=$(readelf -S -W "$root/$elf") || fail "readelf on $elf"
    grep -qE '\.symtab|\.debug_' <<<"$sections" && fail "$elf is not stripped" || ok "$elf is stripped"
  done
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

  # Depends is computed from the libraries of the program and of the metrics module: every
  # library either needs comes from a package that Depends names.
  depends=$(field Depends)
  [ -n "$depends" ] || fail "Depends missing"
  names=$(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ .*//' | sort -u)
  needed=$(readelf -d "$root/usr/bin/vantrel" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  [ -n "$needed" ] || fail "usr/bin/vantrel needs no shared library: not a dynamic program?"
  module_needed=$(readelf -d "$root$module" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  [ -n "$module_needed" ] || fail "$module needs no shared library: not a shared module?"
  needed=$(printf '%s\n%s\n' "$needed" "$module_needed" | sort -u)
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
  # The packaged program serves /metrics with the packaged module. Run from the extracted
  # tree, it finds the module in its installation's library folder (<bin>/../lib/...), as
  # /usr/bin/vantrel finds it under /usr/lib. Redis is the one backend a start needs; the
  # gateway's address leads nowhere (the worker keeps asking, the endpoint does not care).
  bin="$root/usr/bin/vantrel"
  run="$work/metrics-run"
  rm -rf "$run" && mkdir -p "$run" || exit 1
  pids=()
  stop_all() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  }
  trap stop_all EXIT
  # shellcheck source=../scripts/loopback.sh
  source "$source_dir/scripts/loopback.sh"
  # http_get PORT PATH: the whole answer of a plain HTTP/1.0 GET, spoken by bash itself.
  http_get() {
    exec 3<>"/dev/tcp/127.0.0.1/$1" || return 1
    printf 'GET %s HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' "$2" >&3
    cat <&3
    exec 3<&-
  }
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
    modules=$(grep -o '/[^ ]*vantrel-metrics\.so' "/proc/$vantrel_pid/maps" | sort -u)
    [ "$modules" = "$root$module" ] && ok "the program mapped the packaged module $module" ||
      fail "the program mapped '$modules', want the packaged $root$module"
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
  systemd-analyze verify --man=no "$unit" && ok "systemd-analyze verify" || fail "systemd-analyze verify refused the unit"
  value() { sed -n "s/^$1=//p" "$unit" | tail -n 1; }
  while IFS='|' read -r key want; do
    got=$(value "$key")
    [ "$got" = "$want" ] && ok "$key=$got" || fail "$key is '$got', want '$want'"
  done <<'EOF'
DynamicUser|yes
Restart|on-failure
RestartPreventExitStatus|2
EnvironmentFile|-/etc/vantrel/vantrel.env
WantedBy|multi-user.target
EOF
  # systemd must wait longer than the program's own bound on a stop (25 s by default).
  stop=$(value TimeoutStopSec)
  [[ "$stop" =~ ^[0-9]+$ ]] && [ "$stop" -gt 25 ] && ok "TimeoutStopSec=$stop" || fail "TimeoutStopSec '$stop' is not above 25 s"

  # ExecStart runs the packaged program with the packaged configuration.
  exec_start=$(value ExecStart)
  for path in /usr/bin/vantrel /etc/vantrel/vantrel.yaml; do
    grep -qF -- "$path" <<<"$exec_start" && [ -e "$root$path" ] && ok "ExecStart uses $path, which the package holds" ||
      fail "ExecStart does not use $path or the package lacks it"
  done

  # The password hand-over. systemd pastes "${NAME}" of the unit's environment into the
  # command line and turns "$$" into "$" (systemd.service, "Command lines"); the shell text
  # it then runs, with env in place of the program, must hand REDIS_PASSWORD over as
  # REDIS.PASSWORD byte for byte, and nothing when REDIS_PASSWORD is unset (the file's value
  # stays in force).
  shell_text=$(sed "s/^[^']*'//; s/'\$//" <<<"$exec_start")
  script=${shell_text/\/usr\/bin\/vantrel --conf \/etc\/vantrel\/vantrel.yaml/\/usr\/bin\/env}
  [ "$script" != "$shell_text" ] ||
    fail "ExecStart does not end its shell text with '/usr/bin/vantrel --conf /etc/vantrel/vantrel.yaml'"
  systemd_expand() { perl -pe 's{\$\$|\$\{(\w+)\}}{$& eq q($$) ? q($) : ($ENV{$1} // "")}ge' <<<"$script"; }
  # run_unit [PASSWORD]: the expanded shell text run with REDIS_PASSWORD set to PASSWORD,
  # or unset without an argument.
  run_unit() {
    if [ $# -eq 1 ]; then
      env -i PATH=/usr/bin:/bin REDIS_PASSWORD="$1" /bin/sh -c "$(REDIS_PASSWORD=$1 systemd_expand)"
    else
      env -i PATH=/usr/bin:/bin /bin/sh -c "$(unset REDIS_PASSWORD; systemd_expand)"
    fi
  }
  while IFS='|' read -r label password; do
    got=$(run_unit "$password" | grep '^REDIS\.PASSWORD=')
    [ "$got" = "REDIS.PASSWORD=$password" ] && ok "hand-over of $label" ||
      fail "hand-over of $label gave '$got', want 'REDIS.PASSWORD=$password'"
  done <<'EOF'
a plain password|s3cret
shell-special characters|a b$c"d`e'f\g;$(id)*
an empty password|
EOF
  got=$(run_unit | grep -c '^REDIS\.PASSWORD=')
  [ "$got" = 0 ] && ok "no hand-over when REDIS_PASSWORD is unset" || fail "REDIS.PASSWORD set although REDIS_PASSWORD is unset"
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
