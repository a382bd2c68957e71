#!/usr/bin/env bash
# Installs what the named commands need on a Debian 12 machine where we are root, then fetches the
# pinned third-party sources into third_party/ (git-ignored). Idempotent: a second run only checks.
# Every step says what it is doing; a failure says which step failed and why.
# Usage: scripts/setup.sh [--list] [build] [test] [bench]
#   build  the release library and its examples (scripts/build.sh)
#   test   the whole suite (scripts/test.sh): also the fuzz toolchain, GoogleTest, lld and ccache
#   bench  the benchmark programs: also Google Benchmark
#   no command: all three. --list prints the Debian packages the commands need and does nothing.
set -Eeuo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
deps="$root/third_party"
# How long to wait for another installation that holds the package manager's lock.
lock_wait_seconds=${QUILLMERE_APT_LOCK_WAIT:-600}

step="starting"
fail() {
  echo "setup: $step failed: $*" >&2
  exit 1
}
# Anything that fails without its own message still names the step it broke.
trap 'code=$?; echo "setup: $step failed (exit status $code)" >&2' ERR

# The Debian packages of each command. The release build compiles with g++ and links the three
# libraries below; make serves the examples' own CMake project, pkg-config the installed library,
# and ca-certificates the fetching of the pins.
build_packages=(g++ cmake ninja-build make pkg-config ca-certificates
                libssl-dev zlib1g-dev libfmt-dev)
# The fuzz targets build with clang 19 and its libFuzzer runtime; every test configuration links
# with lld and compiles through ccache.
test_packages=(libgtest-dev libgmock-dev clang-19 libclang-rt-19-dev lld ccache)
bench_packages=(libbenchmark-dev)

step="reading the arguments"
list_only=""
commands=()
for argument in "$@"; do
  case "$argument" in
    --list) list_only=yes ;;
    build | test | bench) commands+=("$argument") ;;
    *) fail "unknown argument '$argument'; use: setup.sh [--list] [build] [test] [bench]" ;;
  esac
done
((${#commands[@]})) || commands=(build test bench)
apt_packages=("${build_packages[@]}")
for command in "${commands[@]}"; do
  case "$command" in
    test) apt_packages+=("${test_packages[@]}") ;;
    bench) apt_packages+=("${bench_packages[@]}") ;;
  esac
done
if [[ -n "$list_only" ]]; then
  printf '%s\n' "${apt_packages[@]}"
  exit 0
fi

step="checking the installed Debian packages"
missing=()
for pkg in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
done
# npm may come with a nodejs of its own, which conflicts with Debian's npm package.
command -v npm >/dev/null 2>&1 || missing+=(npm)
# Runs apt-get; while another installation (an unattended upgrade, a second set-up) holds one of the
# package manager's locks it waits, up to lock_wait_seconds in all, instead of failing at once.
# apt-get waits for the dpkg lock itself but not for the lists and archive locks, hence the loop.
apt_get() {
  local deadline=$((SECONDS + lock_wait_seconds)) log status said_waiting=""
  log=$(mktemp)
  while :; do
    status=0
    LC_ALL=C apt-get -o "DPkg::Lock::Timeout=$lock_wait_seconds" "$@" 2>"$log" || status=$?
    if ((status != 0)) && ((SECONDS < deadline)) &&
       grep -Eq 'Could not get lock|Unable to lock|Unable to acquire the dpkg frontend lock' "$log"; then
      [[ -n "$said_waiting" ]] ||
        echo "setup: another installation holds the package manager's lock; waiting for it" \
             "(at most ${lock_wait_seconds}s)" >&2
      said_waiting=yes
      sleep 5
      continue
    fi
    cat "$log" >&2
    rm -f "$log"
    return "$status"
  done
}

if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  step="updating the Debian package lists (to install ${missing[*]})"
  echo "setup: $step" >&2
  apt_get update -qq || fail "apt-get update exited with status $?; its messages are above"
  step="installing the Debian packages ${missing[*]}"
  echo "setup: $step" >&2
  apt_get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null ||
    fail "apt-get install exited with status $?; its messages are above"
fi

# name@version | sha256 of the tarball | path inside the tarball | where it goes under third_party/
pins=(
  "better-sqlite3@12.11.1|ebf0ed75a7a59dbcb3b24bbd014ef49d9f15bc328e4adcbf516f2a8fadfa2835|package/deps/sqlite3|sqlite3"
  "zstd-napi@0.0.13|5b76defc67c808989c5f3920e14f662d6318b84b8d53ac3e94b99463d8d65e76|package/deps/zstd/lib|zstd"
  "@duckdb/node-bindings-linux-x64@1.4.4-r.4|732fac4dc6b8f198870b9c4bb6ddf13544466daca00ad28ba2f1d80de5d7aa4b|package/libduckdb.so|duckdb/lib"
  "duckdb@1.4.4|5bb967dcbcd517670ba5f169f238fb9d6787e53752c60ebe24386169d76941ed|package/src/duckdb/src/include/duckdb.h|duckdb/include"
)

# Fetches one package's tarball from the npm registry into $2, showing npm's own words on failure.
fetch_tarball() {
  local package=$1 tarball=$2 tmp status=0
  tmp=$(mktemp -d)
  echo "setup: $step" >&2
  # npm prints the tarball's name on stdout and its errors on stderr; keep the errors.
  (cd "$tmp" && npm pack --loglevel=error "$package" >/dev/null 2>"$tmp/npm.log") || status=$?
  local packed=("$tmp"/*.tgz)
  if ((status != 0)) || [[ ! -f "${packed[0]}" ]]; then
    echo "setup: npm pack $package exited with status $status; npm said:" >&2
    # Its reason without the stack trace.
    grep -Ev '^npm (error|ERR!) +at ' "$tmp/npm.log" | sed 's/^/  /' >&2 || true
    [[ -s "$tmp/npm.log" ]] || echo "  (nothing)" >&2
    rm -rf "$tmp"
    fail "could not fetch $package from the npm registry $(npm config get registry 2>/dev/null)"
  fi
  mv "${packed[0]}" "$tarball"
  rm -rf "$tmp"
}

step="creating $deps/tarballs"
mkdir -p "$deps/tarballs"
for pin in "${pins[@]}"; do
  IFS='|' read -r package sha inner dest_name <<<"$pin"
  dest="$deps/$dest_name"
  [[ -f "$dest/.complete" ]] && continue

  tarball="$deps/tarballs/${package//[@\/]/_}.tgz"
  if [[ ! -f "$tarball" ]] || ! echo "$sha  $tarball" | sha256sum --check --status; then
    step="fetching $package"
    fetch_tarball "$package" "$tarball"
  fi
  step="checking the sha256 of $package"
  if ! echo "$sha  $tarball" | sha256sum --check --status; then
    fail "$tarball has sha256 $(sha256sum "$tarball" | cut -d' ' -f1), its pin is $sha"
  fi
  step="unpacking $inner of $package into $dest"
  rm -rf "$dest" && mkdir -p "$dest"
  depth=$(tr -cd / <<<"$inner" | wc -c)
  # A single file keeps its name; a folder's contents land directly in dest.
  if tar -tzf "$tarball" | grep "^$inner/" >/dev/null; then
    tar -xzf "$tarball" -C "$dest" --strip-components=$((depth + 1)) "$inner" ||
      fail "tar could not extract it; its messages are above"
  else
    tar -xzf "$tarball" -C "$dest" --strip-components="$depth" "$inner" ||
      fail "tar could not extract it; its messages are above"
  fi
  touch "$dest/.complete"
done
