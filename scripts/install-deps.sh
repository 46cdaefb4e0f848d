#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need.
# dpkg-dev (dpkg-shlibdeps) and file compute the package's Depends for `make package`;
# lintian and systemd (systemd-analyze) check the package and its unit in the package test, and
# strace records the system calls of the packaged worker run as its unit confines it.
# Quick when everything is present: dpkg-query answers in well under a second.
# With --fuzz, also clang and the libFuzzer runtime that `make fuzz` needs (and nothing else does).
set -euo pipefail

packages=(
  g++ cmake make ninja-build pkg-config
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libhiredis-dev libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libsimdjson-dev
  libyaml-cpp-dev libtomlplusplus-dev libcli11-dev libfmt-dev libre2-dev
  libcpp-httplib-dev redis-server redis-tools openssl ca-certificates nginx-light
  libjemalloc-dev prometheus prometheus-cpp-dev libmicrohttpd-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  dpkg-dev file lintian systemd strace
)
if [ "${1:-}" = "--fuzz" ]; then
  packages+=(clang libclang-rt-14-dev)
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then sudo="sudo"; else
    echo "error: missing packages (${missing[*]}) and not root; install them or run as root" >&2
    exit 1
  fi
fi
export DEBIAN_FRONTEND=noninteractive
if ! $sudo apt-get update -qq; then
  echo "error: apt-get update failed; cannot install ${missing[*]}" >&2
  exit 1
fi
if ! $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null; then
  echo "error: apt-get install failed for: ${missing[*]}" >&2
  exit 1
fi
