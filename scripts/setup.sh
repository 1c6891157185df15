# Shared set-up of scripts/run and scripts/test: installs the Debian packages
# that are missing (through sudo when not root) and builds into a directory.
# Sourced, not run.

ORVANTA_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

ORVANTA_PACKAGES=(
  g++ cmake make pkg-config git ca-certificates zip
  libboost1.81-dev nlohmann-json3-dev libcurl4-openssl-dev libyaml-cpp-dev
  libsqlite3-dev libsqlitecpp-dev libre2-dev libzip-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-websocket
)

orvanta_install_packages() {
  local missing=()
  for p in "${ORVANTA_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}" >&2
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -q
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# orvanta_build <build dir> [extra cmake arguments...]
orvanta_build() {
  local dir=$1
  shift
  cmake -S "$ORVANTA_ROOT" -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j "$(nproc)"
}
