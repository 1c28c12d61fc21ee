#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs a Windows test program under Wine (64-bit), in the prefix named by
# KORVALX_WINEPREFIX or else a fresh one that is removed afterwards.
set -euo pipefail
export WINEDEBUG=-all
# No Mono or Gecko prompts in a fresh prefix.
export WINEDLLOVERRIDES="mscoree,mshtml="
wine=/usr/lib/wine/wine64
[[ -x $wine ]] || { echo "wine_run: $wine not found (apt-get install wine64)" >&2; exit 1; }
if [[ -n ${KORVALX_WINEPREFIX:-} ]]; then
    export WINEPREFIX=$KORVALX_WINEPREFIX
    exec "$wine" "$@"
fi
export WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/korvalx-wine-XXXXXX")
trap '/usr/lib/wine/wineserver -k 2>/dev/null || true; rm -rf "$WINEPREFIX"' EXIT
"$wine" "$@"
