#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The release archives as a user gets them: each checksum holds, each
# archive unpacks to what the README says, and what is inside works: the
# packaged korvalx-render finds and loads the packaged korvaLX.so (and its
# format modules), and the packaged korvaLX.dll passes the Windows host's
# checks under Wine.
# Usage: check_archives.sh RELEASE_BUILD_DIR MINGW_BUILD_DIR
set -euo pipefail
release=$(cd "$1" && pwd)
mingw=$(cd "$2" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
version=$(sed -n 's/^project(korvaLX VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "check_archives: $*" >&2; exit 1; }

check_sum() {
    local archive=$1
    [[ -f $archive && -f $archive.sha256 ]] || fail "missing $archive or its .sha256"
    (cd "$(dirname "$archive")" && sha256sum --quiet -c "$(basename "$archive").sha256") || fail "$archive: checksum differs"
}

expect_files() {
    local folder=$1; shift
    local want got
    want=$(printf '%s\n' "$@" | sort)
    got=$(cd "$folder" && find . -type f | sed 's|^\./||' | sort)
    [[ $got == "$want" ]] || fail "$(basename "$folder") holds:"$'\n'"$got"$'\n'"expected:"$'\n'"$want"
}

linux=$release/korvaLX-$version-linux-x86_64.tar.gz
check_sum "$linux"
tar -xzf "$linux" -C "$work"
root=$work/korvaLX-$version-linux-x86_64
expect_files "$root" README.md LICENSE korvalx-dome.html bin/korvalx-render lib/korvaLX.so include/korvaLX.mi \
    lib/korvalx/korvalx-exr.so lib/korvalx/korvalx-oiio.so lib/korvalx/korvalx-ocio.so lib/korvalx/korvalx-video.so \
    farm/korvalx-shot.sbatch farm/korvalx-join.sbatch farm/submit-shot.sh
[[ $("$root/bin/korvalx-render" --version) == "korvalx-render $version" ]] || fail "--version does not say $version"
# No --shader: the command must find the packaged library beside it.
"$root/bin/korvalx-render" --quiet --size 64x64 --spp 2 -o "$work/sky.png"
"$root/bin/korvalx-render" --quiet --size 64x64 --env "$work/sky.png" -o "$work/sky.exr"
[[ -s $work/sky.png && -s $work/sky.exr ]] || fail "the packaged korvalx-render wrote nothing"
cmp -s "$root/korvalx-dome.html" "$source_dir/preview/korvalx-dome.html" || fail "korvalx-dome.html differs from preview/"
# The packaged farm scripts submit a shot of the packaged command's frames
# (to a stand-in sbatch, which prints what Slurm would).
mkdir -p "$work/shot/dome" "$work/bin"
cp "$work/sky.png" "$work/shot/pano.0001.png" && cp "$work/sky.png" "$work/shot/pano.0002.png"
printf '#!/bin/sh\necho "Submitted batch job 1 ($*)"\n' >"$work/bin/sbatch" && chmod +x "$work/bin/sbatch"
submitted=$(cd "$work" && PATH=$work/bin:$PATH KORVALX_ENV=shot/pano.%04d.png KORVALX_OUT=shot/dome/dome.%04d.png \
    KORVALX_FIRST=1 KORVALX_LAST=2 KORVALX_CHUNK=1 KORVALX_RENDER=$root/bin/korvalx-render \
    "$root/farm/submit-shot.sh" -- --size 64x64 --dome) || fail "the packaged farm/submit-shot.sh failed"
[[ $submitted == "Submitted batch job 1 "*"--array=0-1 "*"/farm/korvalx-shot.sbatch --size 64x64 --dome)" ]] ||
    fail "the packaged farm/submit-shot.sh submitted: $submitted"

windows=$mingw/korvaLX-$version-windows-x64.zip
check_sum "$windows"
(cd "$work" && cmake -E tar xf "$windows")
wroot=$work/korvaLX-$version-windows-x64
expect_files "$wroot" README.md LICENSE korvalx-dome.html korvaLX.dll korvaLX.mi
"$source_dir/tests/windows/check_dll_file.sh" "$wroot/korvaLX.dll"
"$source_dir/tests/windows/wine_run.sh" "$mingw/tests/windows/win_host_test.exe" "$wroot/korvaLX.dll" \
    "$source_dir/tests/fixtures/directions.txt" | tail -1
echo "check_archives: korvaLX-$version-linux-x86_64.tar.gz and korvaLX-$version-windows-x64.zip unpack and work"
