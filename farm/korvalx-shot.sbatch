#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Converts one chunk of a shot's panoramas into dome masters with
# korvalx-render; a Slurm array job runs one task per chunk.
#
#   sbatch --array=0-N farm/korvalx-shot.sbatch [KORVALX-RENDER OPTION...]
#   farm/submit-shot.sh [SBATCH OPTION...] [-- KORVALX-RENDER OPTION...]
#
# farm/submit-shot.sh works out N from the settings below. Array task I
# converts frames FIRST + I*CHUNK*STEP onwards, CHUNK frames of the shot
# (fewer in the last chunk), always with --skip-existing: a task that is
# requeued, retried or submitted again converts only the frames that are
# still missing; and with --keep-plan: the tasks of one shot trace the
# lens's rays once between them, kept in .OUTPUT-PATTERN.kx-plan beside the
# outputs (a task whose picture or options differ plans again).
#
# Settings, from the environment (sbatch passes it on unless --export says
# otherwise):
#   KORVALX_ENV     the panorama pattern, e.g. 'shot/pano.%04d.exr' or
#                   'shot/pano.####.exr'                           (required)
#   KORVALX_OUT     the output pattern, e.g. 'dome/dome.%04d.png' (required)
#   KORVALX_FIRST   the shot's first frame                         (required)
#   KORVALX_LAST    the shot's last frame                          (required)
#   KORVALX_CHUNK   frames per array task                          (default 10)
#   KORVALX_STEP    convert every STEP-th frame from FIRST         (default 1)
#   KORVALX_RENDER  the korvalx-render command                     (default:
#                   korvalx-render, looked up on the node's PATH)
# Arguments: further korvalx-render options, passed on word for word, e.g.
#   --size 4096x4096 --rotate 0,90,0 --flip-y
# --env, -o, --output and --frames are the settings' own and refused there.
# When Slurm gives the task a CPU count (sbatch -c N) and the options name
# no --threads, the task renders on that many threads.
#
# A video shot (KORVALX_OUT a .mp4, .mov or .mkv, KORVALX_ENV a video):
# task I converts its chunk of the video's frames (numbered from 1) into a
# video file of its own, frames-A-B.EXT in the hidden folder
# .OUTPUT.kx-chunks beside the output (EXT the output's: the chunks join by
# stream copy), and farm/korvalx-join.sbatch, a job that waits for the
# array, joins them with the source's sound into the output. A chunk that
# exists is whole (korvalx-render writes it atomically) and is left as it
# is. farm/submit-shot.sh counts the frames and submits both jobs.
#
# Each task's log is korvalx-shot-JOB_TASK.log in the folder sbatch ran in
# (sbatch --output changes it); a requeued task adds to its log.
#
#SBATCH --job-name=korvalx-shot
#SBATCH --requeue
#SBATCH --open-mode=append
#SBATCH --output=korvalx-shot-%A_%a.log
set -euo pipefail

SHOT_NAME=korvalx-shot

shot_error() {
    printf '%s: %s\n' "$SHOT_NAME" "$*" >&2
    exit 2
}

# Prints VALUE as a plain decimal whole number, or stops naming SETTING.
# Checked by pattern first: bash arithmetic on unchecked text would run
# commands hidden in it, and would read leading zeros as octal.
whole_number() {
    local setting=$1 value=$2 sign="" digits
    [[ $value =~ ^(-?)([0-9]{1,8})$ ]] ||
        shot_error "$setting='$value': expected a whole number of at most 8 digits"
    sign=${BASH_REMATCH[1]}
    digits=${BASH_REMATCH[2]}
    printf '%s%d\n' "$sign" "$((10#$digits))"
}

# True when KORVALX_OUT names a video file, which makes the shot a video's.
shot_is_video() {
    local out=${SHOT_OUT:-${KORVALX_OUT:-}}
    [[ ${out,,} == *.mp4 || ${out,,} == *.mov || ${out,,} == *.mkv ]]
}

# The hidden folder beside a video shot's output where its chunks are kept
# until they are joined.
shot_chunk_folder() {
    local folder base
    folder=$(dirname -- "$SHOT_OUT")
    base=$(basename -- "$SHOT_OUT")
    printf '%s/.%s.kx-chunks\n' "$folder" "$base"
}

# The file chunk TASK of a video shot is written to, in the output's own
# container and codec.
shot_chunk_path() {
    local frames
    frames=$(shot_chunk_frames "$1")
    printf '%s/frames-%s.%s\n' "$(shot_chunk_folder)" "$frames" "${SHOT_OUT##*.}"
}

# Reads and checks the settings into SHOT_ENV, SHOT_OUT, SHOT_FIRST,
# SHOT_LAST, SHOT_CHUNK, SHOT_STEP and SHOT_RENDER.
read_shot_settings() {
    local name missing=()
    for name in KORVALX_ENV KORVALX_OUT KORVALX_FIRST KORVALX_LAST; do
        [[ -n ${!name:-} ]] || missing+=("$name")
    done
    if ((${#missing[@]} > 0)); then
        shot_error "not set: ${missing[*]}" \
            "(KORVALX_ENV and KORVALX_OUT are frame patterns such as pano.%04d.exr, KORVALX_FIRST and KORVALX_LAST the shot's frames;" \
            "sbatch passes them on from the environment unless --export says otherwise)"
    fi
    SHOT_ENV=$KORVALX_ENV
    SHOT_OUT=$KORVALX_OUT
    SHOT_FIRST=$(whole_number KORVALX_FIRST "$KORVALX_FIRST")
    SHOT_LAST=$(whole_number KORVALX_LAST "$KORVALX_LAST")
    SHOT_CHUNK=$(whole_number KORVALX_CHUNK "${KORVALX_CHUNK:-10}")
    SHOT_STEP=$(whole_number KORVALX_STEP "${KORVALX_STEP:-1}")
    SHOT_RENDER=${KORVALX_RENDER:-korvalx-render}
    ((SHOT_LAST >= SHOT_FIRST)) || shot_error "KORVALX_LAST=$SHOT_LAST comes before KORVALX_FIRST=$SHOT_FIRST"
    ((SHOT_CHUNK >= 1)) || shot_error "KORVALX_CHUNK=$SHOT_CHUNK: needs at least one frame per task"
    ((SHOT_STEP >= 1)) || shot_error "KORVALX_STEP=$SHOT_STEP: needs a step of at least 1"
    # A video joined from chunks holds every frame of its range.
    if shot_is_video && ((SHOT_STEP != 1)); then
        shot_error "KORVALX_STEP=$SHOT_STEP: a video output ('$SHOT_OUT') takes every frame; a step is for picture sequences"
    fi
    return 0
}

# The number of array tasks the shot needs.
shot_chunk_count() {
    local frames=$(((SHOT_LAST - SHOT_FIRST) / SHOT_STEP + 1))
    echo $(((frames + SHOT_CHUNK - 1) / SHOT_CHUNK))
}

# Prints the --frames value of chunk TASK, or nothing past the shot's end.
shot_chunk_frames() {
    local task=$1
    local first=$((SHOT_FIRST + task * SHOT_CHUNK * SHOT_STEP))
    ((first <= SHOT_LAST)) || return 0
    local last=$((first + (SHOT_CHUNK - 1) * SHOT_STEP))
    ((last <= SHOT_LAST)) || last=$SHOT_LAST
    if ((SHOT_STEP > 1)); then
        echo "$first-${last}x$SHOT_STEP"
    else
        echo "$first-$last"
    fi
}

# Stops on the options the settings own: a second --frames or -o would
# quietly change what a chunk writes. Every word can be checked, since
# korvalx-render takes no option name as another option's value.
refuse_owned_options() {
    local word
    for word in "$@"; do
        case $word in
        --env | -o | --output | --frames)
            shot_error "$word: set by the shot's settings (KORVALX_ENV, KORVALX_OUT, KORVALX_FIRST..KORVALX_LAST), not as an option"
            ;;
        esac
    done
}

names_no_threads() {
    local word
    for word in "$@"; do
        [[ $word == --threads ]] && return 1
    done
    return 0
}

run_shot_task() {
    read_shot_settings
    refuse_owned_options "$@"
    [[ -n ${SLURM_ARRAY_TASK_ID:-} ]] ||
        shot_error "not an array task: submit with sbatch --array=0-$(($(shot_chunk_count) - 1)) (or farm/submit-shot.sh, which works it out)"
    local task
    task=$(whole_number SLURM_ARRAY_TASK_ID "$SLURM_ARRAY_TASK_ID")
    local frames
    frames=$(shot_chunk_frames "$task")
    if [[ -z $frames ]]; then
        printf '%s: task %s: past the shot'\''s last frame %s; nothing to do\n' "$SHOT_NAME" "$task" "$SHOT_LAST" >&2
        return 0
    fi
    command -v -- "$SHOT_RENDER" >/dev/null ||
        shot_error "KORVALX_RENDER='$SHOT_RENDER': no such command on $(hostname)"
    if shot_is_video; then
        run_video_chunk "$task" "$frames" "$@"
    fi

    # --keep-plan: the shot's tasks share the lens's traced rays through a
    # hidden file beside the outputs, so that only the first to plan pays it.
    local command=("$SHOT_RENDER" --env "$SHOT_ENV" -o "$SHOT_OUT" --frames "$frames" --skip-existing --keep-plan)
    # Without CPU binding every task would see, and load, all of the node.
    if [[ ${SLURM_CPUS_PER_TASK:-} =~ ^[1-9][0-9]*$ ]] && names_no_threads "$@"; then
        command+=(--threads "$SLURM_CPUS_PER_TASK")
    fi
    command+=("$@")
    printf '%s: job %s task %s, attempt %s, on %s: frames %s\n' "$SHOT_NAME" "${SLURM_ARRAY_JOB_ID:-?}" "$task" \
        "$((${SLURM_RESTART_COUNT:-0} + 1))" "$(hostname)" "$frames" >&2
    exec "${command[@]}"
}

# Converts chunk TASK (frames FRAMES) of a video shot into its own file.
run_video_chunk() {
    local task=$1 frames=$2
    shift 2
    local chunk
    chunk=$(shot_chunk_path "$task")
    if [[ -e $chunk ]]; then
        printf '%s: task %s: %s is there already; nothing to do\n' "$SHOT_NAME" "$task" "$chunk" >&2
        exit 0
    fi
    mkdir -p -- "$(dirname -- "$chunk")"
    # Each chunk starts at time 0: the join lays them end to end.
    local command=("$SHOT_RENDER" --env "$SHOT_ENV" -o "$chunk" --frames "$frames")
    if [[ ${SLURM_CPUS_PER_TASK:-} =~ ^[1-9][0-9]*$ ]] && names_no_threads "$@"; then
        command+=(--threads "$SLURM_CPUS_PER_TASK")
    fi
    command+=("$@")
    printf '%s: job %s task %s, attempt %s, on %s: frames %s of the video, into %s\n' "$SHOT_NAME" \
        "${SLURM_ARRAY_JOB_ID:-?}" "$task" "$((${SLURM_RESTART_COUNT:-0} + 1))" "$(hostname)" "$frames" "$chunk" >&2
    exec "${command[@]}"
}

# farm/submit-shot.sh reads this file for its settings and chunk count;
# only a run of it converts frames.
if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
    run_shot_task "$@"
fi
