#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# run's gate lines say what their tests skipped and why: run's own gate,
# run_ctest and summary functions (its "gates" section, as run defines
# them) over a small ctest project of the test's own, whose tests pass,
# skip as the Slurm test does (exit 77 with a "skipped: " line) and as
# GoogleTest does, and fail.
# Usage: gate_skips_test.sh SOURCE_DIR
set -euo pipefail
ROOT=$(cd "${1:?usage: gate_skips_test.sh SOURCE_DIR}" && pwd)
JOBS=2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "gate_skips_test: $*" >&2; exit 1; }
say() { :; }

functions=$(sed -n '/^# -* gates$/,/^# -* commands$/p' "$ROOT/run")
[[ $functions == *"gate()"* && $functions == *"summary()"* && $functions == *"run_ctest()"* ]] ||
    fail "run has no gates section with gate, run_ctest and summary"
eval "$functions"

mkdir -p "$work/project"
cat >"$work/project/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(gates NONE)
enable_testing()
add_test(NAME passes COMMAND sh -c "echo fine")
add_test(NAME farm_slurm_shot COMMAND sh -c "echo 'farm test: skipped: slurmd cannot start on this machine: cgroup v2-only' >&2; exit 77")
set_tests_properties(farm_slurm_shot PROPERTIES SKIP_RETURN_CODE 77)
foreach(n 1 2)
  add_test(NAME Limits.Case${n} COMMAND sh -c "printf 'x.cpp:1: Skipped\\nunder AddressSanitizer\\n[  SKIPPED ] Limits.Case${n}\\n'")
  set_tests_properties(Limits.Case${n} PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
endforeach()
CMAKE
mkdir -p "$work/clean"
sed -e '/farm_slurm_shot/d' -e '/^foreach/,/^endforeach/d' "$work/project/CMakeLists.txt" >"$work/clean/CMakeLists.txt"
cmake -S "$work/project" -B "$work/project/build" >/dev/null
cmake -S "$work/clean" -B "$work/clean/build" >/dev/null

skipping() { run_ctest --test-dir "$work/project/build" >/dev/null; }
clean() { run_ctest --test-dir "$work/clean/build" >/dev/null; }
failing() { run_ctest --test-dir "$work/project/build" >/dev/null; false; }
no_ctest() { true; }
gate "skipping" skipping
gate "clean" clean
gate "failing" failing
gate "no ctest" no_ctest
got=$(summary || true)
want=$(printf '\n%s\n%s\n%s\n%s\n%s' \
    "skipping:              passed, skipped: farm_slurm_shot (slurmd cannot start on this machine: cgroup v2-only); Limits.Case1, Limits.Case2 (under AddressSanitizer)" \
    "clean:                 passed" \
    "failing:               failed, skipped: farm_slurm_shot (slurmd cannot start on this machine: cgroup v2-only); Limits.Case1, Limits.Case2 (under AddressSanitizer)" \
    "no ctest:              passed" \
    "gates: 3 passed, 1 failed")
[[ $got == "$want" ]] || fail "the summary says:"$'\n'"$got"$'\n'"expected:"$'\n'"$want"
echo "gate_skips_test: each gate line names what its tests skipped and why"
