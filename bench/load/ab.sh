#!/usr/bin/env bash
# Same-run comparison of two encore builds, or of one build in two settings,
# on one job: both servers stay up, and each round measures one after the
# other, so that the slow and fast spells of a shared machine fall on both.
# Differences of a few percent show only this way; separate runs of
# compare.sh minutes apart differ by more than that on their own.
#
#   bench/load/ab.sh PATH/TO/encore-A PATH/TO/encore-B [--env-a "K=V ..."]
#                    [--env-b "K=V ..."] [--conns N] [--rounds N]
#                    [--duration S] [--path /health]
#
# A and B may be the same binary with different --env-a / --env-b (for
# example "ENCORE_LOOPS=2" or "ENCORE_IO_URING=off"). wrk drives GET PATH
# with keep-alive connections (2 threads, 1 for a single connection). For
# each server it prints the median over the rounds, with the lowest and
# highest, of req/s and of the server's CPU time per request (user and
# system, all threads), and the median user part alone; then wrk's own CPU
# time per request. When wrk's threads are what limits the rate (as with
# /health on hundreds of connections), req/s follows what each server costs
# its client per request, and that line shows it.
set -euo pipefail

usage() {
  echo "usage: ab.sh ENCORE_A ENCORE_B [--env-a \"K=V ...\"] [--env-b \"K=V ...\"] [--conns N] [--rounds N] [--duration S] [--path P]" >&2
  exit 2
}

(($# >= 2)) || usage
bins=("$(realpath "$1")" "$(realpath "$2")")
shift 2
envs=("" "")
conns=64
rounds=6
duration=4
path=/health
while (($#)); do
  case $1 in
    --env-a) envs[0]=$2; shift 2 ;;
    --env-b) envs[1]=$2; shift 2 ;;
    --conns) conns=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --duration) duration=$2; shift 2 ;;
    --path) path=$2; shift 2 ;;
    *) usage ;;
  esac
done
command -v wrk >/dev/null || { echo "ab.sh needs wrk (Debian package wrk)" >&2; exit 2; }
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
threads=$((conns < 2 ? 1 : 2))

work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT
mkdir -p "$work/assets/music"
{ printf 'ID3'; head -c 999997 /dev/urandom; } > "$work/assets/music/track.mp3"
{ printf 'ID3'; head -c 4093 /dev/urandom; } > "$work/assets/flag.mp3"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }
ports=()
for i in 0 1; do
  ports[i]=$(free_port)
  # shellcheck disable=SC2086  # the settings are words on purpose
  (cd "$work" && exec env ${envs[i]} PORT="${ports[i]}" "${bins[i]}" >/dev/null 2>"$work/encore-$i.err") &
  pids[i]=$!
done
for i in 0 1; do wait_port "${ports[i]}" || { echo "server $i did not start:" >&2; cat "$work/encore-$i.err" >&2; exit 1; }; done

ticks() { local f; read -ra f < "/proc/$1/stat"; echo "$((f[13])) $((f[14]))"; }
url() { echo "http://127.0.0.1:$1$path"; }
# A short warm-up of each: the first connections of a fresh process find
# its loops cold.
for i in 0 1; do wrk -t"$threads" -c"$conns" -d1s "$(url "${ports[i]}")" >/dev/null 2>&1 || true; done

results=$work/results
for ((r = 0; r < rounds; r++)); do
  for step in 0 1; do
    i=$(((step + r) % 2))  # the order alternates between rounds
    read -r u0 s0 < <(ticks "${pids[i]}")
    # bash's own timing of the child: wrk's user and system seconds.
    out=$( { TIMEFORMAT='client %U %S'; time wrk -t"$threads" -c"$conns" -d"${duration}s" --timeout 10s "$(url "${ports[i]}")"; } 2>&1)
    read -r u1 s1 < <(ticks "${pids[i]}")
    read -r cu cs < <(awk '/^client / {print $2, $3}' <<<"$out")
    requests=$(awk '/requests in/ {print $1}' <<<"$out")
    rate=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
    echo "$i $rate $requests $((u1 - u0)) $((s1 - s0)) $cu $cs" >> "$results"
  done
done

python3 - "$results" "$(getconf CLK_TCK)" "${bins[0]} ${envs[0]}" "${bins[1]} ${envs[1]}" <<'PY'
import statistics, sys
path, hz, names = sys.argv[1], float(sys.argv[2]), sys.argv[3:5]
rows = {0: [], 1: []}
for line in open(path):
    i, rate, requests, user, system, client_user, client_system = line.split()
    rows[int(i)].append((float(rate), int(requests), int(user), int(system), float(client_user), float(client_system)))
for i, name in enumerate(names):
    rs = rows[i]
    rates = [r[0] for r in rs]
    cpu = [(r[2] + r[3]) * 1e6 / hz / r[1] for r in rs]
    user = [r[2] * 1e6 / hz / r[1] for r in rs]
    print(f"{'AB'[i]}: {name.strip()}")
    print(f"   req/s {statistics.median(rates):9.0f} (lowest {min(rates):.0f}, highest {max(rates):.0f})")
    client = [(r[4] + r[5]) * 1e6 / r[1] for r in rs]
    client_user = [r[4] * 1e6 / r[1] for r in rs]
    print(f"   CPU us/request {statistics.median(cpu):6.2f} (lowest {min(cpu):.2f}, highest {max(cpu):.2f}), user {statistics.median(user):.2f}")
    print(f"   wrk CPU us/request {statistics.median(client):6.2f} (lowest {min(client):.2f}, highest {max(client):.2f}), user {statistics.median(client_user):.2f}")
PY
