#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks the built plug-in itself, as the renderer will see it:
# exactly the shader's two exports, the renderer's functions left undefined,
# libc and libm as the only dependencies, and nothing that runs at load.
# Usage: check_library_file.sh path/to/korvaLX.so
set -euo pipefail
lib=${1:?usage: check_library_file.sh KORVALX_SO}
fail=0
bad() { echo "FAIL $lib: $*"; fail=1; }

[[ $(basename "$lib") == korvaLX.so ]] || bad "file must be named korvaLX.so"

exports=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort | tr '\n' ' ')
[[ $exports == "korvaLX_FOV korvaLX_FOV_version " ]] || bad "exports are '$exports', want exactly korvaLX_FOV korvaLX_FOV_version"

undefined=$(nm -D --undefined-only "$lib" | awk '{print $2}')
for fn in mi_phen_eval mi_vector_from_camera mi_trace_eye; do
    grep -qx "$fn" <<<"$undefined" || bad "$fn must be left undefined for the renderer"
done
while read -r sym; do
    [[ -z $sym || $sym == mi_phen_eval || $sym == mi_vector_from_camera || $sym == mi_trace_eye ]] && continue
    [[ $sym == *@GLIBC_* ]] || bad "undefined symbol '$sym' is neither the renderer's nor glibc's"
done <<<"$undefined"

needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
[[ $needed == "libc.so.6 libm.so.6 " || $needed == "libc.so.6 " || $needed == "libm.so.6 " ]] \
    || bad "depends on '$needed', want libc and libm alone"

if readelf -d "$lib" | grep -Eq '\((INIT|INIT_ARRAY|PREINIT_ARRAY|FINI|FINI_ARRAY)\)'; then
    bad "has load or unload hooks: $(readelf -d "$lib" | grep -E '\((INIT|FINI|PREINIT)' | tr -s ' ')"
fi
if readelf -SW "$lib" | grep -Eq '\.(init_array|ctors|preinit_array)'; then
    bad "has constructor sections"
fi

if [[ $fail == 0 ]]; then echo "ok $lib: exports, imports, dependencies and load hooks"; fi
exit $fail
