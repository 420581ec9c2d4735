# Sourced by the build scripts: parallelism and compiler cache settings.
root=${root:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
export SORVEL_JOBS=${SORVEL_JOBS:-$(nproc)}
# The cache lives outside the clone, so that a new clone on the same machine reuses it.
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/sorvel-ccache}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
