#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Benchmarks, run by `./run bench`. Usage: bench/run_benchmarks.sh BUILD_DIR [RUNS]
#  1. ns per inside sample: the shader, the mapping alone (inlined, and behind
#     a call), and the floor of the library calls the mapping needs (Google
#     Benchmark, median of 5).
#  2. whole process, korvalx-render against ffmpeg's v360 filter, interleaved,
#     medians of RUNS (default 5): wall time, CPU time, peak memory; panoramas,
#     a cube map into a dome master, a dome master re-tilted.
#  3. picture quality of dome masters against a 256-sample reference, and
#     the time of each setting.
set -euo pipefail
build=${1:?usage: run_benchmarks.sh BUILD_DIR [RUNS]}
runs=${2:-5}
here=$(cd "$(dirname "$0")" && pwd)
work=${KORVALX_BENCH_DIR:-$(mktemp -d)}
[[ -n ${KORVALX_BENCH_DIR:-} ]] || trap 'rm -rf "$work"' EXIT

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"

echo
echo "== per sample (Google Benchmark, median of 5 repetitions)"
"$build/bench/shader_bench" --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
    --benchmark_min_time=0.5 --benchmark_report_aggregates_only=true \
    --benchmark_format=json --benchmark_out="$work/bench.json" --benchmark_out_format=json >/dev/null
python3 - "$work/bench.json" <<'PY'
import json, sys
runs = {b["run_name"]: b["real_time"] for b in json.load(open(sys.argv[1]))["benchmarks"]
        if b.get("aggregate_name") == "median"}
for name in ("BM_shader", "BM_fisheye_map", "BM_fisheye_map_call", "BM_floor"):
    print(f"{name:20s} {runs[name]:7.1f} ns per inside sample ({runs[name] / runs['BM_floor']:.2f}x floor)")
PY

echo
echo "== whole process against ffmpeg (medians of $runs, interleaved; ratios are ours over ffmpeg's)"
python3 "$here/whole_process.py" "$build/render/korvalx-render" "$work" "$runs" \
    help case_a case_a_2cores png_8k exr_16k sequence_24 cube_dome cube_sequence dome_tilt

echo
echo "== picture quality: dome masters of a detailed 4096x2048 panorama against --spp 256 --mip off"
python3 "$here/whole_process.py" "$build/render/korvalx-render" "$work" 3 quality rim
