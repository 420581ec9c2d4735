#!/usr/bin/env bash
# Installs the system packages the build needs (when missing) and fetches the pinned JUCE
# source into the dependency cache. Idempotent: a second run does nothing but check.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
deps=${SORVEL_DEPS_DIR:-$HOME/.cache/sorvel-deps}
juce_version=8.0.6
juce_pkg_version=8.0.6+ds-2
juce_dir=$deps/juce-$juce_version

say() { printf '[setup] %s\n' "$*"; }
die() { printf '[setup] error: %s\n' "$*" >&2; exit 1; }

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || die "not root and no sudo: install the packages listed in tools/setup.sh by hand"
  sudo_cmd=(sudo)
fi

packages=(
  build-essential cmake ninja-build pkg-config ccache dpkg-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev libcurl4-openssl-dev libasound2-dev
  libfreetype-dev libfontconfig1-dev libx11-dev libxrandr-dev libxinerama-dev
  libxcursor-dev libxext-dev libxcomposite-dev
  libflac-dev libvorbis-dev libogg-dev libjpeg-dev libpng-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libcpp-httplib-dev libebur128-dev libsndfile1-dev gnuplot-nox
  libwebsocketpp-dev libasio-dev
  python3 python3-pycryptodome
  xvfb xauth
  clang-14 libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  say "installing: ${missing[*]}"
  log=$(mktemp)
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq >"$log" 2>&1 \
    || { cat "$log" >&2; die "apt-get update failed: is the package archive reachable?"; }
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >"$log" 2>&1 \
    || { tail -n 40 "$log" >&2; die "could not install: ${missing[*]}"; }
  rm -f "$log"
fi

if [ -f "$juce_dir/CMakeLists.txt" ] && [ -f "$juce_dir/.fetched-$juce_pkg_version" ]; then
  say "JUCE $juce_pkg_version present in $juce_dir"
  exit 0
fi

# A private apt configuration with Debian 13's source suite beside the system's own
# sources; the system's apt state is left untouched.
mirror=$(grep -hE '^\s*URIs:' /etc/apt/sources.list.d/*.sources 2>/dev/null | awk '{print $2}' | grep -v security | head -n1 || true)
if [ -z "$mirror" ]; then
  mirror=$(grep -hE '^\s*deb\s' /etc/apt/sources.list 2>/dev/null | grep -v security | awk '{print $2}' | head -n1 || true)
fi
[ -n "$mirror" ] || die "no Debian mirror found in the system's apt configuration"

keyring=/usr/share/keyrings/debian-archive-keyring.gpg
[ -f "$keyring" ] || die "missing $keyring (package debian-archive-keyring)"

apt_dir=$deps/apt
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/src"
cat >"$apt_dir/sources.list" <<SRC
deb-src [signed-by=$keyring] $mirror trixie main
SRC
apt_opts=(
  -o "Dir::Etc::SourceList=$apt_dir/sources.list"
  -o "Dir::Etc::SourceParts=-"
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::Cache=$apt_dir/cache"
  -o "Debug::NoLocking=1"
  -o "APT::Sandbox::User=root"
)
say "fetching juce $juce_pkg_version source from $mirror (trixie)"
apt-get "${apt_opts[@]}" update -qq || die "could not read the trixie source index from $mirror"
( cd "$apt_dir/src" && apt-get "${apt_opts[@]}" source --download-only -qq "juce=$juce_pkg_version" ) \
  || die "could not download the juce $juce_pkg_version source package"
dsc=$(ls "$apt_dir/src"/juce_*.dsc | head -n1)
rm -rf "$juce_dir.tmp"
dpkg-source --no-check -x "$dsc" "$juce_dir.tmp" >/dev/null || die "could not unpack $dsc"
rm -rf "$juce_dir"
mv "$juce_dir.tmp" "$juce_dir"
touch "$juce_dir/.fetched-$juce_pkg_version"
say "JUCE ready in $juce_dir"
