# Shared set-up of scripts/run and scripts/test: installs the Debian packages
# that are missing (through sudo when not root) and builds into a directory.
# Sourced, not run.

ORVANTA_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

ORVANTA_PACKAGES=(
  g++ cmake make pkg-config git ca-certificates zip
  libboost1.81-dev nlohmann-json3-dev libcurl4-openssl-dev libyaml-cpp-dev
  libsqlite3-dev libsqlitecpp-dev libre2-dev libzip-dev libjemalloc-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-19
  python3 python3-websocket
  bubblewrap
  clang-19 libclang-rt-19-dev clang-format-19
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

# orvanta_format_check: every C++ file as the repository's .clang-format
# writes it (clang-format-19); lists the files that differ and fails.
orvanta_format_check() {
  local files
  mapfile -t files < <(cd "$ORVANTA_ROOT" && find src tests bench fuzz tools \
    \( -name '*.cc' -o -name '*.h' \) -not -path '*/node_modules/*' | sort)
  (cd "$ORVANTA_ROOT" && clang-format-19 --dry-run --Werror "${files[@]}")
}

# --- Web client -------------------------------------------------------------
# The browser client in web/ is built with Node and npm into web/dist, which
# the server serves at "/". The browser tests drive Debian's chromium.

# orvanta_install_web_packages [--browser [--screenshot]]: node and npm when
# missing (only then from Debian), chromium for the browser tests when asked
# for, and the CJK font the screenshot needs.
orvanta_install_web_packages() {
  local missing=()
  command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)
  if [ "${1:-}" = "--browser" ] && [ -z "${ORVANTA_CHROMIUM:-}" ] && ! command -v chromium >/dev/null 2>&1; then
    missing+=(chromium)
  fi
  # The screenshot shows Chinese text and emoji: it needs their fonts.
  if [ "${2:-}" = "--screenshot" ]; then
    dpkg -s fonts-noto-cjk >/dev/null 2>&1 || missing+=(fonts-noto-cjk)
    dpkg -s fonts-noto-color-emoji >/dev/null 2>&1 || missing+=(fonts-noto-color-emoji)
  fi
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}" >&2
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -q
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# orvanta_web_deps: npm ci when node_modules is missing or older than the lockfile.
orvanta_web_deps() {
  local web="$ORVANTA_ROOT/web"
  local stamp="$web/node_modules/.package-lock.json"
  if [ ! -f "$stamp" ] || [ "$web/package-lock.json" -nt "$stamp" ]; then
    (cd "$web" && npm ci --no-audit --no-fund --loglevel=error)
  fi
}

# orvanta_npm_dir <dir>: npm ci in <dir> when its node_modules is missing or
# older than its lockfile.
orvanta_npm_dir() {
  local stamp="$1/node_modules/.package-lock.json"
  if [ ! -f "$stamp" ] || [ "$1/package-lock.json" -nt "$stamp" ]; then
    (cd "$1" && npm ci --no-audit --no-fund --loglevel=error)
  fi
}

# orvanta_mcp_peers: the MCP servers from the npm registry that the
# end-to-end tests run against (tests/mcp-peers).
orvanta_mcp_peers() {
  orvanta_install_web_packages
  orvanta_npm_dir "$ORVANTA_ROOT/tests/mcp-peers"
}

# orvanta_mcp_conformance_deps: @modelcontextprotocol/conformance and the
# Node 22 it needs (tests/mcp-conformance), for scripts/mcp-conformance.
orvanta_mcp_conformance_deps() {
  orvanta_install_web_packages
  orvanta_npm_dir "$ORVANTA_ROOT/tests/mcp-conformance"
}

# orvanta_web_build: installs the dependencies and rebuilds web/dist when a
# source is newer than the last build.
orvanta_web_build() {
  orvanta_install_web_packages
  orvanta_web_deps
  local web="$ORVANTA_ROOT/web"
  local out="$web/dist/index.html"
  if [ -f "$out" ] && [ -z "$(find "$web/src" "$web/index.html" "$web/package-lock.json" \
      "$web/vite.config.ts" "$web/tsconfig.json" -newer "$out" -print -quit)" ]; then
    return 0
  fi
  (cd "$web" && npm run --silent build >/dev/null)
}
