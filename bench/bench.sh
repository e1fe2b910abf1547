# Shared by the benchmark scripts: runs one program under /usr/bin/time -v and
# prints its wall seconds and peak resident memory. Source it, then call
#   bench_run LABEL program args...
bench_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bench_bin="$bench_root/build/bin"

# The registration programs make their idle OpenMP threads block unless the
# user chose otherwise; the library benchmarks measure their loops the same
# way (spinning idle threads made a 16-thread field smoothing nine times as
# slow as with blocking ones on a machine with other work).
export OMP_WAIT_POLICY=${OMP_WAIT_POLICY:-passive}

bench_run() {
  local label=$1; shift
  local log
  log=$(mktemp)
  if ! /usr/bin/time -v "$@" >"$log.out" 2>"$log"; then
    echo "$label: FAILED"; tail -n 20 "$log"; rm -f "$log" "$log.out"; return 1
  fi
  local wall rss
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$log")
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$log")
  printf '%s: wall %s (h:mm:ss or m:ss), peak RSS %s kB\n' "$label" "$wall" "$rss"
  rm -f "$log" "$log.out"
}

# The one-minute load average, printed beside every time: the machines are shared.
bench_load() { cut -d' ' -f1 /proc/loadavg; }
# The CPU seconds the hypervisor has so far given to other guests (all CPUs
# together): a virtual machine whose host is busy shows it here, not in its
# load. The difference over a run goes beside its time.
bench_steal() { awk '/^cpu / {printf "%.0f\n", $9 / 100}' /proc/stat; }

# Ends a benchmark script quietly (status 0) when one of the programs it needs
# has not been built:  bench_require LABEL path...
bench_require() {
  local label=$1; shift
  local tool
  for tool in "$@"; do
    if [ ! -x "$tool" ]; then
      echo "$label bench: skipped, $tool is not built"
      exit 0
    fi
  done
}
