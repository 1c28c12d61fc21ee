#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Writes the seed corpus of the OpenEXR reader's fuzz target with oiiotool:
# small EXRs as renderers and compositors write them (plain RGBA, layers,
# a renderer's passes, several parts, grey, tiles with MIP levels, a data
# window off the origin, ACES primaries, each compression that keeps them
# small). Usage: make_exr_corpus.sh [FOLDER] (default: corpus/exr beside this script).
set -euo pipefail
out=${1:-$(dirname "$0")/corpus/exr}
mkdir -p "$out"
cd "$out"
pattern=(--pattern fill:topleft=4,0.5,0.1,1:topright=0.2,2,0.3,0.5:bottomleft=0.1,0.1,8,1:bottomright=1,1,1,0 8x4 4)
oiiotool --nosoftwareattrib "${pattern[@]}" -d half --compression zip -o rgba_half_zip.exr
oiiotool --nosoftwareattrib "${pattern[@]}" --ch R,G,B -d float --compression none -o rgb_float_none.exr
oiiotool --nosoftwareattrib "${pattern[@]}" -d half --tile 4 4 --compression rle -o tiled.exr
oiiotool --nosoftwareattrib "${pattern[@]}" -d half --chnames beauty.R,beauty.G,beauty.B,beauty.A --compression piz -o beauty_layer.exr
oiiotool --nosoftwareattrib "${pattern[@]}" -d half --chnames ViewLayer.Combined.R,ViewLayer.Combined.G,ViewLayer.Combined.B,ViewLayer.Combined.A \
    "${pattern[@]}" --ch R --chnames ViewLayer.Depth.Z -d float --chappend --compression zips -o view_layer_passes.exr
oiiotool --nosoftwareattrib "${pattern[@]}" -d half --chnames diffuse.red,diffuse.green,diffuse.blue,diffuse.alpha -o long_names.exr
oiiotool --nosoftwareattrib rgba_half_zip.exr beauty_layer.exr --siappend -o two_parts.exr
oiiotool --nosoftwareattrib "${pattern[@]}" --ch R --chnames Y -d half -o grey.exr
oiiotool --nosoftwareattrib "${pattern[@]}" -d half --origin +3-2 -o off_origin.exr
oiiotool --nosoftwareattrib "${pattern[@]}" -d half --attrib:type=float[8] chromaticities "0.7347,0.2653,0,1,0.0001,-0.077,0.32168,0.33767" \
    --compression b44 -o aces_ap0.exr
oiiotool --nosoftwareattrib "${pattern[@]}" -d half --compression pxr24 -o rgba_pxr24.exr
