#!/usr/bin/env bash
# How a running server's CPU time falls on its threads: each second, every
# thread that used more than 2 % of a CPU in it, as "tid:percent". Loops
# that share the load show as a few threads near 100 % and the rest quiet;
# a loop left with a handful of connections shows as one thread at a low
# share that does not go away.
#
#   bench/load/threads.sh PID [SECONDS]     (default 5)
#
# Reads /proc/PID/task/*/stat only; start the load (wrk, ab.sh) first.
set -euo pipefail
pid=${1:?usage: threads.sh PID [SECONDS]}
seconds=${2:-5}
[[ -d /proc/$pid/task ]] || { echo "no process $pid" >&2; exit 1; }
hz=$(getconf CLK_TCK)
declare -A last
ticks() {
  local stat f
  [[ -r $1/stat ]] || return 1  # a thread that has ended
  stat=$(<"$1/stat") || return 1
  # The thread's name (field 2, in parentheses) may hold blanks: count the
  # fields after it. Fields 14 and 15, user and system time in clock
  # ticks, are then the 12th and 13th.
  read -ra f <<<"${stat##*) }"
  echo $((f[11] + f[12]))
}
for task in /proc/"$pid"/task/*; do
  last[${task##*/}]=$(ticks "$task" || echo 0)
done
for ((i = 1; i <= seconds; i++)); do
  sleep 1
  line=""
  for task in /proc/"$pid"/task/*; do
    id=${task##*/}
    now=$(ticks "$task") || continue
    used=$((now - ${last[$id]:-0}))
    last[$id]=$now
    percent=$((used * 100 / hz))
    ((percent > 2)) && line+=" $id:$percent"
  done
  echo "t=$i${line}"
done
