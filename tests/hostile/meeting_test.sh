#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs of korvalx-render that meet, die half-way or run out: two stills
# writing one picture at once, two sequences with --skip-existing in one
# folder (a farm's retry), a sequence killed with SIGKILL in a frame and
# run again, and runs under limits on memory, open files and file size.
# Each case prints PASS, FAIL or SKIP and its name; a failure also says
# what differed. Exits 1 when a case failed.
# Usage: meeting_test.sh KORVALX_RENDER KORVALX_SO
set -euo pipefail

usage="usage: meeting_test.sh KORVALX_RENDER KORVALX_SO"
RENDER=$(realpath "${1:?$usage}")
LIBRARY=$(realpath "${2:?$usage}")
WORK=$(mktemp -d "${TMPDIR:-/tmp}/korvalx-meeting-XXXXXX")
OLD="previous picture"
STARTED=()
passed=0 failed=0 skipped=0

finish() {
    local pid
    for pid in "${STARTED[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
    rm -rf "$WORK"
}
trap finish EXIT
trap 'exit 130' INT TERM HUP

pass() { echo "PASS $1"; passed=$((passed + 1)); }
skip() { echo "SKIP $1: $2"; skipped=$((skipped + 1)); }
fail() { echo "FAIL $1: $2"; failed=$((failed + 1)); }

# korvalx-render with the test's library, killed after 60 s.
kx() { timeout -k 2 60 "$RENDER" --shader "$LIBRARY" "$@" </dev/null; }
# The same in the background, $! being korvalx-render itself (a signal
# sent to it reaches it, not a shell around it); the test kills what is
# left of it when it ends.
start_kx() {
    "$RENDER" --shader "$LIBRARY" "$@" </dev/null &
    STARTED+=("$!")
}

# What a run leaves in FOLDER besides the names given: temporary files and
# claims of frames, or anything else.
leftovers() {
    local folder=$1 entry name keep
    shift
    for entry in "$folder"/.* "$folder"/*; do
        name=${entry##*/}
        [[ -e $entry && $name != . && $name != .. ]] || continue
        for keep in "$@"; do [[ $name == $keep ]] && continue 2; done
        printf '%s ' "$name"
    done
}

# A stderr file that is one line "korvalx-render: ..." saying TEXT.
one_line_saying() {
    local file=$1 text=$2
    [[ $(wc -l <"$file") -eq 1 ]] && grep -q '^korvalx-render: ' "$file" && grep -qF -- "$text" "$file"
}

# Panoramas for sequences: the calibration sky through different lenses,
# so that every frame looks different. Frame F of FOLDER/pano.F.png.
make_panoramas() {
    local folder=$1 count=$2 f
    mkdir -p "$folder"
    for f in $(seq 1 "$count"); do
        kx --quiet --size 256x128 --fov $((90 + 25 * f)) --rotate "$((f * 30)),0,0" -o "$folder/pano.$f.png"
    done
}

# FOLDER/dome.F.png for each frame of a sequence, converted one by one
# with the LOOK and ARGS.
LOOK=(--size 384x384 --spp 4 --threads 2 --rotate 0,90,0 --flip-y)
reference_frames() {
    local panoramas=$1 folder=$2 count=$3 f
    shift 3
    mkdir -p "$folder"
    for f in $(seq 1 "$count"); do
        kx --quiet --env "$panoramas/pano.$f.png" "${LOOK[@]}" "$@" -o "$folder/dome.$f.png"
    done
}

# The frames of FOLDER that are not the bytes of their reference.
differing_frames() {
    local folder=$1 reference=$2 count=$3 f
    for f in $(seq 1 "$count"); do
        cmp -s "$folder/dome.$f.png" "$reference/dome.$f.png" || printf '%s ' "$f"
    done
}

# Starts two runs at the same moment, the first with the words of the array
# named FIRST and stderr to FIRST_ERR, the second likewise; waits for both
# and sets RC_A and RC_B.
both_at_once() {
    local -n words_a=$1 words_b=$3
    local a b
    start_kx "${words_a[@]}" 2>"$2"
    a=$!
    start_kx "${words_b[@]}" 2>"$4"
    b=$!
    RC_A=0 RC_B=0
    wait "$a" || RC_A=$?
    wait "$b" || RC_B=$?
    STARTED=()
}

# ------------------------------------------------------------ runs that meet

# Two stills into one file at the same moment, again and again: the file is
# always one whole picture, of one of the two, and neither run fails but
# with one line.
test_same_output_at_once() {
    local folder=$WORK/same round bad=""
    mkdir -p "$folder"
    local fov180=(--size 1024x1024 --fov 180 -o "$folder/out.png") fov250=(--size 1024x1024 --fov 250 --flip-y -o "$folder/out.png")
    kx --quiet --size 1024x1024 --fov 180 -o "$folder/a.png"
    kx --quiet --size 1024x1024 --fov 250 --flip-y -o "$folder/b.png"
    for round in 1 2 3 4 5 6; do
        printf '%s' "$OLD" >"$folder/out.png"
        both_at_once fov180 "$folder/a.err" fov250 "$folder/b.err"
        if ! cmp -s "$folder/out.png" "$folder/a.png" && ! cmp -s "$folder/out.png" "$folder/b.png"; then
            bad="round $round: out.png is neither picture whole"
        elif ((RC_A != 0)) && ! one_line_saying "$folder/a.err" "out.png"; then
            bad="round $round: the first run exited $RC_A without one line naming out.png"
        elif ((RC_B != 0)) && ! one_line_saying "$folder/b.err" "out.png"; then
            bad="round $round: the second run exited $RC_B without one line naming out.png"
        elif [[ -n $(leftovers "$folder" a.png b.png out.png a.err b.err) ]]; then
            bad="round $round: left $(leftovers "$folder" a.png b.png out.png a.err b.err)"
        fi
        [[ -z $bad ]] || break
    done
    if [[ -z $bad ]]; then pass same_output_written_by_two_runs_at_once; else fail same_output_written_by_two_runs_at_once "$bad"; fi
}

# Two runs of one sequence into one folder with --skip-existing, started
# together, as a farm's retry of a chunk that is still running: every frame
# is converted exactly once between them, each complete and equal to its
# single conversion, and both exit 0.
test_sequences_meet() {
    local folder=$WORK/meet/out written=0 f log
    local count=10
    make_panoramas "$WORK/meet/pano" "$count"
    reference_frames "$WORK/meet/pano" "$WORK/meet/reference" "$count"
    mkdir -p "$folder"
    local run=(--env "$WORK/meet/pano/pano.%d.png" --frames "1-$count" --skip-existing "${LOOK[@]}" -o "$folder/dome.%d.png")
    both_at_once run "$WORK/meet/a.err" run "$WORK/meet/b.err"
    # Each run names the frames it left to the other.
    for log in "$WORK/meet/a.err" "$WORK/meet/b.err"; do
        f=$(sed -n 's/.*: \([0-9]*\) frames\{0,1\} w[a-z]* converted by another run meanwhile$/\1/p' "$log")
        written=$((written + count - ${f:-0}))
    done
    local expected=() differ
    for f in $(seq 1 "$count"); do expected+=("dome.$f.png"); done
    differ=$(differing_frames "$folder" "$WORK/meet/reference" "$count")
    if ((RC_A != 0 || RC_B != 0)); then
        fail sequences_meeting_with_skip_existing "exits $RC_A and $RC_B: $(cat "$WORK/meet/a.err" "$WORK/meet/b.err")"
    elif [[ -n $differ ]]; then
        fail sequences_meeting_with_skip_existing "frames $differ differ from their single conversions"
    elif [[ -n $(leftovers "$folder" "${expected[@]}") ]]; then
        fail sequences_meeting_with_skip_existing "left $(leftovers "$folder" "${expected[@]}")"
    elif ((written != count)); then
        fail sequences_meeting_with_skip_existing "the two runs converted $written frames between them, not $count"
    else
        pass sequences_meeting_with_skip_existing
    fi
}

# A sequence killed with SIGKILL while it converts a frame, then run again
# with --skip-existing: every frame complete and equal to its single
# conversion, the finished ones not written again, nothing left behind.
test_killed_and_resumed() {
    local folder=$WORK/killed/out pid i count=8 before after differ f
    make_panoramas "$WORK/killed/pano" "$count"
    reference_frames "$WORK/killed/pano" "$WORK/killed/reference" "$count" --spp 16
    mkdir -p "$folder"
    start_kx --quiet --env "$WORK/killed/pano/pano.%d.png" --frames "1-$count" --skip-existing "${LOOK[@]}" --spp 16 \
        -o "$folder/dome.%d.png" 2>/dev/null
    pid=$!
    # Killed once the third frame is written: the fourth is under way.
    for ((i = 0; i < 6000; i++)); do
        [[ -e $folder/dome.3.png ]] && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.01
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    STARTED=()
    if [[ ! -e $folder/dome.3.png || -e $folder/dome.$count.png ]]; then
        fail killed_sequence_resumed "the run was not killed half-way (frames: $(ls "$folder" | paste -sd' '))"
        return
    fi
    before=$(for f in "$folder"/dome.*.png; do stat -c '%n %i %.9Y' "$f"; done)
    if ! kx --quiet --env "$WORK/killed/pano/pano.%d.png" --frames "1-$count" --skip-existing "${LOOK[@]}" --spp 16 \
        -o "$folder/dome.%d.png" 2>"$WORK/killed/again.err"; then
        fail killed_sequence_resumed "the second run failed: $(cat "$WORK/killed/again.err")"
        return
    fi
    after=$(for f in "$folder"/dome.*.png; do stat -c '%n %i %.9Y' "$f"; done)
    local expected=()
    for f in $(seq 1 "$count"); do expected+=("dome.$f.png"); done
    differ=$(differing_frames "$folder" "$WORK/killed/reference" "$count")
    if [[ -n $differ ]]; then
        fail killed_sequence_resumed "frames $differ differ from their single conversions"
    elif [[ -n $(leftovers "$folder" "${expected[@]}") ]]; then
        fail killed_sequence_resumed "left $(leftovers "$folder" "${expected[@]}")"
    elif [[ -n $(comm -23 <(echo "$before") <(echo "$after")) ]]; then
        fail killed_sequence_resumed "frames finished before the kill were written again"
    else
        pass killed_sequence_resumed
    fi
}

# Waits until the run PID has said in ERR_FILE that it waits for frames
# another run holds; false if it ends first or says nothing for 60 s.
wait_for_waiting() {
    local err_file=$1 pid=$2 i
    for ((i = 0; i < 6000; i++)); do
        grep -q 'waiting for frame' "$err_file" 2>/dev/null && return 0
        kill -0 "$pid" 2>/dev/null || return 1
        sleep 0.01
    done
    return 1
}

# A claim holder that is stopped (SIGSTOP, as a frozen node): the other run
# converts every frame not claimed, then says which frames it waits for and
# whose claims they are, and waits; once the holder goes on, its frames are
# its own and the other run ends with every frame there.
test_holder_stopped() {
    local folder=$WORK/stopped/out pid other i rc=0 count=4 f differ waited=1 host
    local heavy=(--size 512x512 --spp 8)
    make_panoramas "$WORK/stopped/pano" "$count"
    reference_frames "$WORK/stopped/pano" "$WORK/stopped/reference" "$count" "${heavy[@]}"
    local run=(--env "$WORK/stopped/pano/pano.%d.png" --frames "1-$count" --skip-existing "${LOOK[@]}" "${heavy[@]}"
               -o "$folder/dome.%d.png")
    mkdir -p "$folder"
    start_kx --quiet "${run[@]}" 2>/dev/null
    pid=$!
    for ((i = 0; i < 6000; i++)); do
        [[ -s $folder/.dome.1.png.kx-claim ]] && break
        sleep 0.01
    done
    kill -STOP "$pid" 2>/dev/null || true
    start_kx --quiet "${run[@]}" 2>"$WORK/stopped/err"
    other=$!
    wait_for_waiting "$WORK/stopped/err" "$other" || waited=0
    local line
    line=$(grep 'waiting for frame' "$WORK/stopped/err" | head -n 1 || true)
    local unconverted=""
    for f in $(seq 2 "$count"); do
        [[ -e $folder/dome.$f.png || -e $folder/.dome.$f.png.kx-claim ]] || unconverted+="$f "
    done
    kill -CONT "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    wait "$other" || rc=$?
    STARTED=()
    host=$(hostname)
    local expected=()
    for f in $(seq 1 "$count"); do expected+=("dome.$f.png"); done
    differ=$(differing_frames "$folder" "$WORK/stopped/reference" "$count")
    if ((waited == 0)); then
        fail claim_holder_stopped "the other run never said it waits (exit $rc): $(head -c 300 "$WORK/stopped/err")"
    elif [[ $line != *"frame 1"*"(claimed by process $pid on $host, which is stopped)"* ]]; then
        fail claim_holder_stopped "the waiting line does not name frame 1 and its stopped holder $pid on $host: $line"
    elif [[ -n $unconverted ]]; then
        fail claim_holder_stopped "frames $unconverted were neither converted nor claimed when it said it waits"
    elif ((rc != 0)); then
        fail claim_holder_stopped "exit $rc: $(head -c 300 "$WORK/stopped/err")"
    elif [[ -n $differ ]]; then
        fail claim_holder_stopped "frames $differ differ from their single conversions"
    elif [[ -n $(leftovers "$folder" "${expected[@]}") ]]; then
        fail claim_holder_stopped "left $(leftovers "$folder" "${expected[@]}")"
    else
        pass claim_holder_stopped
    fi
}

# A run that meets frames claimed by another, which is then killed with
# SIGKILL: the kernel lets the claims go, and the run converts the frames
# itself. The holder is stopped as soon as it holds its first claim and
# killed once the other run waits for it.
test_holder_killed() {
    local folder=$WORK/holder/out pid other i rc=0 count=2 f differ
    local heavy=(--size 512x512 --spp 8)
    make_panoramas "$WORK/holder/pano" "$count"
    reference_frames "$WORK/holder/pano" "$WORK/holder/reference" "$count" "${heavy[@]}"
    local run=(--env "$WORK/holder/pano/pano.%d.png" --frames "1-$count" --skip-existing "${LOOK[@]}" "${heavy[@]}"
               -o "$folder/dome.%d.png")
    mkdir -p "$folder"
    start_kx --quiet "${run[@]}" 2>/dev/null
    pid=$!
    for ((i = 0; i < 6000; i++)); do
        [[ -e $folder/.dome.1.png.kx-claim ]] && break
        sleep 0.01
    done
    kill -STOP "$pid" 2>/dev/null || true
    start_kx "${run[@]}" 2>"$WORK/holder/err"
    other=$!
    wait_for_waiting "$WORK/holder/err" "$other" || true
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    wait "$other" || rc=$?
    STARTED=()
    local expected=()
    for f in $(seq 1 "$count"); do expected+=("dome.$f.png"); done
    differ=$(differing_frames "$folder" "$WORK/holder/reference" "$count")
    if ((rc != 0)); then
        fail claim_holder_killed "exit $rc: $(head -c 300 "$WORK/holder/err")"
    elif grep -q 'converted by another run' "$WORK/holder/err"; then
        fail claim_holder_killed "frames of the killed run were taken as converted: $(cat "$WORK/holder/err")"
    elif [[ -n $differ ]]; then
        fail claim_holder_killed "frames $differ differ from their single conversions"
    elif [[ -n $(leftovers "$folder" "${expected[@]}") ]]; then
        fail claim_holder_killed "left $(leftovers "$folder" "${expected[@]}")"
    else
        pass claim_holder_killed
    fi
}

# ------------------------------------------------------------ limits

# korvalx-render with ARGS under the ulimit LIMIT (shell words), writing
# into FOLDER where an old picture lies at NAME: a refusal in one line that
# says TEXT, nothing left behind, the old picture kept.
expect_limit_refusal() {
    local case=$1 limit=$2 text=$3 folder=$4 name=$5
    shift 5
    local rc=0
    printf '%s' "$OLD" >"$folder/$name"
    (eval "$limit" && kx "$@") 2>"$folder/err" || rc=$?
    if ((rc == 0)); then
        fail "$case" "exit 0, expected a refusal"
    elif ((rc > 128)); then
        fail "$case" "died by signal $((rc - 128)): $(head -c 300 "$folder/err")"
    elif ! one_line_saying "$folder/err" "$text"; then
        fail "$case" "stderr is not one line saying '$text': $(head -c 300 "$folder/err")"
    elif [[ $(cat "$folder/$name") != "$OLD" ]]; then
        fail "$case" "$name was changed"
    elif [[ -n $(leftovers "$folder" "$name" err) ]]; then
        fail "$case" "left $(leftovers "$folder" "$name" err)"
    else
        pass "$case"
    fi
}

test_limits() {
    local folder=$WORK/limits
    mkdir -p "$folder/memory" "$folder/size"
    # AddressSanitizer reserves terabytes of address space at start.
    if ldd "$RENDER" 2>/dev/null | grep -q libasan; then
        skip memory_limit_1GB "AddressSanitizer's shadow memory needs more address space than the limit"
    else
        expect_limit_refusal memory_limit_1GB "ulimit -v 1048576" "not enough memory" "$folder/memory" out.png \
            --size 16384x16384 -o "$folder/memory/out.png"
    fi
    expect_limit_refusal file_size_limit_1MB "ulimit -f 1024" "File too large" "$folder/size" out.exr \
        --size 1024x1024 --exr-compression none -o "$folder/size/out.exr"

    # 32 descriptors are enough for a sequence, with its frames read ahead
    # and claimed; far fewer run out, and say so.
    make_panoramas "$folder/pano" 6
    mkdir -p "$folder/seq"
    local rc=0 f names=()
    for f in 1 2 3 4 5 6; do names+=("dome.$f.png"); done
    (ulimit -n 32 && kx --quiet --env "$folder/pano/pano.%d.png" --frames 1-6 --skip-existing --size 64x64 \
        -o "$folder/seq/dome.%d.png") 2>"$folder/err" || rc=$?
    if ((rc != 0)); then
        fail open_files_limit_32 "exit $rc: $(head -c 300 "$folder/err")"
    elif [[ -n $(leftovers "$folder/seq" "${names[@]}") ]]; then
        fail open_files_limit_32 "left $(leftovers "$folder/seq" "${names[@]}")"
    else
        pass open_files_limit_32
    fi
    rm -f "$folder"/seq/*
    # UBSan checks a pointer's memory through a pipe: with no descriptor left
    # it reports sound objects as invalid.
    if ldd "$RENDER" 2>/dev/null | grep -q libubsan; then
        skip open_files_limit_5 "the sanitizers need descriptors of their own"
    else
        expect_limit_refusal open_files_limit_5 "ulimit -n 5" "Too many open files" "$folder/seq" dome.1.png \
            --quiet --env "$folder/pano/pano.%d.png" --frames 1-6 --size 64x64 -o "$folder/seq/dome.%d.png"
    fi
}

test_same_output_at_once
test_sequences_meet
test_killed_and_resumed
test_holder_killed
test_holder_stopped
test_limits

echo "$passed passed, $failed failed, $skipped skipped"
((failed == 0))
