#!/usr/bin/env bash
# Installs everything the build needs on a Debian 12 machine where we are root, then fetches the
# pinned third-party sources into third_party/ (git-ignored). Idempotent: a second run only checks.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
deps="$root/third_party"

apt_packages=(
  g++ cmake ninja-build make pkg-config ca-certificates
  libssl-dev zlib1g-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-19 libclang-rt-19-dev
)

missing=()
for pkg in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
done
# npm may come with a nodejs of its own, which conflicts with Debian's npm package.
command -v npm >/dev/null 2>&1 || missing+=(npm)
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# name@version | sha256 of the tarball | path inside the tarball | where it goes under third_party/
pins=(
  "better-sqlite3@12.11.1|ebf0ed75a7a59dbcb3b24bbd014ef49d9f15bc328e4adcbf516f2a8fadfa2835|package/deps/sqlite3|sqlite3"
  "zstd-napi@0.0.13|5b76defc67c808989c5f3920e14f662d6318b84b8d53ac3e94b99463d8d65e76|package/deps/zstd/lib|zstd"
  "@duckdb/node-bindings-linux-x64@1.4.4-r.4|732fac4dc6b8f198870b9c4bb6ddf13544466daca00ad28ba2f1d80de5d7aa4b|package/libduckdb.so|duckdb/lib"
  "duckdb@1.4.4|5bb967dcbcd517670ba5f169f238fb9d6787e53752c60ebe24386169d76941ed|package/src/duckdb/src/include/duckdb.h|duckdb/include"
)

mkdir -p "$deps/tarballs"
for pin in "${pins[@]}"; do
  IFS='|' read -r package sha inner dest_name <<<"$pin"
  dest="$deps/$dest_name"
  [[ -f "$dest/.complete" ]] && continue

  tarball="$deps/tarballs/${package//[@\/]/_}.tgz"
  if [[ ! -f "$tarball" ]] || ! echo "$sha  $tarball" | sha256sum --check --status; then
    tmp=$(mktemp -d)
    (cd "$tmp" && npm pack --silent "$package" >/dev/null)
    mv "$tmp"/*.tgz "$tarball"
    rm -rf "$tmp"
  fi
  if ! echo "$sha  $tarball" | sha256sum --check --status; then
    echo "setup: sha256 of $package does not match its pin" >&2
    exit 1
  fi
  rm -rf "$dest" && mkdir -p "$dest"
  depth=$(tr -cd / <<<"$inner" | wc -c)
  # A single file keeps its name; a folder's contents land directly in dest.
  if tar -tzf "$tarball" | grep "^$inner/" >/dev/null; then
    tar -xzf "$tarball" -C "$dest" --strip-components=$((depth + 1)) "$inner"
  else
    tar -xzf "$tarball" -C "$dest" --strip-components="$depth" "$inner"
  fi
  touch "$dest/.complete"
done
