#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks the built DLL as the renderer will see it: exactly the shader's two
# exports and miSetModuleHandle, undecorated, and only system DLLs imported.
# Usage: check_dll_file.sh path/to/korvaLX.dll
set -euo pipefail
dll=${1:?usage: check_dll_file.sh KORVALX_DLL}
objdump=x86_64-w64-mingw32-objdump
fail=0
bad() { echo "FAIL $dll: $*"; fail=1; }

[[ $(basename "$dll") == korvaLX.dll ]] || bad "file must be named korvaLX.dll"
$objdump -f "$dll" | grep -q "pei-x86-64" || bad "not a 64-bit Windows DLL"
dump=$($objdump -p "$dll")
# The export table lists "[ordinal] name" lines after "[Ordinal/Name Pointer] Table".
exports=$(awk '/Ordinal\/Name Pointer\] Table/ {t=1; next} t && /^[ \t]*\[/ {print $NF; next} t {t=0}' <<<"$dump" | sort | tr '\n' ' ')
[[ $exports == "korvaLX_FOV korvaLX_FOV_version miSetModuleHandle " ]] \
    || bad "exports are '$exports', want exactly korvaLX_FOV korvaLX_FOV_version miSetModuleHandle"
imports=$(sed -n 's/^\s*DLL Name: //p' <<<"$dump" | sort -u)
while read -r name; do
    [[ -z $name ]] && continue
    lower=${name,,}
    [[ $lower == kernel32.dll || $lower == msvcrt.dll || $lower == ucrtbase.dll || $lower == api-ms-win-crt-* ]] \
        || bad "imports $name, which is not a system DLL"
done <<<"$imports"
if [[ $fail == 0 ]]; then echo "ok $dll: exports $exports; imports $(tr '\n' ' ' <<<"$imports")"; fi
exit $fail
