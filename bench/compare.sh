#!/usr/bin/env bash
# Times engine_bench against curl, aria2c and wget on a local nginx (127.0.0.1 only):
#   (a) one big file, one connection;  (b) many 1 MiB files, 6 at once.
# Each measurement is taken REPEAT times (median reported); wall s, CPU s (user+sys) and peak
# RSS come from /usr/bin/time. engine_bench's and curl's files are checked byte for byte.
#
# Environment:
#   BIG_MB=1024       size of the big file in MiB
#   SMALL_COUNT=200   number of small files
#   SMALL_KB=1024     size of each small file in KiB
#   PARALLEL=6        transfers at once in workload (b)
#   REPEAT=3          runs per measurement
#   BUILD_DIR=...     build folder of engine_bench (default: <repo>/build-bench, Release)
#   BENCH_TMP=...     where the temporary folder goes (default: $TMPDIR or /tmp)
#   ENGINE_NOSYNC=1   also time engine_bench --no-sync (finished files not flushed to disk)
#   UI_LATENCY_DIR=.. also run workload (b) REPEAT times with engine_bench --ui-latency, syncing on,
#                     writing into a fresh folder under this one (put it on a disk, not tmpfs),
#                     and report the median and largest ui_latency_max_ms
#   NO_INSTALL=1      never apt-get install missing peers
set -euo pipefail

BIG_MB=${BIG_MB:-1024}
SMALL_COUNT=${SMALL_COUNT:-200}
SMALL_KB=${SMALL_KB:-1024}
PARALLEL=${PARALLEL:-6}
REPEAT=${REPEAT:-3}

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=nginx.sh
source "$REPO/bench/nginx.sh"
BUILD_DIR=${BUILD_DIR:-$REPO/build-bench}
NGINX=${NGINX:-/usr/sbin/nginx}

# Everything stays on loopback: no proxy may get in between.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY || true

log() { printf '%s\n' "$*" >&2; }
die() { log "compare.sh: $*"; exit 1; }

# ---------------------------------------------------------------------------------------------
# Tools

APT_UPDATED=0
apt_install() {
    # A benchmark helper, not a build dependency: install only when we may, skip otherwise.
    [[ ${NO_INSTALL:-0} == 1 ]] && return 1
    [[ $(id -u) == 0 ]] || return 1
    command -v apt-get >/dev/null || return 1
    if [[ $APT_UPDATED == 0 ]]; then
        DEBIAN_FRONTEND=noninteractive apt-get update -qq >/dev/null 2>&1 || true
        APT_UPDATED=1
    fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@" >/dev/null 2>&1
}

[[ -x /usr/bin/time ]] || apt_install time || die "/usr/bin/time is missing (Debian package \"time\")"
[[ -x $NGINX ]] || apt_install nginx-light || apt_install nginx || die "nginx is missing ($NGINX)"
command -v curl >/dev/null || apt_install curl || die "curl is missing: it is the reference"
HAVE_ARIA2=1
command -v aria2c >/dev/null || apt_install aria2 || { HAVE_ARIA2=0; log "aria2c unavailable: skipped"; }
HAVE_WGET=1
command -v wget >/dev/null || apt_install wget || { HAVE_WGET=0; log "wget unavailable: skipped"; }

# Release build of engine_bench; ninja makes this a no-op when nothing changed.
if [[ ! -f $BUILD_DIR/build.ninja && ! -f $BUILD_DIR/Makefile ]]; then
    log "configuring $BUILD_DIR (Release)"
    cmake -S "$REPO" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
log "building engine_bench"
cmake --build "$BUILD_DIR" --target engine_bench -j"$(nproc)" >"${TMPDIR:-/tmp}/engine_bench_build.log" 2>&1 \
    || { cat "${TMPDIR:-/tmp}/engine_bench_build.log" >&2; die "building engine_bench failed"; }
ENGINE=$BUILD_DIR/bench/engine_bench
[[ -x $ENGINE ]] || die "engine_bench was not built at $ENGINE"

# ---------------------------------------------------------------------------------------------
# Temporary folder and nginx

WORK=$(mktemp -d "${BENCH_TMP:-${TMPDIR:-/tmp}}/engine-compare.XXXXXX")
NGINX_PID=
cleanup() {
    if [[ -n $NGINX_PID ]] && kill -0 "$NGINX_PID" 2>/dev/null; then
        kill "$NGINX_PID" 2>/dev/null || true
        wait "$NGINX_PID" 2>/dev/null || true
    fi
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

WWW=$WORK/www
DL=$WORK/dl
mkdir -p "$WWW/small" "$WORK/logs" "$WORK/tmp" "$DL"

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])' 2>/dev/null \
        || echo $((20000 + RANDOM % 40000))
}

PORT=
for attempt in 1 2 3 4 5; do
    candidate=$(free_port)
    if nginx_start "$WORK" "$candidate" "$WWW" "tcp_nopush on; keepalive_requests 10000;"; then
        PORT=$candidate
        break
    fi
done
[[ -n $PORT ]] || { cat "$WORK/logs/error.log" "$WORK/logs/nginx.out" >&2 2>/dev/null || true; die "nginx did not start"; }
BASE=http://127.0.0.1:$PORT
log "nginx on $BASE, files in $WORK"

# ---------------------------------------------------------------------------------------------
# Payloads

log "creating payloads: ${BIG_MB} MiB file, $SMALL_COUNT x ${SMALL_KB} KiB"
head -c $((BIG_MB * 1024 * 1024)) /dev/urandom >"$WWW/big.bin"
for i in $(seq -w 1 "$SMALL_COUNT"); do
    head -c $((SMALL_KB * 1024)) /dev/urandom >"$WWW/small/f$i.bin"
done
BIG_URL=$BASE/big.bin
SMALL_LIST=$WORK/small.list
for f in "$WWW"/small/*.bin; do
    echo "$BASE/small/$(basename "$f")"
done >"$SMALL_LIST"
mapfile -t SMALL_URLS <"$SMALL_LIST"

curl -sf -o /dev/null "$BIG_URL" || die "nginx does not serve $BIG_URL"

# ---------------------------------------------------------------------------------------------
# The command of one tool on one workload, into CMD; each downloads into $DL, which is empty
# at the start of every run.

command_for() {
    local workload=$1 tool=$2
    case "$workload $tool" in
    "big engine_bench") CMD=("$ENGINE" --out "$DL" --limit 1 "$BIG_URL") ;;
    "big engine_nosync") CMD=("$ENGINE" --out "$DL" --limit 1 --no-sync "$BIG_URL") ;;
    "big curl") CMD=(curl -sS -f --noproxy '*' -o "$DL/big.bin" "$BIG_URL") ;;
    "big aria2c") CMD=(aria2c -q --no-conf -x1 -s1 --allow-overwrite=true --auto-file-renaming=false
                       -d "$DL" -o big.bin "$BIG_URL") ;;
    "big wget") CMD=(wget -q --no-proxy -O "$DL/big.bin" "$BIG_URL") ;;
    "small engine_bench") CMD=("$ENGINE" --out "$DL" --limit "$PARALLEL" --list "$SMALL_LIST") ;;
    "small engine_nosync") CMD=("$ENGINE" --out "$DL" --limit "$PARALLEL" --no-sync --list "$SMALL_LIST") ;;
    "small curl") CMD=(curl -sS -f --noproxy '*' --parallel --parallel-max "$PARALLEL" --output-dir "$DL"
                       --remote-name-all "${SMALL_URLS[@]}") ;;
    "small aria2c") CMD=(aria2c -q --no-conf -j"$PARALLEL" --allow-overwrite=true --auto-file-renaming=false
                         -d "$DL" -i "$SMALL_LIST") ;;
    # wget fetches one file after the other (one connection, kept alive).
    "small wget") CMD=(wget -q --no-proxy -P "$DL" -i "$SMALL_LIST") ;;
    *) die "no command for $workload $tool" ;;
    esac
}

# Byte-exact check of what a run left in $DL; prints nothing when all is well.
verify() {
    local workload=$1 tool=$2 problems=0
    if [[ $tool == engine_* ]]; then
        local bad
        bad=$(grep -vc '^completed ' "$WORK/$tool.out" || true)
        [[ $bad == 0 ]] || { log "  $tool: $bad node(s) not completed"; problems=1; }
    fi
    if [[ $workload == big ]]; then
        cmp -s "$WWW/big.bin" "$DL/big.bin" || { log "  $tool: big.bin differs"; problems=1; }
    else
        local f
        for f in "$WWW"/small/*.bin; do
            cmp -s "$f" "$DL/$(basename "$f")" || { log "  $tool: $(basename "$f") differs"; problems=1; }
        done
    fi
    return $problems
}

# Sizes only, for the peers whose output is not checked byte for byte.
verify_sizes() {
    local workload=$1 tool=$2
    if [[ $workload == big ]]; then
        [[ $(stat -c %s "$DL/big.bin" 2>/dev/null || echo 0) == $(stat -c %s "$WWW/big.bin") ]] \
            || log "  $tool: big.bin has the wrong size"
    else
        local n
        n=$(find "$DL" -maxdepth 1 -name '*.bin' -size "$((SMALL_KB))k" | wc -l)
        [[ $n == "$SMALL_COUNT" ]] || log "  $tool: $n of $SMALL_COUNT files complete"
    fi
}

fresh_dl() {
    rm -rf "$DL"
    mkdir -p "$DL"
    # Write-back of the previous run's files must not be charged to the next one.
    sync
}

TOOLS=(engine_bench)
[[ ${ENGINE_NOSYNC:-0} == 1 ]] && TOOLS+=(engine_nosync)
TOOLS+=(curl)
[[ $HAVE_ARIA2 == 1 ]] && TOOLS+=(aria2c)
[[ $HAVE_WGET == 1 ]] && TOOLS+=(wget)

declare -A RESULTS  # "<workload> <tool>" -> lines "wall user sys maxrss_kib"
FAILED=0

measure() {
    local workload=$1 tool=$2 out=$WORK/time.out
    command_for "$workload" "$tool"
    fresh_dl
    if ! /usr/bin/time -f '%e %U %S %M' -o "$out" "${CMD[@]}" >"$WORK/$tool.out" 2>"$WORK/$tool.err"; then
        log "  $tool failed on $workload: $(head -c 300 "$WORK/$tool.err")"
        FAILED=1
    fi
    case $tool in
    engine_* | curl) verify "$workload" "$tool" || FAILED=1 ;;
    *) verify_sizes "$workload" "$tool" ;;
    esac
    local line
    line=$(tail -n 1 "$out")
    RESULTS["$workload $tool"]+="$line"$'\n'
    log "  $(awk -v t="$tool" '{ printf "%-13s wall %6.2f s  cpu %6.2f s  peak %6.1f MiB", t, $1, $2 + $3, $4 / 1024 }' <<<"$line")"
}

for workload in big small; do
    for rep in $(seq 1 "$REPEAT"); do
        log "workload $workload, run $rep of $REPEAT"
        # Interleaved, so that slow drift of the machine hits every tool alike.
        for tool in "${TOOLS[@]}"; do
            measure "$workload" "$tool"
        done
    done
done
fresh_dl

# How late the main thread's 5 ms timer gets while the engine downloads workload (b) to a disk.
UI_LATENCIES=()
if [[ -n ${UI_LATENCY_DIR:-} ]]; then
    mkdir -p "$UI_LATENCY_DIR"
    for rep in $(seq 1 "$REPEAT"); do
        UI_OUT=$(mktemp -d "$UI_LATENCY_DIR/engine-ui.XXXXXX")
        sync
        if "$ENGINE" --out "$UI_OUT" --limit "$PARALLEL" --ui-latency --list "$SMALL_LIST" >"$WORK/ui.out" 2>"$WORK/ui.err"; then
            bad=$(grep -c '^\(queued\|downloading\|paused\|error\)' "$WORK/ui.out" || true)
            [[ $bad == 0 ]] || { log "  ui latency run: $bad node(s) not completed"; FAILED=1; }
            ms=$(awk '$1 == "ui_latency_max_ms" { print $2 }' "$WORK/ui.out")
            UI_LATENCIES+=("$ms")
            log "ui latency run $rep of $REPEAT: ui_latency_max_ms $ms"
        else
            log "  ui latency run failed: $(head -c 300 "$WORK/ui.err")"
            FAILED=1
        fi
        rm -rf "$UI_OUT"
    done
fi

# ---------------------------------------------------------------------------------------------
# Report

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Medians of one measurement: "wall cpu peak_mib".
summary() {
    local lines=$1 wall cpu mib
    wall=$(awk 'NF == 4 { print $1 }' <<<"$lines" | median)
    cpu=$(awk 'NF == 4 { print $2 + $3 }' <<<"$lines" | median)
    mib=$(awk 'NF == 4 { print $4 / 1024 }' <<<"$lines" | median)
    echo "$wall $cpu $mib"
}

label() {
    case $1 in
    big) echo "(a) ${BIG_MB} MiB x1" ;;
    small) echo "(b) ${SMALL_COUNT}x${SMALL_KB}KiB p${PARALLEL}" ;;
    esac
}

echo
echo "median of $REPEAT runs; nginx 127.0.0.1; $(nproc) CPUs; ratios are to curl"
printf '%-24s %-13s %8s %8s %9s %10s %10s\n' workload tool "wall s" "cpu s" "peak MiB" "wall/curl" "cpu/curl"
for workload in big small; do
    read -r cwall ccpu _ < <(summary "${RESULTS["$workload curl"]}")
    for tool in "${TOOLS[@]}"; do
        read -r wall cpu mib < <(summary "${RESULTS["$workload $tool"]}")
        name=$tool
        [[ $tool == wget && $workload == small ]] && name="wget (seq.)"
        awk -v w="$(label "$workload")" -v t="$name" -v wall="$wall" -v cpu="$cpu" -v mib="$mib" \
            -v cw="$cwall" -v cc="$ccpu" 'BEGIN {
                rw = cw > 0 ? sprintf("%.2fx", wall / cw) : "-"
                rc = cc > 0 ? sprintf("%.2fx", cpu / cc) : "-"
                printf "%-24s %-13s %8.2f %8.2f %9.1f %10s %10s\n", w, t, wall, cpu, mib, rw, rc
            }'
    done
done
[[ $HAVE_WGET == 1 ]] && echo "wget has no parallel mode: it fetches workload (b) one file after the other."
if [[ ${#UI_LATENCIES[@]} -gt 0 ]]; then
    ui_median=$(printf '%s\n' "${UI_LATENCIES[@]}" | median)
    ui_largest=$(printf '%s\n' "${UI_LATENCIES[@]}" | sort -g | tail -n 1)
    echo "ui_latency_max_ms, $(label small) into $UI_LATENCY_DIR, syncing: median $ui_median, largest $ui_largest of ${#UI_LATENCIES[@]} runs"
fi

if [[ $FAILED != 0 ]]; then
    echo "SOME DOWNLOADS FAILED OR DIFFER (see messages above)"
    exit 1
fi
echo "engine_bench and curl downloads verified byte-exact."
