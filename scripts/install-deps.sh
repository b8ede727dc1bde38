#!/usr/bin/env bash
# Installs the Debian packages that building and testing Tavlocast need.
# Does nothing when they are all present.
set -euo pipefail

packages=(
    build-essential g++ cmake ninja-build pkg-config git lld ccache
    libboost1.81-all-dev libssl-dev libspdlog-dev libfmt-dev nlohmann-json3-dev
    libogg-dev liburiparser-dev libhiredis-dev libxml2-dev
    libgtest-dev libgmock-dev googletest libbenchmark-dev
    redis-server ffmpeg lame sox libshout-tools curl wget openssl tinyproxy python3 libxml2-utils
    liquidsoap ices2 ezstream darkice mplayer streamripper mpd mpc
    mpv vlc-bin vlc-plugin-base chromium nginx wrk
    icecast2 iproute2 logrotate
)

# One query for all of them: a package is present when its status reads "install ok installed".
declare -A present=()
while read -r name want ok state; do
    if [ "$want $ok $state" = "install ok installed" ]; then
        present[$name]=1
    fi
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
    if [ -z "${present[$p]:-}" ]; then
        missing+=("$p")
    fi
done

# The tests' JavaScript peers: a playlist parser, the hls.js player and an EventSource client, installed
# with npm into one folder that the tests look in (TAVL_NODE_DIR, default /opt/tavl-node).
install_node_peers() {
    local dir="${TAVL_NODE_DIR:-/opt/tavl-node}"
    if [ -f "$dir/node_modules/m3u8-parser/package.json" ] && [ -f "$dir/node_modules/hls.js/package.json" ] &&
        [ -f "$dir/node_modules/eventsource/package.json" ]; then
        return 0
    fi
    if ! command -v npm >/dev/null 2>&1; then
        return 0
    fi
    mkdir -p "$dir"
    npm install --prefix "$dir" --no-audit --no-fund m3u8-parser@7.2.1 hls.js@1.6.13 eventsource@2.0.2
}

if [ ${#missing[@]} -eq 0 ]; then
    install_node_peers
    exit 0
fi

echo "Installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
    sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
install_node_peers
