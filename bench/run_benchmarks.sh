#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Benchmarks, run by `./run bench`. Usage: bench/run_benchmarks.sh BUILD_DIR [RUNS]
#  1. ns per inside sample: the shader, the mapping alone (inlined, and behind
#     a call), and the floor of the library calls the mapping needs (Google
#     Benchmark, median of 5).
#  2. SSE code after an ISA-L call with the upper vector state left in use
#     or cleared, a finished tile encoded into an 8-bit film, a chunk of
#     rows deflated (ours against zlib), and a frame's kept lookups replayed
#     (Google Benchmark, median of 5).
#  3. whole process, korvalx-render against ffmpeg's v360 filter, interleaved,
#     medians of RUNS (default 5): wall time, CPU time, peak memory; panoramas,
#     a cube map into a dome master, a dome master re-tilted. Then the grid
#     of stills and sequences (every core, two cores, one thread; the test
#     pattern and the same with film grain), a farm chunk, 8 frames of
#     4096^2 dome masters, and a 4K H.264 show into a dome master video.
#  4. picture quality of dome masters against a 256-sample reference, and
#     the time of each setting.
set -euo pipefail
build=${1:?usage: run_benchmarks.sh BUILD_DIR [RUNS]}
runs=${2:-5}
here=$(cd "$(dirname "$0")" && pwd)
work=${KORVALX_BENCH_DIR:-$(mktemp -d)}
[[ -n ${KORVALX_BENCH_DIR:-} ]] || trap 'rm -rf "$work"' EXIT

# Google Benchmark program NAME of bench/, medians of 5 repetitions (and
# any more flags given), into $work/NAME.json.
gbench() {
    local name=$1
    shift
    "$build/bench/$name" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true "$@" \
        --benchmark_format=json --benchmark_out="$work/$name.json" --benchmark_out_format=json >/dev/null
}

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"

echo
echo "== per sample (Google Benchmark, median of 5 repetitions)"
gbench shader_bench --benchmark_enable_random_interleaving=true --benchmark_min_time=0.5
python3 - "$work/shader_bench.json" <<'PY'
import json, sys
runs = {b["run_name"]: b["real_time"] for b in json.load(open(sys.argv[1]))["benchmarks"]
        if b.get("aggregate_name") == "median"}
for name in ("BM_shader", "BM_fisheye_map", "BM_fisheye_map_call", "BM_floor"):
    print(f"{name:20s} {runs[name]:7.1f} ns per inside sample ({runs[name] / runs['BM_floor']:.2f}x floor)")
PY

echo
echo "== SSE code after an ISA-L call: the upper vector state left dirty or cleared (median of 5)"
gbench vector_state_bench
python3 - "$work/vector_state_bench.json" <<'PY'
import json, sys
runs = {b["run_name"]: b["cpu_time"] / 1000.0 for b in json.load(open(sys.argv[1]))["benchmarks"]
        if b.get("aggregate_name") == "median"}
dirty, clean = runs["BM_quantise_after_isal_adler32/cleared:0"], runs["BM_quantise_after_isal_adler32/cleared:1"]
print(f"Adler-32 of 4 KiB, then a 64x64 tile quantised: {dirty:.1f} us left dirty, {clean:.1f} us cleared ({dirty / clean:.2f}x)")
PY

echo
echo "== a finished 32x32 tile into an 8-bit film: unpremultiplied, sRGB-encoded, quantised (median of 5)"
gbench film_bench
python3 - "$work/film_bench.json" <<'PY'
import json, sys
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("aggregate_name") == "median":
        print(f"{b['run_name']}: {b['cpu_time'] / 1024.0:.2f} ns a pixel ({b.get('label', '')})")
PY

echo
echo "== a 512 KiB chunk of a dome master's rows deflated: the PNG writer's encoder against zlib's level 1 (median of 5)"
gbench deflate_bench --benchmark_enable_random_interleaving=true
python3 - "$work/deflate_bench.json" <<'PY'
import json, sys
runs = {b["run_name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("aggregate_name") == "median"}
for grain, kind in ((0, "flat patches"), (1, "film grain")):
    ours, zlib = runs[f"BM_png_deflate/grain:{grain}"], runs[f"BM_zlib_level1/grain:{grain}"]
    print(f"{kind}: {ours['cpu_time'] / 1000:.0f} us, {ours['bytes']:.0f} bytes against zlib's "
          f"{zlib['cpu_time'] / 1000:.0f} us, {zlib['bytes']:.0f} bytes ({ours['cpu_time'] / zlib['cpu_time']:.2f}x the time)")
PY

echo
echo "== a frame's kept lookups replayed on a 4096x2048 8-bit panorama (median of 5)"
gbench replay_bench
python3 - "$work/replay_bench.json" <<'PY'
import json, sys
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("aggregate_name") == "median":
        print(f"{b['run_name']}: {1e9 / b['items_per_second']:.2f} ns a sample, "
              f"{b['record_bytes_per_sample']:.1f} bytes of records a sample")
PY

echo
echo "== whole process against ffmpeg (medians of $runs, interleaved; ratios are ours over ffmpeg's)"
python3 "$here/whole_process.py" "$build/render/korvalx-render" "$work" "$runs" \
    help case_a case_a_2cores png_8k exr_16k sequence_24 cube_dome cube_sequence dome_tilt

echo
echo "== stills and sequences on every core, two cores and one thread, test pattern and film grain, and a farm chunk"
python3 "$here/whole_process.py" "$build/render/korvalx-render" "$work" "$runs" \
    still_test_all still_test_2cores still_test_1thread sequence_test_all sequence_test_2cores sequence_test_1thread \
    chunk_8 chunk_8_next sequence_4k still_photo_all still_photo_1thread sequence_photo_all sequence_photo_2cores

echo
echo "== a 4K H.264 show with sound into a dome master video, and its frames out raw (every core, two cores)"
python3 "$here/whole_process.py" "$build/render/korvalx-render" "$work" "$runs" \
    video_all video_2cores video_raw_all video_raw_2cores

echo
echo "== picture quality: dome masters of a detailed 4096x2048 panorama against --spp 256 --mip off"
python3 "$here/whole_process.py" "$build/render/korvalx-render" "$work" 3 quality rim
