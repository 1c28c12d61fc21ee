#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The PNG writer's bytes depend on nothing but the pixels: the same on this
# processor and on emulated ones that make the libraries it calls take their
# other kernels (ISA-L's Adler-32 has AVX-512, AVX2 and SSE ones).
# Usage: same_png_bytes_every_processor.sh DIGEST_TOOL
# Exits 77 (skipped) without qemu-x86_64.
set -euo pipefail
tool=${1:?usage: same_png_bytes_every_processor.sh DIGEST_TOOL}
command -v qemu-x86_64 >/dev/null || { echo "qemu-x86_64 not installed (Debian: qemu-user)"; exit 77; }
native=$("$tool")
echo "this processor:"
echo "$native"
status=0
errors=$(mktemp)
trap 'rm -f "$errors"' EXIT
# Haswell: AVX2 without AVX-512; Nehalem: SSE4.2 without AVX.
for cpu in Haswell-v4 Nehalem; do
    code=0
    # qemu warns on stderr about features it leaves out; kept for a failure.
    emulated=$(qemu-x86_64 -cpu "$cpu" "$tool" 2>"$errors") || code=$?
    if ((code != 0)); then
        echo "emulated $cpu: the tool failed (status $code):"
        cat "$errors"
        status=1
    elif [[ $emulated != "$native" ]]; then
        echo "emulated $cpu differs:"
        echo "$emulated"
        status=1
    else
        echo "emulated $cpu: the same"
    fi
done
exit $status
