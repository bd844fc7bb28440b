#!/usr/bin/env bash
# Runs every fuzz target in a folder for SECONDS each (default 20), from the seeds of fuzz/seeds.sh, as many
# at a time as there are cores; fails naming each target that found a fault, with the end of its log.
#   fuzz/smoke.sh build/fuzz/fuzz [SECONDS]
set -euo pipefail
bin="$(cd "$1" && pwd)"
seconds="${2:-20}"
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

bash "$here/seeds.sh" "$work/seeds"
mapfile -t targets < <(find "$bin" -maxdepth 1 -type f -name '*_fuzz' -perm -u+x -printf '%f\n' | sort)
if ((${#targets[@]} == 0)); then
  echo "fuzz smoke: no fuzz target in $bin" >&2
  exit 1
fi

run_one() {
  local name="$1"
  # New inputs go to a scratch corpus; the seeds are read from their own folder and left as they are.
  mkdir -p "$work/corpus/$name" "$work/seeds/$name" "$work/artifacts/$name"
  if (cd "$work/artifacts/$name" &&
    "$bin/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      "$work/corpus/$name" "$work/seeds/$name") >"$work/$name.log" 2>&1; then
    echo "fuzz smoke: $name: $(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/$name.log" |
      grep -o '[0-9]*$') runs, no fault"
  else
    echo "fuzz smoke: $name FAILED; the end of its log:"
    tail -n 40 "$work/$name.log"
    return 1
  fi
}

running=0
status=0
for name in "${targets[@]}"; do
  run_one "$name" &
  running=$((running + 1))
  if ((running >= $(nproc))); then
    wait -n || status=1
    running=$((running - 1))
  fi
done
while ((running > 0)); do
  wait -n || status=1
  running=$((running - 1))
done
echo "fuzz smoke: ${#targets[@]} targets, ${seconds} s each"
exit "$status"
