#!/usr/bin/env bash
# One large file on several connections (engine_bench --connections), on a local nginx:
#   (a) through the per-connection rate-capped relay (capped_relay, as a shaping gateway caps
#       each connection): engine_bench --connections 1, --connections N and curl, one run each;
#   (b) on loopback without the relay: --connections 1 and N, REPEAT runs each, medians.
# Every file is checked byte for byte against the served one.
#
# Environment:
#   SIZE_MB=64          size of the file in MiB
#   CONNECTIONS=8       connections of the segmented runs
#   CAP=2097152         the relay's cap per connection, bytes per second
#   REPEAT=5            runs per measurement of (b)
#   BUILD_DIR=...       Release build folder (default: <repo>/build-release)
#   BENCH_TMP=...       where the temporary folder goes (default: $TMPDIR or /tmp)
set -euo pipefail

SIZE_MB=${SIZE_MB:-64}
CONNECTIONS=${CONNECTIONS:-8}
CAP=${CAP:-2097152}
REPEAT=${REPEAT:-5}
REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=nginx.sh
source "$REPO/bench/nginx.sh"
BUILD_DIR=${BUILD_DIR:-$REPO/build-release}
NGINX=${NGINX:-/usr/sbin/nginx}

unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY || true

log() { printf '%s\n' "$*" >&2; }
die() { log "segments.sh: $*"; exit 1; }

[[ -x $NGINX ]] || die "nginx is missing ($NGINX)"
command -v curl >/dev/null || die "curl is missing: it is the reference"
if [[ ! -f $BUILD_DIR/build.ninja ]]; then
    cmake -S "$REPO" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$BUILD_DIR" --target engine_bench capped_relay >/dev/null || die "build failed"
ENGINE=$BUILD_DIR/bench/engine_bench
RELAY=$BUILD_DIR/bench/capped_relay

WORK=$(mktemp -d "${BENCH_TMP:-${TMPDIR:-/tmp}}/segments.XXXXXX")
NGINX_PID=
RELAY_PID=
# A killed child's wait returns its signal: never a reason to leave nginx running or the files behind.
cleanup() {
    local pid
    for pid in $RELAY_PID $NGINX_PID; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
mkdir -p "$WORK/www" "$WORK/logs" "$WORK/tmp" "$WORK/dl"

PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
nginx_start "$WORK" "$PORT" "$WORK/www" || die "nginx did not start"

head -c $((SIZE_MB * 1024 * 1024)) /dev/urandom >"$WORK/www/big.bin"

"$RELAY" "$PORT" "$CAP" >"$WORK/relay.out" 2>&1 &
RELAY_PID=$!
for _ in $(seq 1 50); do grep -q '^port ' "$WORK/relay.out" 2>/dev/null && break; sleep 0.1; done
RELAY_PORT=$(awk '/^port /{print $2}' "$WORK/relay.out")
[[ -n $RELAY_PORT ]] || die "the relay did not start"

# Runs one command into an empty $WORK/dl, checks the file, prints the wall time in seconds.
timed() {
    rm -rf "$WORK/dl" && mkdir -p "$WORK/dl"
    local start end
    start=$(date +%s.%N)
    "$@" >/dev/null
    end=$(date +%s.%N)
    cmp -s "$WORK/dl/big.bin" "$WORK/www/big.bin" || die "not byte-exact: $*"
    [[ $(ls -A "$WORK/dl") == big.bin ]] || die "left more than the file: $(ls -A "$WORK/dl")"
    echo "$end - $start" | bc -l | xargs printf '%.3f\n'
}
median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

RELAYED=http://127.0.0.1:$RELAY_PORT/big.bin
DIRECT=http://127.0.0.1:$PORT/big.bin
log "(a) ${SIZE_MB} MiB through the relay, $((CAP / 1024)) KiB/s per connection"
relay_n1=$(timed "$ENGINE" --out "$WORK/dl" --limit 1 --connections 1 "$RELAYED")
relay_nn=$(timed "$ENGINE" --out "$WORK/dl" --limit 1 --connections "$CONNECTIONS" "$RELAYED")
relay_curl=$(timed curl -sS -f --noproxy '*' -o "$WORK/dl/big.bin" "$RELAYED")
printf 'relay  engine_bench --connections 1        %8.3f s\n' "$relay_n1"
printf 'relay  engine_bench --connections %-2s       %8.3f s   (%.1fx faster than 1, %.1fx faster than curl)\n' \
    "$CONNECTIONS" "$relay_nn" "$(echo "$relay_n1 / $relay_nn" | bc -l)" "$(echo "$relay_curl / $relay_nn" | bc -l)"
printf 'relay  curl                                %8.3f s\n' "$relay_curl"
command -v aria2c >/dev/null || printf 'relay  aria2c                              not installed\n'

log "(b) ${SIZE_MB} MiB on loopback, $REPEAT runs each"
n1=()
nn=()
for _ in $(seq 1 "$REPEAT"); do
    n1+=("$(timed "$ENGINE" --out "$WORK/dl" --limit 1 --connections 1 "$DIRECT")")
    nn+=("$(timed "$ENGINE" --out "$WORK/dl" --limit 1 --connections "$CONNECTIONS" "$DIRECT")")
done
m1=$(printf '%s\n' "${n1[@]}" | median)
mn=$(printf '%s\n' "${nn[@]}" | median)
printf 'loopback engine_bench --connections 1  median %8.3f s  (%s)\n' "$m1" "${n1[*]}"
printf 'loopback engine_bench --connections %-2s median %8.3f s  (%s)  = %.2fx the time of 1\n' \
    "$CONNECTIONS" "$mn" "${nn[*]}" "$(echo "$mn / $m1" | bc -l)"
