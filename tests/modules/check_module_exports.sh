#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Each format module exports its entry point and nothing else, so that no
# library it wraps can bind to or interpose on the command's own symbols.
# Usage: check_module_exports.sh MODULE.so ENTRY [MODULE.so ENTRY ...]
set -euo pipefail
fail=0
while (($# >= 2)); do
    module=$1 entry=$2
    shift 2
    exports=$(nm -D --defined-only "$module" | awk '{print $3}' | tr '\n' ' ')
    if [[ $exports == "$entry " ]]; then
        echo "ok $module: exports $entry alone"
    else
        echo "FAIL $module: exports '$exports', want exactly $entry"
        fail=1
    fi
done
exit $fail
