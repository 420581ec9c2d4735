#!/usr/bin/env bash
# Installs the system packages the build needs (when missing), fetches the pinned JUCE source
# into the dependency cache and applies the project's own JUCE patches (tools/juce-patches) to
# it. Idempotent: a second run does nothing but check. A changed patch set is applied to a fresh
# unpack of the downloaded source, which needs no network.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
deps=${SORVEL_DEPS_DIR:-$HOME/.cache/sorvel-deps}
juce_version=8.0.6
juce_pkg_version=8.0.6+ds-2
juce_dir=$deps/juce-$juce_version
patch_dir=$root/tools/juce-patches

say() { printf '[setup] %s\n' "$*"; }
die() { printf '[setup] error: %s\n' "$*" >&2; exit 1; }

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || die "not root and no sudo: install the packages listed in tools/setup.sh by hand"
  sudo_cmd=(sudo)
fi

packages=(
  build-essential cmake ninja-build pkg-config ccache dpkg-dev patch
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

# The patch set is named by a digest of its files' digests ("<sha256>  <name>" lines in name
# order, as cmake/SorvelJuce.cmake computes it too); the stamp carries it.
patches=()
while IFS= read -r f; do patches+=("$f"); done < <(cd "$patch_dir" && LC_ALL=C ls -1 -- *.patch 2>/dev/null)
patch_set=$( (cd "$patch_dir" && for f in "${patches[@]}"; do sha256sum -- "$f"; done) | sha256sum | cut -c1-16)
stamp=.fetched-$juce_pkg_version+patches-$patch_set

if [ -f "$juce_dir/CMakeLists.txt" ] && [ -f "$juce_dir/$stamp" ]; then
  say "JUCE $juce_pkg_version with patch set $patch_set present in $juce_dir"
  exit 0
fi

apt_dir=$deps/apt
dsc=$(ls "$apt_dir/src"/juce_"$juce_pkg_version".dsc 2>/dev/null | head -n1 || true)
if [ -z "$dsc" ]; then
  # A private apt configuration with Debian 13's source suite beside the system's own
  # sources; the system's apt state is left untouched.
  mirror=$(grep -hE '^\s*URIs:' /etc/apt/sources.list.d/*.sources 2>/dev/null | awk '{print $2}' | grep -v security | head -n1 || true)
  if [ -z "$mirror" ]; then
    mirror=$(grep -hE '^\s*deb\s' /etc/apt/sources.list 2>/dev/null | grep -v security | awk '{print $2}' | head -n1 || true)
  fi
  [ -n "$mirror" ] || die "no Debian mirror found in the system's apt configuration"

  keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  [ -f "$keyring" ] || die "missing $keyring (package debian-archive-keyring)"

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
  dsc=$(ls "$apt_dir/src"/juce_"$juce_pkg_version".dsc | head -n1)
else
  say "unpacking the downloaded $(basename "$dsc")"
fi

rm -rf "$juce_dir.tmp"
dpkg-source --no-check -x "$dsc" "$juce_dir.tmp" >/dev/null || die "could not unpack $dsc"
for f in "${patches[@]}"; do
  if ! out=$(patch -d "$juce_dir.tmp" -p1 --forward --batch --no-backup-if-mismatch -s <"$patch_dir/$f" 2>&1); then
    rm -rf "$juce_dir.tmp"
    printf '%s\n' "$out" >&2
    die "JUCE patch $f does not apply to juce $juce_pkg_version; $juce_dir is left as it was"
  fi
  say "applied $f"
done
rm -rf "$juce_dir"
mv "$juce_dir.tmp" "$juce_dir"
touch "$juce_dir/$stamp"
say "JUCE ready in $juce_dir (patch set $patch_set)"
