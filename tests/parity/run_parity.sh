#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Compiler parity: builds the library with gcc and clang, each at -O0, -O2
# and -O3 -march=native, and requires one digest of all their verdicts and
# direction bits (the mapping's edge cases and 1,000,000 seeded samples).
# Usage: run_parity.sh LIBRARY_PROBE [BUILD_ROOT]
set -euo pipefail
probe=${1:?usage: run_parity.sh LIBRARY_PROBE [BUILD_ROOT]}
root=$(cd "$(dirname "$0")/../.." && pwd)
builds=${2:-$root/build/parity}
mkdir -p "$builds"
declare -A digests
first=""
status=0
for compiler in gcc clang; do
    cxx=$([[ $compiler == gcc ]] && echo g++ || echo clang++)
    for flags in "-O0" "-O2" "-O3 -march=native"; do
        name="$compiler ${flags}"
        dir="$builds/$compiler${flags// /}"
        # The library alone: no tools, tests or benchmarks, and so no package.
        cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_C_COMPILER="$compiler" \
              -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
              -DKORVALX_BUILD_TESTS=OFF -DKORVALX_BUILD_TOOLS=OFF -DKORVALX_BUILD_BENCH=OFF >/dev/null 2>"$dir.log" ||
            { cat "$dir.log" >&2; exit 1; }
        # A variable the project no longer has is only a warning to CMake.
        if grep -q "Manually-specified variables were not used" "$dir.log"; then
            echo "parity: $name: cmake ignored a variable the project does not have:" >&2
            cat "$dir.log" >&2
            exit 1
        fi
        cmake --build "$dir" --target korvaLX >/dev/null
        digest=$("$probe" digest "$dir/shader/korvaLX.so")
        printf '%-24s %s\n' "$name:" "$digest"
        first=${first:-$digest}
        [[ $digest == "$first" ]] || status=1
    done
done
if ((status == 0)); then echo "parity: all six builds agree bit for bit"; else echo "parity: builds differ"; fi
exit $status
