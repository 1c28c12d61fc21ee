#!/usr/bin/env bash
# Benchmarks, run by `./run bench`. Usage: bench/run_benchmarks.sh BUILD_DIR
#  1. ns per inside sample: the shader, the mapping alone (inlined, and behind
#     a call), and the floor of the library calls the mapping needs (Google
#     Benchmark, median of 5).
#  2. whole process: a 4096x2048 equirectangular PNG to a 2048x2048 fisheye
#     PNG with korvalx-render and with ffmpeg's v360 filter (hyperfine).
#  3. traced samples per second with 1 and 8 render threads.
set -euo pipefail
build=${1:?usage: run_benchmarks.sh BUILD_DIR}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
render="$build/render/korvalx-render"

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
ratio = runs["BM_shader"] / runs["BM_floor"]
print(f"shader / floor       {ratio:7.2f}x (bar: 1.15x)")
PY

echo
echo "== whole process: 4096x2048 equirectangular PNG -> 2048x2048 fisheye PNG, fov 180"
# A busy picture: the test pattern with per-pixel noise, as a photograph has.
ffmpeg -loglevel error -f lavfi -i testsrc2=size=4096x2048 -vf noise=alls=24:allf=u -frames:v 1 "$work/pano.png"
hyperfine --warmup 1 --runs 5 --export-json "$work/hyperfine.json" \
    -n korvalx-render "$render --quiet --size 2048x2048 --fov 180 --env $work/pano.png -o $work/korvalx.png" \
    -n ffmpeg "ffmpeg -loglevel error -y -i $work/pano.png -vf v360=input=e:output=fisheye:h_fov=180:v_fov=180:w=2048:h=2048 $work/ffmpeg.png" \
    >/dev/null
python3 - "$work/hyperfine.json" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
k, f = r["korvalx-render"], r["ffmpeg"]
print(f"korvalx-render   {k['mean']:.3f} s ± {k['stddev']:.3f}")
print(f"ffmpeg v360      {f['mean']:.3f} s ± {f['stddev']:.3f}")
print(f"korvalx / ffmpeg {k['mean'] / f['mean']:.2f}x (bar: at most 1.00x)")
PY

echo
echo "== thread scaling: traced samples per second (4096x4096, fov 180, --spp 4)"
for threads in 1 8; do
    best=0
    for _ in 1 2 3; do
        rate=$("$render" --quiet --stats --threads "$threads" --size 4096x4096 --spp 4 --env "$work/pano.png" \
               -o "$work/scale.exr" 2>&1 | sed -n 's/.*: \([0-9]*\) samples\/s.*/\1/p')
        ((rate > best)) && best=$rate
    done
    echo "threads $threads: $best samples/s"
    eval "rate_$threads=$best"
done
python3 -c "print(f'8 threads / 1 thread: {$rate_8 / $rate_1:.2f}x (bar: at least 6x on 8 or more cores; this machine has $(nproc))')"
