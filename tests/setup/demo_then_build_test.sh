#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# `./run demo` then the README's "everything" build: the demo's configure,
# as `run` writes it, then the README's configure line as written, into a
# build folder of the test's own (-B), must give a build whose tests run:
# KORVALX_BUILD_TESTS on, and ctest finding them.
# Usage: demo_then_build_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$(cd "${1:?usage: demo_then_build_test.sh SOURCE_DIR}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "demo_then_build_test: $*" >&2; exit 1; }

# The demo's build: cmd_demo's `build_preset PRESET ARGS...` in run.
demo=$(sed -n '/^cmd_demo()/,/^}/p' "$source_dir/run" | sed -n 's/^ *build_preset \(.*\)$/\1/p' | head -n 1)
[[ -n $demo ]] || fail "run's cmd_demo builds no preset"
read -r -a demo_args <<<"$demo"
# The README's "everything" line: its configure part.
everything=$(grep -E '^cmake --preset release && cmake --build --preset release +# everything$' "$source_dir/README.md" || true)
[[ -n $everything ]] || fail "the README has no 'cmake --preset release && cmake --build --preset release  # everything' line"
read -r -a readme_args <<<"${everything%% &&*}"

cd "$source_dir"
cmake --preset "${demo_args[0]}" -B "$work/build" "${demo_args[@]:1}" >"$work/demo.log" 2>&1 || fail "the demo's configure failed: $(tail -n 5 "$work/demo.log")"
"${readme_args[@]}" -B "$work/build" >"$work/readme.log" 2>&1 || fail "the README's configure failed: $(tail -n 5 "$work/readme.log")"
tests=$(sed -n 's/^KORVALX_BUILD_TESTS:BOOL=//p' "$work/build/CMakeCache.txt")
[[ $tests == ON ]] || fail "after '${demo_args[*]}' and '${readme_args[*]}', KORVALX_BUILD_TESTS is '$tests'"
count=$(ctest --test-dir "$work/build" -N | sed -n 's/^Total Tests: //p')
((count > 0)) || fail "ctest finds no tests in the build after the demo's"
echo "demo_then_build_test: after the demo's configure (${demo_args[*]}) the README's build has $count tests"
