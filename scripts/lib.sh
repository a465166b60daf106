# Shared set-up for scripts/demo and scripts/test: installs the Debian
# packages that are missing and builds the project into ./build.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${ZORVEX_BUILD_DIR:-$ROOT/build}"
PY=/usr/bin/python3

PACKAGES=(build-essential cmake pkg-config git ccache
  libopencv-dev python3-opencv pybind11-dev python3-dev python3-numpy python3-pytest python3-scipy
  libtbb-dev libinih-dev libgtest-dev libgmock-dev libbenchmark-dev libtorch-dev)

install_missing() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

build_project() {
  export CCACHE_BASEDIR="$ROOT"
  export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/zorvex-ccache}"
  local jobs
  jobs="${ZORVEX_JOBS:-$(nproc)}"
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DPython3_EXECUTABLE="$PY" >/dev/null
  cmake --build "$BUILD" -j "$jobs"
}
