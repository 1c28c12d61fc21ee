#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Every KORVALX_ variable that run, the parity script, the farm, the
# presets and the README set (-DKORVALX_NAME=, or "KORVALX_NAME": in the
# presets) is an option or cache variable the project declares: one it no
# longer has would be ignored by CMake with a warning nobody reads.
# Usage: build_variables_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$(cd "${1:?usage: build_variables_test.sh SOURCE_DIR}" && pwd)
cd "$source_dir"
declared=$(grep -rhoE '(option|set)\((KORVALX_[A-Z0-9_]+)' CMakeLists.txt cmake ./*/CMakeLists.txt |
           sed 's/^[a-z]*(//' | sort -u)
used=$( (grep -hoE -- '-DKORVALX_[A-Z0-9_]+' run tests/parity/run_parity.sh tests/package/*.sh README.md | sed 's/^-D//'
         grep -hoE '"KORVALX_[A-Z0-9_]+": ' CMakePresets.json | tr -d '": ') | sort -u)
status=0
for name in $used; do
    if ! grep -qx "$name" <<<"$declared"; then
        echo "build_variables_test: $name is set (-D$name) but the project declares no such option" >&2
        status=1
    fi
done
((status == 0)) && echo "build_variables_test: $(wc -w <<<"$used") variables set, each declared"
exit $status
