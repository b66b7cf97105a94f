#!/usr/bin/env bash
# Load comparison: encore against nginx doing the same jobs on this machine,
# both on loopback, driven by wrk. Everything it needs is in this folder; it
# installs wrk and nginx-light from Debian when they are missing.
#
#   bench/load/compare.sh PATH/TO/encore [--duration S] [--runs N] [--only JOB]
#                         [--idle N] [--no-peer] [--cores N] [--client-threads N]
#
# Jobs (wrk: 2 threads unless --client-threads says otherwise, keep-alive
# connections):
#   health-64    GET /health on 64 connections
#   health-1000  GET /health on 1000 connections
#   file-16      POST / with a valid upload, answered with a 1,000,000-byte
#                track, on 16 connections
#   range-64     the same upload with "Range: bytes=0-1023": a 206 of 1 KiB,
#                on 64 connections
#   idle         N keep-alive connections (default 2000) left quiet after one
#                request each: resident memory per connection
# For each job and server it prints req/s, the ratio encore/nginx, the p99
# latency and the server's CPU time per request (all threads or workers,
# exited ones included), which is steadier than req/s on a shared machine.
# Before measuring it checks that both servers answer each job correctly
# (status and body size); a server that does not, or that answers errors
# under load, gets "invalid" instead of a ratio.
# --runs N repeats every job N times (the servers stay up) and ends with the
# median of each figure. encore's access log goes to /dev/null, as nginx's.
# --cores N gives each server N threads (encore's ENCORE_LOOPS, nginx's
# worker_processes; both default to one per core). Two client threads
# saturate before a server does on the /health jobs, and req/s is then the
# client's; --cores 2 --client-threads 6 measures the servers instead.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
usage() {
  echo "usage: compare.sh PATH/TO/encore [--duration S] [--runs N] [--only JOB] [--idle N] [--no-peer]" \
    "[--cores N] [--client-threads N]" >&2
  exit 2
}

binary=""
duration=8
runs=1
only=""
idle=2000
peer=1
cores=""  # one per core: encore's own choice, and nproc nginx workers
client_threads=2
while (($#)); do
  case $1 in
    --duration) duration=${2:?}; shift 2 ;;
    --runs) runs=${2:?}; shift 2 ;;
    --only) only=${2:?}; shift 2 ;;
    --idle) idle=${2:?}; shift 2 ;;
    --no-peer) peer=0; shift ;;
    --cores) cores=${2:?}; shift 2 ;;
    --client-threads) client_threads=${2:?}; shift 2 ;;
    -h | --help) awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"; exit 0 ;;
    -*) usage ;;
    *) binary=$1; shift ;;
  esac
done
[[ -n $binary && -x $binary ]] || usage
[[ $duration =~ ^[0-9]+$ && $runs =~ ^[1-9][0-9]*$ && $idle =~ ^[0-9]+$ ]] || usage
[[ ( -z $cores || $cores =~ ^[1-9][0-9]*$ ) && $client_threads =~ ^[1-9][0-9]*$ ]] || usage
binary=$(cd "$(dirname "$binary")" && pwd)/$(basename "$binary")

# --- tools: wrk and nginx-light from Debian, installed when missing ---

need=()
command -v wrk >/dev/null || need+=(wrk)
command -v curl >/dev/null || need+=(curl)
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
((peer)) && [[ ! -x $nginx_bin ]] && need+=(nginx-light)
if ((${#need[@]})); then
  echo "compare: installing ${need[*]} ..." >&2
  sudo=""
  [[ $(id -u) -ne 0 ]] && sudo="sudo"
  { $sudo apt-get update -qq && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
    "${need[@]}"; } >/dev/null 2>&1 || { echo "compare: could not install ${need[*]}" >&2; exit 2; }
fi

# 1000 connections for wrk, as many for each server, and the idle job's.
ulimit -n "$(ulimit -Hn)"
if (($(ulimit -n) < 2 * idle + 2200)); then
  echo "compare: open-file limit $(ulimit -n) is too low for --idle $idle" >&2
  exit 2
fi

# --- a work directory both servers can read (nginx workers run as nobody) ---

work=$(mktemp -d)
chmod 755 "$work"
ours_pid=""
peer_pid=""
cleanup() {
  set +e  # stop both servers and remove the files whatever fails on the way
  [[ -n $ours_pid ]] && kill "$ours_pid" 2>/dev/null && wait "$ours_pid" 2>/dev/null
  [[ -n $peer_pid ]] && kill -QUIT "$peer_pid" 2>/dev/null && wait "$peer_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/assets/music"
{ printf 'ID3'; head -c 999997 /dev/urandom; } >"$work/assets/music/track.mp3"
{ printf 'ID3'; head -c 4093 /dev/urandom; } >"$work/assets/flag.mp3"
chmod -R a+rX "$work/assets"
head -c 16 /dev/zero >"$work/upload.bin"

# --- ports, read back from /proc instead of picked in advance ---

# listening_port PID: the port of the first listening TCP socket PID holds.
listening_port() {
  local pid=$1 inodes
  inodes=$(find "/proc/$pid/fd" -lname 'socket:*' -printf '%l\n' 2>/dev/null | tr -dc '0-9\n')
  [[ -n $inodes ]] || return 1
  # st 0A is LISTEN; the port is the hex after the colon of local_address.
  local hex
  hex=$(awk -v list="$inodes" '
      BEGIN { n = split(list, a, "\n"); for (i = 1; i <= n; i++) own[a[i]] = 1 }
      FNR > 1 && $4 == "0A" && ($10 in own) { sub(/.*:/, "", $2); print $2; exit }' \
    "/proc/$pid/net/tcp6" "/proc/$pid/net/tcp" 2>/dev/null)
  [[ -n $hex ]] && echo $((16#$hex))
}

# wait_listening PID: prints its port once it listens; fails if it exits first
# or takes more than 10 s.
wait_listening() {
  local pid=$1 port
  for _ in $(seq 1000); do
    port=$(listening_port "$pid") && { echo "$port"; return 0; }
    kill -0 "$pid" 2>/dev/null || { echo "compare: process $pid ended before it listened" >&2; return 1; }
    sleep 0.01
  done
  echo "compare: process $pid did not listen within 10 s" >&2
  return 1
}

(cd "$work" && PORT=0 exec env ${cores:+ENCORE_LOOPS=$cores} "$binary" >/dev/null 2>"$work/ours.err") &
ours_pid=$!
ours_port=$(wait_listening "$ours_pid") || { cat "$work/ours.err" >&2; exit 1; }

peer_port=""
peer_pids=""
if ((peer)); then
  # nginx refuses port 0, so it gets a port that was free a moment ago.
  peer_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  workers=${cores:-$(nproc)}
  connections=$((idle + 2048))
  sed -e "s#@WORK@#$work#g" -e "s#@PORT@#$peer_port#g" -e "s#@WORKERS@#$workers#g" \
    -e "s#@CONNECTIONS@#$connections#g" -e "s#@FILES@#$((2 * connections))#g" \
    "$here/nginx.conf.in" >"$work/nginx.conf"
  # Its own output goes to a file: an inherited pipe would keep a reader of
  # ours (| tee) waiting after we exit.
  "$nginx_bin" -c "$work/nginx.conf" -e "$work/nginx-error.log" >"$work/nginx.out" 2>&1 &
  peer_pid=$!
  wait_listening "$peer_pid" >/dev/null || { cat "$work/nginx-error.log" >&2; exit 1; }
  for _ in $(seq 1000); do
    peer_pids=$(pgrep -d, -P "$peer_pid" || true)
    (($(tr ',' '\n' <<<"$peer_pids" | grep -c .) >= workers)) && break
    sleep 0.01
  done
  peer_pids="$peer_pid,$peer_pids"
fi

# --- measuring ---

# cpu_ticks PIDS: user + system clock ticks used so far by the comma-separated
# processes, all their threads included (also those that have ended).
cpu_ticks() {
  local total=0 pid stat fields
  for pid in ${1//,/ }; do
    stat=$(cat "/proc/$pid/stat" 2>/dev/null) || continue
    # The command name in parentheses may hold spaces: split after it.
    read -ra fields <<<"${stat##*) }"
    total=$((total + fields[11] + fields[12]))
  done
  echo "$total"
}

# probe JOB PORT: "ok" when the server answers the job as it should.
probe() {
  local job=$1 port=$2 want got
  local url="http://127.0.0.1:$port"
  case $job in
    health-*) want="200 58"; got=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' "$url/health") ;;
    file-*) want="200 1000000"
      got=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' --data-binary "@$work/upload.bin" "$url/") ;;
    range-*) want="206 1024"
      got=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' -H 'Range: bytes=0-1023' \
        --data-binary "@$work/upload.bin" "$url/") ;;
  esac
  if [[ $got == "$want" ]]; then echo ok; else echo "answered \"$got\", expected \"$want\""; fi
}

# measure URL SCRIPT CONNECTIONS PIDS: "req/s p99_ms errors cpu_us_per_request"
measure() {
  local url=$1 script=$2 connections=$3 pids=$4 before after out
  before=$(cpu_ticks "$pids")
  # wrk wants at least one connection per thread.
  local threads=$((client_threads < connections ? client_threads : connections))
  out=$(wrk -t"$threads" -c"$connections" -d"${duration}s" --latency ${script:+-s "$here/$script"} "$url" 2>&1) || true
  after=$(cpu_ticks "$pids")
  awk -v ticks=$((after - before)) -v hz="$(getconf CLK_TCK)" '
    /^Requests\/sec:/ { rps = $2 }
    / requests in / { requests = $1 }
    $1 == "99%" {
      v = $2
      if (v ~ /us$/) p99 = substr(v, 1, length(v) - 2) / 1000
      else if (v ~ /ms$/) p99 = substr(v, 1, length(v) - 2) + 0
      else if (v ~ /s$/) p99 = substr(v, 1, length(v) - 1) * 1000
    }
    /Non-2xx or 3xx responses:/ { errors += $NF }
    /Socket errors:/ { gsub(/,/, ""); errors += $4 + $6 + $8 + $10 }
    END {
      cpu = requests > 0 ? sprintf("%.1f", ticks * 1e6 / hz / requests) : "nan"
      printf "%.0f %s %d %s\n", rps, (p99 == "" ? "nan" : sprintf("%.2f", p99)), errors, cpu
    }' <<<"$out"
}

results=$work/results
# record RUN KEY VALUE: one figure of one run, for the medians.
record() { echo "$1 $2 $3" >>"$results"; }

declare -A ours_probe peer_probe
for job in health-64 health-1000 file-16 range-64; do
  ours_probe[$job]=$(probe "$job" "$ours_port")
  ((peer)) && peer_probe[$job]=$(probe "$job" "$peer_port") || peer_probe[$job]=ok
  [[ ${ours_probe[$job]} == ok ]] || echo "compare: encore, $job: ${ours_probe[$job]}" >&2
  [[ ${peer_probe[$job]} == ok ]] || echo "compare: nginx, $job: ${peer_probe[$job]}" >&2
done

job() {
  local run=$1 name=$2 path=$3 script=$4 connections=$5
  [[ -z $only || $only == "$name" ]] || return 0
  local o_rps o_p99 o_err o_cpu p_rps=0 p_p99=nan p_err=0 p_cpu=nan ratio=nan
  read -r o_rps o_p99 o_err o_cpu < <(measure "http://127.0.0.1:$ours_port$path" "$script" "$connections" "$ours_pid")
  if ((peer)); then
    read -r p_rps p_p99 p_err p_cpu < <(measure "http://127.0.0.1:$peer_port$path" "$script" "$connections" "$peer_pids")
    ratio=$(awk -v a="$o_rps" -v b="$p_rps" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "nan" }')
  fi
  # A server that did not do the job (wrong answer, errors under load) has
  # no figures worth comparing.
  [[ ${ours_probe[$name]} == ok && $o_err -eq 0 && $o_rps -gt 0 ]] || { ratio=invalid; o_cpu=invalid; }
  ((!peer)) || [[ ${peer_probe[$name]} == ok && $p_err -eq 0 && $p_rps -gt 0 ]] || { ratio=invalid; p_cpu=invalid; }
  printf '%-12s %10s %10s %7s %9s %9s %9s %9s %7s %7s\n' "$name" "$o_rps" "$p_rps" "$ratio" "$o_p99" "$p_p99" \
    "$o_cpu" "$p_cpu" "$o_err" "$p_err"
  record "$run" "$name" "$ratio"
  record "$run" "${name}_p99_ms" "$o_p99/$p_p99"
  record "$run" "${name}_cpu_us" "$o_cpu/$p_cpu"
}

for ((run = 1; run <= runs; run++)); do
  ((runs > 1)) && echo "--- run $run of $runs"
  printf '%-12s %10s %10s %7s %9s %9s %9s %9s %7s %7s\n' job ours_req/s peer_req/s ratio ours_p99 peer_p99 \
    ours_cpu peer_cpu ours_er peer_er
  printf '%-12s %10s %10s %7s %9s %9s %9s %9s %7s %7s\n' "" "" "" "" ms ms us/req us/req "" ""
  job "$run" health-64 /health "" 64
  job "$run" health-1000 /health "" 1000
  job "$run" file-16 / upload.lua 16
  job "$run" range-64 / range.lua 64

  if [[ (-z $only || $only == idle) && $idle -gt 0 ]]; then
    unset o p
    declare -A o=() p=()
    while IFS== read -r k v; do o[$k]=$v; done < <(python3 "$here/idle.py" "$ours_port" "$idle" "$ours_pid" | tr ' ' '\n')
    line="idle: encore ${o[open]} open (${o[refused]} refused, ${o[usable]} usable after idling)"
    line+=", ${o[kib_per_connection]} KiB resident per connection, ${o[threads_after]} threads"
    if ((peer)); then
      while IFS== read -r k v; do p[$k]=$v; done < <(python3 "$here/idle.py" "$peer_port" "$idle" "$peer_pids" | tr ' ' '\n')
      line+="; nginx ${p[open]} open, ${p[kib_per_connection]} KiB per connection"
    fi
    echo "$line"
    ((o[usable] == idle)) || o[kib_per_connection]=invalid
    record "$run" idle_kib_per_connection "${o[kib_per_connection]}/${p[kib_per_connection]:-nan}"
  fi

  if ! kill -0 "$ours_pid" 2>/dev/null; then
    echo "compare: encore is no longer running" >&2
    exit 1
  fi
done

# --- summary: the figure of the only run, or the median of each over the runs ---

python3 - "$results" "$runs" <<'PY'
import statistics, sys

figures = {}
for line in open(sys.argv[1]):
    run, key, value = line.split()
    figures.setdefault(key, []).append(value)

def median(values):
    try:
        numbers = [float(v) for v in values]
    except ValueError:
        return "invalid"
    return f"{statistics.median(numbers):.2f}"

def summary(key, values):
    if "/" not in values[0]:
        return median(values)
    pairs = [v.split("/") for v in values]
    return median([a for a, _ in pairs]) + "/" + median([b for _, b in pairs])

label = "medians" if int(sys.argv[2]) > 1 else "figures"
ratios = [k for k in figures if "_" not in k]
print(f"{label}, req/s ratio encore/nginx: " + " ".join(f"{k}={summary(k, figures[k])}" for k in ratios))
for suffix, what in (("_p99_ms", "p99 ms encore/nginx"), ("_cpu_us", "CPU us per request encore/nginx"),
                     ("_kib_per_connection", "KiB per idle connection encore/nginx")):
    keys = [k for k in figures if k.endswith(suffix)]
    if keys:
        print(f"{label}, {what}: " + " ".join(f"{k[:-len(suffix)]}={summary(k, figures[k])}" for k in keys))
PY
