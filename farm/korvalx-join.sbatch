#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Joins the chunks of a video shot, which the array of
# farm/korvalx-shot.sbatch converted, into the shot's output: the chunks'
# video by stream copy, in order, laid end to end, with the source's audio
# and subtitle streams, chapters and tags muxed once, as korvalx-render
# copies them on one machine. farm/submit-shot.sh submits it to wait for the
# array:
#
#   sbatch --dependency=afterok:ARRAY farm/korvalx-join.sbatch
#
# The settings are korvalx-shot.sbatch's (KORVALX_ENV the source video,
# KORVALX_OUT the .mp4, .mov or .mkv, KORVALX_FIRST=1, KORVALX_LAST the
# video's frame count, KORVALX_CHUNK), from the environment. It runs ffmpeg
# and ffprobe (KORVALX_FFMPEG, KORVALX_FFPROBE; default: on the node's
# PATH). The output is written under a hidden temporary name beside it and
# renamed when whole; the chunk folder is removed after. A missing chunk or
# a failed join stops with one line, leaving the output as it was and the
# chunks for the next attempt.
#
#SBATCH --job-name=korvalx-join
#SBATCH --requeue
#SBATCH --open-mode=append
#SBATCH --output=korvalx-join-%j.log
set -euo pipefail

JOIN_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# Under Slurm this script runs from a copy in the spool folder: the settings'
# code is found beside the copy sbatch was given, passed on by submit-shot.sh.
SHOT_SCRIPT=${KORVALX_SHOT_SCRIPT:-$JOIN_DIR/korvalx-shot.sbatch}
# shellcheck source=korvalx-shot.sbatch
source "$SHOT_SCRIPT"
SHOT_NAME=korvalx-join

# The length of a chunk's video, in seconds to the microsecond (what the
# concat demuxer reads): what its container says (MP4 and MOV: the sum of
# the frames' durations), or else from its first frame's time to its last
# frame's end (Matroska, whose frames each hold their duration).
chunk_video_seconds() {
    local chunk=$1 stream
    stream=$("$FFPROBE" -v error -select_streams v:0 -show_entries stream=time_base,duration_ts -of csv=p=0 -- "$chunk") ||
        shot_error "$chunk: ffprobe cannot read it"
    "$FFPROBE" -v error -select_streams v:0 -show_entries packet=pts,duration -of csv=p=0 -- "$chunk" |
        awk -F, -v stream="$stream" -v chunk="$chunk" '
            $1 != "N/A" && $1 != "" {
                end = $1 + ($2 == "N/A" ? 0 : $2)
                if (n == 0 || $1 < first) first = $1
                if (n == 0 || end > last) last = end
                n++
            }
            END {
                split(stream, s, ","); split(s[1], tb, "/")
                if (n == 0 || tb[2] == 0) { print chunk ": no video frames" > "/dev/stderr"; exit 1 }
                ticks = s[2] ~ /^[0-9]+$/ && s[2] > 0 ? s[2] : last - first
                printf "%.6f\n", ticks * tb[1] / tb[2]
            }'
}

# The source's streams that korvalx-render copied into the chunks, as
# -map options: its audio and subtitle streams, in order, those the chunk
# holds (a stream the container cannot hold is left out of both).
source_stream_maps() {
    local chunk=$1 source kept
    source=$("$FFPROBE" -v error -show_entries stream=index,codec_type,codec_name -of csv=p=0 -- "$SHOT_ENV") ||
        shot_error "KORVALX_ENV='$SHOT_ENV': ffprobe cannot read it"
    kept=$("$FFPROBE" -v error -show_entries stream=codec_type,codec_name -of csv=p=0 -- "$chunk" |
        awk -F, '$2 != "video"' | paste -sd' ') || shot_error "$chunk: ffprobe cannot read it"
    awk -F, -v kept="$kept" '
        BEGIN { n = split(kept, want, " "); k = 1 }
        ($3 == "audio" || $3 == "subtitle") && k <= n && want[k] == $2 "," $3 { print "-map"; print "1:" $1; k++ }
        END { if (k <= n) { print "the chunks hold streams the source does not: " kept > "/dev/stderr"; exit 1 } }' \
        <<<"$source"
}

run_join() {
    read_shot_settings
    shot_is_video || shot_error "KORVALX_OUT='$SHOT_OUT': not a video (.mp4, .mov, .mkv); picture sequences need no join"
    FFMPEG=${KORVALX_FFMPEG:-ffmpeg}
    FFPROBE=${KORVALX_FFPROBE:-ffprobe}
    local tool
    for tool in "$FFMPEG" "$FFPROBE"; do
        command -v -- "$tool" >/dev/null || shot_error "$tool: no such command on $(hostname) (Debian's ffmpeg package has both)"
    done
    local folder chunks task chunk seconds
    folder=$(shot_chunk_folder)
    chunks=$(shot_chunk_count)
    local list=$folder/join.txt entries=""
    [[ -d $folder ]] || shot_error "$folder: no chunks to join (did the array run?)"
    for ((task = 0; task < chunks; task++)); do
        chunk=$(shot_chunk_path "$task")
        [[ -f $chunk ]] || shot_error "$chunk: missing, so the video cannot be joined (task $task of the array)"
        seconds=$(chunk_video_seconds "$chunk") || shot_error "$chunk: its video's length cannot be read"
        # Named beside the list, which is where the concat demuxer looks.
        entries+=$(printf "file '%s'\nduration %s" "$(basename -- "$chunk")" "$seconds")$'\n'
    done
    printf '%s' "$entries" >"$list"
    local maps=() listed
    listed=$(source_stream_maps "$(shot_chunk_path 0)") || shot_error "KORVALX_ENV='$SHOT_ENV': its streams do not match the chunks'"
    [[ -z $listed ]] || mapfile -t maps <<<"$listed"
    local format
    case ${SHOT_OUT,,} in
    *.mp4) format=mp4 ;;
    *.mov) format=mov ;;
    *) format=matroska ;;
    esac
    # The chunks start at 0 and ffmpeg starts the source's streams at 0 too:
    # a video that starts after the file's first packet (MPEG-TS, where the
    # sound leads) is laid that much later, as it is in the source.
    local video_start file_start lead offset=()
    video_start=$("$FFPROBE" -v error -select_streams v:0 -show_entries stream=start_time -of csv=p=0 -- "$SHOT_ENV" |
        grep -m 1 .) || shot_error "KORVALX_ENV='$SHOT_ENV': ffprobe cannot read its video's start"
    file_start=$("$FFPROBE" -v error -show_entries format=start_time -of csv=p=0 -- "$SHOT_ENV" | grep -m 1 .) ||
        shot_error "KORVALX_ENV='$SHOT_ENV': ffprobe cannot read its start"
    lead=$(awk -v v="$video_start" -v f="$file_start" \
        'BEGIN { if (v ~ /^-?[0-9.]+$/ && f ~ /^-?[0-9.]+$/ && v - f > 0) printf "%.6f", v - f }')
    [[ -z $lead ]] || offset=(-itsoffset "$lead")
    local part
    part=$(dirname -- "$SHOT_OUT")/.$(basename -- "$SHOT_OUT").kx-join
    printf '%s: job %s on %s: joining %s chunks into %s\n' "$SHOT_NAME" "${SLURM_JOB_ID:-?}" "$(hostname)" \
        "$chunks" "$SHOT_OUT" >&2
    local answer
    if ! answer=$("$FFMPEG" -nostdin -hide_banner -loglevel error -y "${offset[@]}" -f concat -safe 0 -i "$list" -i "$SHOT_ENV" \
        -map 0:v:0 "${maps[@]}" -map_metadata 1 -map_chapters 1 -c copy -f "$format" -- "$part" 2>&1); then
        rm -f -- "$part"
        shot_error "joining the chunks in $folder into $SHOT_OUT: $(printf '%s\n' "$answer" | tail -n 1)"
    fi
    mv -f -- "$part" "$SHOT_OUT"
    rm -rf -- "$folder"
    printf '%s: %s written\n' "$SHOT_NAME" "$SHOT_OUT" >&2
}

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
    run_join "$@"
fi
