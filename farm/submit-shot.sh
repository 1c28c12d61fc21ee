#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Submits a shot to Slurm: one array job whose tasks each convert a chunk of
# frames with farm/korvalx-shot.sbatch.
#
#   farm/submit-shot.sh [SBATCH OPTION...] [-- KORVALX-RENDER OPTION...]
#
# The settings are korvalx-shot.sbatch's, from the environment: KORVALX_ENV,
# KORVALX_OUT, KORVALX_FIRST, KORVALX_LAST, KORVALX_CHUNK, KORVALX_STEP,
# KORVALX_RENDER. For example:
#
#   KORVALX_ENV='shot 12/pano.%04d.exr' KORVALX_OUT='shot 12/dome/dome.%04d.png' \
#   KORVALX_FIRST=1001 KORVALX_LAST=1240 KORVALX_CHUNK=8 \
#   farm/submit-shot.sh --partition=render -c 16 -- --size 4096x4096 --rotate 0,90,0 --flip-y
#
# Prints what sbatch prints. Submitting the same shot again converts only
# the frames that are still missing.
#
# A video shot (KORVALX_OUT a .mp4, .mov or .mkv) takes its frames from the
# video (ffprobe counts them, so KORVALX_FIRST and KORVALX_LAST are left
# unset) and is two jobs: the array converting chunks of it, and
# farm/korvalx-join.sbatch, which waits for the whole array and joins the
# chunks into KORVALX_OUT with the source's sound:
#
#   KORVALX_ENV=show.mp4 KORVALX_OUT=dome.mp4 KORVALX_CHUNK=240 \
#   farm/submit-shot.sh --partition=render -c 16 -- --size 4096x4096 --rotate 0,90,0 --flip-y
#
# Both jobs take the sbatch options; it prints sbatch's line for each
# (with --parsable, the array's job id and the join's, one a line).
set -euo pipefail

FARM_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
JOB_SCRIPT=$FARM_DIR/korvalx-shot.sbatch
JOIN_SCRIPT=$FARM_DIR/korvalx-join.sbatch
# The settings are read and the chunks counted by the job script's own code,
# so the array and its tasks cannot disagree.
# shellcheck source=korvalx-shot.sbatch
source "$JOB_SCRIPT"
SHOT_NAME=submit-shot

# A missing output folder would fail every task of the array at its start.
check_output_folder() {
    local folder
    folder=$(dirname -- "$SHOT_OUT")
    # A frame number in the folder's name: the folders come from elsewhere.
    [[ $folder == *[%#]* ]] && return 0
    [[ -d $folder ]] || shot_error "KORVALX_OUT='$SHOT_OUT': the folder '$folder' does not exist"
}

# A misspelt option or a missing frame would fail every task on the nodes,
# one after another: korvalx-render checks the options, its library, the
# output folder and the shot's first and last panorama here first.
check_shot_on_this_host() {
    if ! command -v -- "$SHOT_RENDER" >/dev/null; then
        printf '%s: note: KORVALX_RENDER=%s is not found on this host, so the options and frames are checked on the nodes only\n' \
            "$SHOT_NAME" "$SHOT_RENDER" >&2
        return 0
    fi
    local frames="$SHOT_FIRST-$SHOT_LAST" answer
    ((SHOT_STEP > 1)) && frames+="x$SHOT_STEP"
    if ! answer=$("$SHOT_RENDER" --check --env "$SHOT_ENV" -o "$SHOT_OUT" --frames "$frames" "$@" 2>&1 </dev/null); then
        shot_error "$(printf '%s\n' "$answer" | tail -n 1)"
    fi
}

# A video's frames, numbered from 1, are counted from its packets into
# KORVALX_FIRST and KORVALX_LAST; korvalx-render --check then confirms the
# count with its own.
count_video_frames() {
    local name
    for name in KORVALX_FIRST KORVALX_LAST; do
        [[ -z ${!name:-} ]] ||
            shot_error "$name=${!name}: a video output ('$KORVALX_OUT') converts the whole video, whose frames are counted from it; leave $name unset"
    done
    [[ -n ${KORVALX_ENV:-} ]] || shot_error "not set: KORVALX_ENV (the source video)"
    [[ -f $KORVALX_ENV ]] || shot_error "KORVALX_ENV='$KORVALX_ENV': no such file"
    local ffprobe=${KORVALX_FFPROBE:-ffprobe} count
    command -v -- "$ffprobe" >/dev/null || shot_error "$ffprobe: not found; a video shot's frames are counted with ffprobe (Debian's ffmpeg package)"
    # The video's packets but those an edit list leaves out (flagged D), as
    # korvalx-render counts its frames without decoding them.
    local flags
    flags=$("$ffprobe" -v error -select_streams v:0 -show_entries packet=flags -of csv=p=0 -- "$KORVALX_ENV" 2>&1) ||
        shot_error "KORVALX_ENV='$KORVALX_ENV': $(printf '%s\n' "$flags" | tail -n 1)"
    # Each packet's line starts with its flags (K key, D discard; side data
    # adds lines of its own).
    count=$(grep -c '^[K_]_' <<<"$flags" || true)
    [[ $count =~ ^[1-9][0-9]*$ ]] || shot_error "KORVALX_ENV='$KORVALX_ENV': holds no video frames"
    export KORVALX_FIRST=1 KORVALX_LAST=$count
}

# Submits the array and the join that waits for it, printing sbatch's
# answer for each as the caller asked for it (--parsable or not).
submit_video_shot() {
    local chunks=$1 parsable=0
    shift
    local sbatch_options=() render_options=()
    while (($# > 0)) && [[ $1 != -- ]]; do
        sbatch_options+=("$1")
        [[ $1 == --parsable ]] && parsable=1
        shift
    done
    (($# > 0)) && shift
    render_options=("$@")
    export KORVALX_SHOT_SCRIPT=$JOB_SCRIPT
    local array join
    array=$(sbatch --parsable --export=ALL --array="0-$((chunks - 1))" "${sbatch_options[@]}" "$JOB_SCRIPT" \
        "${render_options[@]}") || shot_error "sbatch did not take the shot's array"
    # A failed chunk cancels the join rather than leaving it waiting.
    join=$(sbatch --parsable --export=ALL --job-name=korvalx-join --output=korvalx-join-%j.log \
        "${sbatch_options[@]}" --dependency="afterok:${array%%;*}" --kill-on-invalid-dep=yes "$JOIN_SCRIPT") ||
        shot_error "sbatch did not take the join of array job ${array%%;*}"
    if ((parsable)); then
        printf '%s\n%s\n' "$array" "$join"
    else
        printf 'Submitted batch job %s (the chunks of %s)\n' "${array%%;*}" "$SHOT_OUT"
        printf 'Submitted batch job %s (joins them into %s once they are all done)\n' "${join%%;*}" "$SHOT_OUT"
    fi
}

submit_shot() {
    local sbatch_options=() render_options=()
    while (($# > 0)); do
        if [[ $1 == -- ]]; then
            shift
            render_options=("$@")
            break
        fi
        sbatch_options+=("$1")
        shift
    done
    if shot_is_video; then
        count_video_frames
    fi
    read_shot_settings
    refuse_owned_options "${render_options[@]}"
    check_output_folder
    check_shot_on_this_host "${render_options[@]}"
    command -v sbatch >/dev/null || shot_error "sbatch: not found; is this a Slurm submit host?"
    # The tasks see the values the array was counted with.
    export KORVALX_ENV=$SHOT_ENV KORVALX_OUT=$SHOT_OUT KORVALX_FIRST=$SHOT_FIRST KORVALX_LAST=$SHOT_LAST \
        KORVALX_CHUNK=$SHOT_CHUNK KORVALX_STEP=$SHOT_STEP KORVALX_RENDER=$SHOT_RENDER
    local chunks
    chunks=$(shot_chunk_count)
    if shot_is_video; then
        submit_video_shot "$chunks" "${sbatch_options[@]}" -- "${render_options[@]}"
        return
    fi
    # --export=ALL first: a site's SBATCH_EXPORT=NONE would drop the settings,
    # yet an --export given here still has the last word.
    exec sbatch --export=ALL --array="0-$((chunks - 1))" "${sbatch_options[@]}" "$JOB_SCRIPT" "${render_options[@]}"
}

submit_shot "$@"
