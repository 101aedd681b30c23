#!/usr/bin/env bash
# Installs what the build and the test suite need, and builds hiredis 1.x (with its TLS part)
# from Debian's newer source package into .deps/prefix when the system has no suitable one.
# Idempotent: quick when everything is already present. Never changes the system's apt sources.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
deps="$here/.deps"
prefix="$deps/prefix"

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

packages=(build-essential cmake pkg-config libevent-dev libjsoncpp-dev libssl-dev zlib1g-dev
          libsasl2-dev libsasl2-modules sasl2-bin libjemalloc-dev libgtest-dev libgmock-dev
          libbenchmark-dev redis-server redis-tools openssl dpkg-dev xz-utils clang-14 libclang-rt-14-dev)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "bootstrap: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

have_hiredis() {
  PKG_CONFIG_PATH="$prefix/lib/pkgconfig:$prefix/lib64/pkgconfig:${PKG_CONFIG_PATH:-}" \
    pkg-config --atleast-version=1.1 hiredis 2>/dev/null &&
  PKG_CONFIG_PATH="$prefix/lib/pkgconfig:$prefix/lib64/pkgconfig:${PKG_CONFIG_PATH:-}" \
    pkg-config --exists hiredis_ssl 2>/dev/null
}

if have_hiredis; then
  exit 0
fi

# Fetch Debian's newer hiredis source package through a private apt configuration that reuses
# the mirror already configured on this machine.
mirror=""
for f in /etc/apt/sources.list.d/*.sources /etc/apt/sources.list.d/*.list /etc/apt/sources.list; do
  [ -f "$f" ] || continue
  mirror=$(grep -hoE '^(URIs:[[:space:]]*|deb[[:space:]]+(\[[^]]*\][[:space:]]+)?)[a-z]+://[^[:space:]]+' "$f" |
           grep -v security | head -n 1 | grep -oE '[a-z]+://[^[:space:]]+' || true)
  [ -n "$mirror" ] && break
done
if [ -z "$mirror" ]; then
  echo "bootstrap: no apt mirror configured on this machine" >&2
  exit 1
fi

apt_dir="$deps/apt"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/sources.list.d" "$deps/src"
cat > "$apt_dir/sources.list.d/newer.sources" <<SRC
Types: deb-src
URIs: $mirror
Suites: trixie
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
: > "$apt_dir/sources.list"
apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list"
          -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
          -o "Dir::State::Lists=$apt_dir/lists"
          -o "Dir::Cache=$apt_dir/cache"
          -o "APT::Sandbox::User=root"
          -o "Debug::NoLocking=1")
apt-get "${apt_opts[@]}" update -qq
( cd "$deps/src" && apt-get "${apt_opts[@]}" source --download-only hiredis )

tarball=$(ls "$deps"/src/hiredis_*.orig.tar.* | head -n 1)
rm -rf "$deps/src/hiredis-build" && mkdir -p "$deps/src/hiredis-build"
tar -xf "$tarball" -C "$deps/src/hiredis-build" --strip-components=1
cmake -S "$deps/src/hiredis-build" -B "$deps/src/hiredis-build/_b" -DCMAKE_BUILD_TYPE=Release \
  -DENABLE_SSL=ON -DDISABLE_TESTS=ON -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
  -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib >/dev/null
cmake --build "$deps/src/hiredis-build/_b" -j"$(nproc)" >/dev/null
cmake --install "$deps/src/hiredis-build/_b" >/dev/null
have_hiredis || { echo "bootstrap: hiredis build did not produce hiredis >= 1.1 with hiredis_ssl" >&2; exit 1; }
echo "bootstrap: hiredis $(PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config --modversion hiredis) in $prefix"
