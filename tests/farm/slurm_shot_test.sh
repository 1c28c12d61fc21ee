#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Converts a small shot on a one-node Slurm cluster that this test starts
# and stops itself, through farm/submit-shot.sh and farm/korvalx-shot.sbatch,
# and compares every frame with korvalx-render's own conversion of it; then
# a video in chunks joined by farm/korvalx-join.sbatch, compared frame for
# frame with korvalx-render's conversion of the whole video.
#
#   slurm_shot_test.sh KORVALX-RENDER FARM-FOLDER
#
# Exits 77 (skipped) when not root: slurmd starts each job as its user.
# KORVALX_FARM_KEEP=1 keeps the test's folder after a failure.
set -euo pipefail

# slurmd leaves each job step's slurmstepd an orphan; as their subreaper
# this shell reaps them as they end instead of leaving that to init, which
# may take its time. The attribute outlasts the exec (PR_SET_CHILD_SUBREAPER
# is prctl option 36); without python3 the test runs all the same.
if [[ -z ${KORVALX_FARM_REAPER:-} ]] && command -v python3 >/dev/null; then
    export KORVALX_FARM_REAPER=1
    exec python3 -c '
import ctypes, os, sys
ctypes.CDLL(None).prctl(36, 1, 0, 0, 0)
os.execv(sys.argv[1], sys.argv[1:])
' "$0" "$@"
fi

# Whole paths: the shot is submitted from inside the test's folder.
RENDER=$(readlink -f -- "$1")
FARM=$(cd -- "$2" && pwd)
readonly SKIPPED=77
readonly NODE=farm-node
readonly FIRST=1001 LAST=1006 CHUNK=2
# The frame deleted before the shot is submitted again.
readonly DELETED=1004
# The first frame of the chunk whose task is killed during it.
readonly STALLED=1003
# What each frame's conversion asks for besides the files.
readonly LOOK=(--size 64x64 --rotate 0,90,0 --flip-y)

say() { printf 'farm test: %s\n' "$*" >&2; }
# Also called in command substitutions: the reason is kept in a file so
# that it closes the report, below the logs.
fail() {
    say "FAILED: $*"
    [[ -z $WORK ]] || echo "$*" >>"$WORK/failure"
    exit 1
}

WORK=""
MUNGED_PID="" SLURMCTLD_PID="" SLURMD_PID="" WATCHDOG_PID=""
FAILED=1
SKIP=0

# ------------------------------------------------------------ the cluster

# A TCP port in 20000-32767, below the kernel's usual ephemeral range, that
# nothing listens on now and that is none of the ports given.
free_port() {
    local taken=("$@") hex port try
    # Listening sockets (state 0A) in /proc/net/tcp{,6}, their ports in hex.
    for hex in $(awk '$4 == "0A" { n = split($2, a, ":"); print a[n] }' /proc/net/tcp /proc/net/tcp6 2>/dev/null); do
        taken+=("$((16#$hex))")
    done
    for try in $(seq 200); do
        port=$((20000 + (RANDOM * 32768 + RANDOM) % 12768))
        if [[ " ${taken[*]} " != *" $port "* ]]; then
            echo "$port"
            return 0
        fi
    done
    fail "found no free TCP port"
}

# Waits up to SECONDS for COMMAND to succeed, checking often; fails with
# WHAT if it does not, or as soon as one of the daemons has died.
wait_for() {
    local seconds=$1 what=$2
    shift 2
    local deadline=$((SECONDS + seconds)) pid
    until "$@"; do
        for pid in $MUNGED_PID $SLURMCTLD_PID $SLURMD_PID; do
            kill -0 "$pid" 2>/dev/null || fail "a daemon (pid $pid) died while waiting for $what"
        done
        ((SECONDS < deadline)) || fail "no $what after $seconds s"
        sleep 0.2
    done
}

munge_answers() {
    munge -n -S "$WORK/run/munge.socket" 2>/dev/null | unmunge -S "$WORK/run/munge.socket" >/dev/null 2>&1
}

start_munge() {
    mkdir -m 700 "$WORK/munge"
    # munged refuses a socket whose folders are not searchable by everyone.
    mkdir -m 755 "$WORK/run"
    dd if=/dev/urandom of="$WORK/munge/munge.key" bs=1024 count=1 status=none
    chmod 400 "$WORK/munge/munge.key"
    munged --foreground --key-file="$WORK/munge/munge.key" --socket="$WORK/run/munge.socket" \
        --pid-file="$WORK/run/munged.pid" --seed-file="$WORK/munge/munged.seed" \
        --log-file="$WORK/log/munged.log" </dev/null >"$WORK/log/munged.out" 2>&1 &
    MUNGED_PID=$!
    started "$MUNGED_PID"
    wait_for 30 "answer from munged" munge_answers
}

write_slurm_conf() {
    local controller_port=$1 node_port=$2 host
    host=$(hostname -s)
    cat >"$WORK/etc/slurm.conf" <<EOF
# A one-node cluster for one test run; every path lies in its folder.
ClusterName=korvalxfarm$controller_port
# slurmctld serves only where the name is the machine's own.
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$controller_port
SlurmdPort=$node_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$WORK/run/munge.socket
StateSaveLocation=$WORK/state
SlurmdSpoolDir=$WORK/spool
SlurmctldPidFile=$WORK/run/slurmctld.pid
SlurmdPidFile=$WORK/run/slurmd.pid
SlurmctldLogFile=$WORK/log/slurmctld.log
SlurmdLogFile=$WORK/log/slurmd.log
# No cgroups and no systemd here: processes are tracked through /proc.
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
MpiDefault=none
MailProg=/bin/true
SelectType=select/cons_tres
# CPUs alone: with memory counted too, a job without --mem takes the node.
SelectTypeParameters=CR_CPU
SchedulerType=sched/builtin
ReturnToService=2
# Every chunk at once, however few cores the machine has: the node is taken
# to be as configured, where it would otherwise be refused as too small.
SlurmdParameters=config_overrides
NodeName=$NODE NodeHostname=$host NodeAddr=127.0.0.1 CPUs=$(((LAST - FIRST + 1 + CHUNK - 1) / CHUNK)) State=UNKNOWN
PartitionName=shots Nodes=$NODE Default=YES MaxTime=INFINITE State=UP
EOF
    # slurmd sets its cgroup plugin up at start whatever the plugins above
    # are. With cgroup v2 under systemd (a standard Debian 12) it asks
    # systemd for its scope over D-Bus; where nothing answers (a container
    # without systemd) it makes its cgroups itself.
    cat >"$WORK/etc/cgroup.conf" <<EOF
CgroupPlugin=autodetect
IgnoreSystemdOnFailure=yes
EOF
}

# The machine's reason why slurmd did not start, from its log: a cgroup
# file system it cannot use, systemd that does not answer. Empty when the
# log names none of these.
machine_reason() {
    cat "$WORK/log/slurmd.log" "$WORK/log/slurmd.out" 2>/dev/null | grep -iE 'error|fatal' |
        grep -iE 'cgroup|systemd|dbus|/sys/fs' | head -n 1 | sed 's/^\[[^]]*\] //' || true
}

# Skips the test with one line saying why slurmd could not start on this
# machine, when its log says so; otherwise fails with WHAT.
slurmd_failed() {
    local what=$1 reason
    reason=$(machine_reason)
    if [[ -n $reason ]]; then
        say "skipped: slurmd cannot start on this machine: $reason"
        FAILED=0
        SKIP=1
        exit "$SKIPPED"
    fi
    fail "$what"
}

node_is_idle() {
    [[ $(sinfo -h -N -n "$NODE" -o %T 2>/dev/null) == idle ]]
}

start_slurm() {
    mkdir "$WORK/etc" "$WORK/state" "$WORK/spool"
    local controller_port node_port
    controller_port=$(free_port)
    node_port=$(free_port "$controller_port")
    write_slurm_conf "$controller_port" "$node_port"
    slurmctld -D -i </dev/null >"$WORK/log/slurmctld.out" 2>&1 &
    SLURMCTLD_PID=$!
    started "$SLURMCTLD_PID"
    slurmd -D -N "$NODE" </dev/null >"$WORK/log/slurmd.out" 2>&1 &
    SLURMD_PID=$!
    started "$SLURMD_PID"
    local deadline=$((SECONDS + 90))
    until node_is_idle; do
        kill -0 "$SLURMD_PID" 2>/dev/null || slurmd_failed "slurmd (pid $SLURMD_PID) ended as it started"
        ((SECONDS < deadline)) || slurmd_failed "no idle node after 90 s"
        sleep 0.2
    done
    wait_for 1 "idle node" node_is_idle
}

# Stops the daemons and removes the folder should this shell be killed
# without running its traps (a test runner's time-out): after a SIGKILL
# nothing else would. It reads the daemons' process ids from the folder.
start_watchdog() {
    local test_pid=$$
    (
        # A Ctrl-C reaches the whole process group; this one must outlive it.
        trap '' INT HUP
        set +e
        while kill -0 "$test_pid" 2>/dev/null; do sleep 1; done
        scancel --quiet --user=root 2>/dev/null
        sleep 2
        # shellcheck disable=SC2046
        kill $(cat "$WORK/daemons" 2>/dev/null) 2>/dev/null
        sleep 2
        rm -rf -- "$WORK"
    ) </dev/null >/dev/null 2>&1 &
    WATCHDOG_PID=$!
}

# Notes a daemon's process id where the watchdog finds it.
started() {
    echo "$1" >>"$WORK/daemons"
}

# Ends PID with SIGTERM, with SIGKILL if it is still there after a while.
stop_daemon() {
    local pid=$1 i
    [[ -n $pid ]] || return 0
    kill "$pid" 2>/dev/null || return 0
    for i in $(seq 100); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}

no_jobs_left() {
    [[ -z $(squeue -h -o %i 2>/dev/null) ]]
}

# Each job step's slurmstepd keeps a socket in the spool folder until it
# ends; killing slurmd does not end them.
wait_for_steps_to_end() {
    local deadline=$((SECONDS + 30)) sockets
    while ((SECONDS < deadline)); do
        sockets=$(find "$WORK/spool" -maxdepth 1 -type s -name "${NODE}_*" 2>/dev/null)
        [[ -n $sockets ]] || return 0
        sleep 0.2
    done
    say "job steps still running after 30 s: $sockets"
}

show_logs() {
    local log
    # The daemons' own logs; what they print besides repeats them.
    for log in "$WORK"/log/*.log "$WORK/log/munged.out" "$WORK"/jobs/*.log; do
        [[ -f $log ]] || continue
        say "---- $log (its end)"
        tail -n 25 "$log" >&2
    done
}

clean_up() {
    local status=$?
    trap - EXIT INT TERM HUP
    set +e
    [[ -n $WORK ]] || exit "$status"
    if ((FAILED != 0)); then
        ((status != 0 && status != SKIPPED)) || status=1
        show_logs
        if [[ -s $WORK/failure ]]; then
            say "FAILED: $(head -n 1 "$WORK/failure")"
        else
            say "FAILED: stopped with status $status"
        fi
    fi
    stop_daemon "$WATCHDOG_PID"
    # Jobs first: a job step outlives a killed slurmd.
    if [[ -n $SLURMCTLD_PID ]] && kill -0 "$SLURMCTLD_PID" 2>/dev/null; then
        scancel --quiet --user=root 2>/dev/null
        local deadline=$((SECONDS + 30))
        until no_jobs_left || ((SECONDS >= deadline)); do sleep 0.2; done
    fi
    wait_for_steps_to_end
    stop_daemon "$SLURMD_PID"
    stop_daemon "$SLURMCTLD_PID"
    stop_daemon "$MUNGED_PID"
    ((SKIP == 0)) || status=$SKIPPED
    if ((FAILED != 0)) && [[ ${KORVALX_FARM_KEEP:-} == 1 ]]; then
        say "kept $WORK"
    else
        rm -rf -- "$WORK"
    fi
    exit "$status"
}

# ---------------------------------------------------------------- the shot

# Submits the shot through the shipped wrapper, its tasks running RENDER
# (default: korvalx-render); prints the array's job id.
submit_shot() {
    local render=${1:-$WORK/render bin/korvalx-render} answer
    answer=$(cd "$WORK/jobs" &&
        KORVALX_ENV="$WORK/shot one/pano.%04d.png" KORVALX_OUT="$WORK/dome out/dome.####.png" \
        KORVALX_FIRST=$FIRST KORVALX_LAST=$LAST KORVALX_CHUNK=$CHUNK \
        KORVALX_RENDER="$render" \
        "$FARM/submit-shot.sh" --parsable --output="$WORK/jobs/%A_%a.log" -- "${LOOK[@]}")
    echo "${answer%%;*}"
}

array_is_done() {
    [[ -z $(squeue -h -j "$1" -o %i 2>/dev/null) ]]
}

# One line per task of RECORDS (scontrol -o show job): the fields looked at.
task_summary() {
    awk '{
        line = ""
        for (i = 1; i <= NF; i++) if ($i ~ /^(ArrayTaskId|JobState|Requeue|ExitCode)=/) line = line " " $i
        print substr(line, 2)
    }' <<<"$1"
}

# Waits for the array JOB and checks that each of its chunks ended well.
wait_for_array() {
    local job=$1 records summary tasks
    wait_for 180 "end of job $job" array_is_done "$job"
    records=$(scontrol -o show job "$job")
    summary=$(task_summary "$records")
    local chunks=$(((LAST - FIRST + 1 + CHUNK - 1) / CHUNK))
    tasks=$(grep -o 'ArrayTaskId=[0-9]*' <<<"$summary" | cut -d= -f2 | sort -n | paste -sd' ')
    [[ $tasks == "$(seq -s ' ' 0 $((chunks - 1)))" ]] || fail "job $job ran tasks '$tasks', not one per chunk"
    if awk '!/JobState=COMPLETED( |$)/ || !/ExitCode=0:0( |$)/ { print; bad = 1 } END { exit !bad }' \
        <<<"$summary" >&2; then
        fail "job $job: a task did not complete (above)"
    fi
    if grep -v 'Requeue=1' <<<"$summary" >&2; then
        fail "job $job: its tasks may not be requeued (above)"
    fi
}

# Every frame of the shot, and nothing else but the plan its tasks share,
# is in the output folder, each the same bytes as the frame's conversion on
# its own.
check_frames() {
    local f listed expected=""
    for f in $(seq "$FIRST" "$LAST"); do
        expected+="dome.$f.png"$'\n'
        cmp -s "$WORK/dome out/dome.$f.png" "$WORK/reference/dome.$f.png" ||
            fail "frame $f: the farm's picture differs from korvalx-render's own (or is missing)"
    done
    [[ -f "$WORK/dome out/.dome.####.png.kx-plan" ]] || fail "the shot's tasks kept no plan beside the frames"
    listed=$(ls -A "$WORK/dome out" | grep -vxF '.dome.####.png.kx-plan' || true)
    [[ $listed$'\n' == "$expected" ]] || fail "the output folder holds: $listed"
}

# Inode and modification time of each frame, which stay as they are unless
# the frame is written again.
frame_identities() {
    local f
    for f in $(seq "$FIRST" "$LAST"); do
        printf '%s %s\n' "$f" "$(stat -c '%i %.9Y' "$WORK/dome out/dome.$f.png")"
    done
}

# A korvalx-render for the tasks of a shot whose task converting STALLED
# is to be killed during its chunk: that task converts the first frame of
# its chunk, says so in a file, and waits to be killed before the second.
# Every other task runs korvalx-render as it is.
make_stalling_render() {
    cat >"$WORK/render bin/stalling-render" <<EOF
#!/usr/bin/env bash
args=("\$@")
for ((i = 0; i < \${#args[@]}; i++)); do
    if [[ \${args[i]} == --frames && \${args[i + 1]} == $STALLED-* ]]; then
        args[i + 1]=$STALLED
        "$RENDER" "\${args[@]}" || exit
        touch "$WORK/jobs/stalled"
        exec sleep 600
    fi
done
exec "$RENDER" "\$@"
EOF
    chmod +x "$WORK/render bin/stalling-render"
}

# The state of each task of the array JOB, as "TASK STATE" lines.
task_states() {
    scontrol -o show job "$1" | awk '{
        for (i = 1; i <= NF; i++) {
            if ($i ~ /^ArrayTaskId=/) task = substr($i, 13)
            if ($i ~ /^JobState=/) state = substr($i, 10)
        }
        print task, state
    }' | sort -n
}

# Identity (frame_identities) of each frame that exists.
present_frame_identities() {
    local f
    for f in $(seq "$FIRST" "$LAST"); do
        [[ -e "$WORK/dome out/dome.$f.png" ]] || continue
        printf '%s %s\n' "$f" "$(stat -c '%i %.9Y' "$WORK/dome out/dome.$f.png")"
    done
}

# With the frames of one chunk deleted, kills its task once it has
# converted the chunk's first frame, then submits the shot again: only the
# frames that task did not convert are converted.
check_killed_task_resumed() {
    local f rest=() job task=$(((STALLED - FIRST) / CHUNK))
    for f in $(seq "$STALLED" $((STALLED + CHUNK - 1))); do
        rm -- "$WORK/dome out/dome.$f.png"
        ((f == STALLED)) || rest+=("$f")
    done
    make_stalling_render
    job=$(submit_shot "$WORK/render bin/stalling-render")
    wait_for 120 "task $task converting frame $STALLED" test -e "$WORK/jobs/stalled"
    scancel "${job}_$task"
    wait_for 120 "end of job $job" array_is_done "$job"
    local states expected=""
    states=$(task_states "$job")
    for f in $(seq 0 $(((LAST - FIRST) / CHUNK))); do
        expected+="$f $([[ $f == "$task" ]] && echo CANCELLED || echo COMPLETED)"$'\n'
    done
    [[ $states$'\n' == "$expected" ]] || fail "job $job: tasks ended as '$states', not task $task alone cancelled"
    [[ -e "$WORK/dome out/dome.$STALLED.png" && ! -e "$WORK/dome out/dome.${rest[0]}.png" ]] ||
        fail "the killed task did not stop half-way through its chunk"

    local before after changed
    before=$(present_frame_identities)
    job=$(submit_shot)
    wait_for_array "$job"
    check_frames
    after=$(frame_identities)
    # Frames rewritten, and frames new since the kill.
    changed=$(join -a 2 <(echo "$before") <(echo "$after") |
        awk 'NF == 3 || $2 != $4 || $3 != $5 { print $1 }' | paste -sd' ')
    [[ $changed == "${rest[*]}" ]] ||
        fail "after the killed task the resubmission wrote frames '$changed', not just the missing ${rest[*]}"
}

make_shot() {
    mkdir "$WORK/shot one" "$WORK/dome out" "$WORK/reference" "$WORK/jobs" "$WORK/render bin"
    # Distinct panoramas: testsrc2 moves from frame to frame.
    ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=256x128:rate=6 -frames:v 6 \
        -start_number "$FIRST" "$WORK/shot one/pano.%04d.png"
    ln -s "$RENDER" "$WORK/render bin/korvalx-render"
    local f
    for f in $(seq "$FIRST" "$LAST"); do
        "$RENDER" --quiet --env "$WORK/shot one/pano.$f.png" -o "$WORK/reference/dome.$f.png" "${LOOK[@]}"
    done
    cmp -s "$WORK/reference/dome.$FIRST.png" "$WORK/reference/dome.$LAST.png" &&
        fail "the first and last reference frames are alike: the shot does not tell frames apart"
    return 0
}

# The caller's shot settings, or those of a Slurm job it runs in, must not
# reach this cluster's commands.
forget_outside_settings() {
    local name
    for name in $(compgen -e); do
        case $name in
        KORVALX_FARM_KEEP) ;;
        KORVALX_* | SLURM_* | SBATCH_* | SQUEUE_* | SINFO_* | SCONTROL_* | SCANCEL_*) unset "$name" ;;
        esac
    done
}

check_missing_setting_refused() {
    local answer
    if answer=$(env -u KORVALX_ENV KORVALX_OUT="$WORK/dome out/dome.%04d.png" KORVALX_FIRST=$FIRST \
        KORVALX_LAST=$LAST "$FARM/submit-shot.sh" --parsable 2>&1); then
        fail "submit-shot.sh took a shot without KORVALX_ENV: $answer"
    fi
    [[ $answer == *KORVALX_ENV* ]] || fail "submit-shot.sh without KORVALX_ENV said: $answer"
    no_jobs_left || fail "submit-shot.sh without KORVALX_ENV queued a job"
}

# What would fail every task on the nodes is refused on the submit host, in
# one line naming it, before anything is queued: NAME|FIRST|LAST|OPTIONS|EXPECTED.
check_failing_shots_refused() {
    local name first last options expected answer
    while IFS='|' read -r name first last options expected; do
        # shellcheck disable=SC2086 # OPTIONS are words
        if answer=$(cd "$WORK/jobs" && KORVALX_ENV="$WORK/shot one/pano.%04d.png" \
            KORVALX_OUT="$WORK/dome out/dome.####.png" KORVALX_FIRST=$first KORVALX_LAST=$last \
            KORVALX_RENDER="$WORK/render bin/korvalx-render" "$FARM/submit-shot.sh" --parsable -- $options 2>&1); then
            fail "$name: submit-shot.sh took frames $first-$last with options '$options': $answer"
        fi
        [[ $answer == *"$expected"* && $answer != *$'\n'* ]] ||
            fail "$name: submit-shot.sh said '$answer', not one line with '$expected'"
        no_jobs_left || fail "$name: submit-shot.sh queued a job"
    done <<EOF
misspelt_option|$FIRST|$LAST|--sizee 64x64|unknown option '--sizee'
bad_option_value|$FIRST|$LAST|--size 64|--size 64: expected WxH
missing_last_frame|$FIRST|$((LAST + 1))|${LOOK[*]}|pano.$((LAST + 1)).png: No such file or directory
missing_first_frame|$((FIRST - 1))|$LAST|${LOOK[*]}|pano.$((FIRST - 1)).png: No such file or directory
EOF
}

# ---------------------------------------------------------- a video shot

readonly VIDEO_FRAMES=14 VIDEO_CHUNK=5

# A 14-frame H.264 MP4 with two audio streams (the second tagged French),
# cut by stream copy from a 20-frame one 0.22 s in: an edit list starts it
# inside a group of pictures, whose packets before the cut are not frames.
# And korvalx-render's own conversion of it whole, lossless.
make_video_shot() {
    mkdir "$WORK/video in" "$WORK/video out"
    ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=256x128:rate=25 \
        -f lavfi -i sine=frequency=440:sample_rate=48000 -f lavfi -i sine=frequency=660:sample_rate=44100 \
        -map 0 -map 1 -map 2 -frames:v 20 -t 0.8 -c:v libx264 -g 4 -bf 2 -c:a aac -metadata:s:a:1 language=fra \
        "$WORK/video in/uncut.mp4"
    ffmpeg -nostdin -loglevel error -ss 0.22 -i "$WORK/video in/uncut.mp4" -map 0 -c copy "$WORK/video in/show.mp4"
    rm -- "$WORK/video in/uncut.mp4"
    "$RENDER" --quiet --env "$WORK/video in/show.mp4" --video-codec ffv1 -o "$WORK/reference/dome.mkv" "${LOOK[@]}"
}

# Each frame of VIDEO's video stream (its pixels' checksum, time and duration).
video_frames() {
    ffmpeg -nostdin -loglevel error -i "$1" -map 0:v:0 -f framemd5 - | grep -v '^#'
}

# The size and checksum of each packet of VIDEO's audio stream N, in order
# (their times are the container's: Matroska keeps milliseconds).
audio_packets() {
    ffmpeg -nostdin -loglevel error -i "$1" -map "0:a:$2" -c copy -f framemd5 - | grep -v '^#' | awk -F, '{ print $5, $6 }'
}

job_state() {
    scontrol -o show job "$1" | grep -o 'JobState=[A-Z_]* .*ExitCode=[0-9:]*' | awk '{ print $1, $NF }'
}

# The video shot through submit-shot.sh: its array writes chunks, the join
# waits for them and writes the video, which equals the conversion on one
# machine frame for frame, with the source's audio packets, and leaves
# nothing else beside it.
check_video_shot() {
    local answer array join out="$WORK/video out/dome.mkv"
    if answer=$(cd "$WORK/jobs" && KORVALX_ENV="$WORK/video in/show.mp4" KORVALX_OUT=$out KORVALX_FIRST=1 \
        "$FARM/submit-shot.sh" --parsable 2>&1); then
        fail "submit-shot.sh took a video shot with KORVALX_FIRST set: $answer"
    fi
    [[ $answer == *"KORVALX_FIRST=1: a video output"* && $answer != *$'\n'* ]] ||
        fail "submit-shot.sh with KORVALX_FIRST on a video said: $answer"
    no_jobs_left || fail "submit-shot.sh queued a job for a video shot with KORVALX_FIRST set"

    answer=$(cd "$WORK/jobs" && KORVALX_ENV="$WORK/video in/show.mp4" KORVALX_OUT=$out KORVALX_CHUNK=$VIDEO_CHUNK \
        KORVALX_RENDER="$WORK/render bin/korvalx-render" \
        "$FARM/submit-shot.sh" --parsable --output="$WORK/jobs/%A_%a.log" -- "${LOOK[@]}" --video-codec ffv1)
    [[ $answer =~ ^([0-9]+)[^$'\n']*$'\n'([0-9]+) ]] || fail "submit-shot.sh printed '$answer', not two job ids"
    array=${BASH_REMATCH[1]} join=${BASH_REMATCH[2]}
    local chunks=$(((VIDEO_FRAMES + VIDEO_CHUNK - 1) / VIDEO_CHUNK))
    wait_for 180 "end of job $join" array_is_done "$join"
    local states
    states=$(task_states "$array" | paste -sd' ')
    [[ $states == "$(for ((i = 0; i < chunks; i++)); do printf '%s COMPLETED ' "$i"; done | sed 's/ $//')" ]] ||
        fail "job $array: its $chunks chunks ended as '$states'"
    [[ $(job_state "$join") == "JobState=COMPLETED ExitCode=0:0" ]] ||
        fail "the join (job $join) ended as '$(job_state "$join")'"

    [[ $(ls -A "$WORK/video out") == dome.mkv ]] ||
        fail "the video's folder holds '$(ls -A "$WORK/video out" | paste -sd' ')', not dome.mkv alone"
    local joined reference
    joined=$(video_frames "$out")
    reference=$(video_frames "$WORK/reference/dome.mkv")
    (($(wc -l <<<"$joined") == VIDEO_FRAMES)) || fail "the joined video has $(wc -l <<<"$joined") frames, not $VIDEO_FRAMES"
    [[ $joined == "$reference" ]] ||
        fail "the joined video differs from korvalx-render's own conversion: $(diff <(echo "$reference") <(echo "$joined") | head -n 3 | paste -sd' ')"
    local n
    for n in 0 1; do
        [[ -n $(audio_packets "$WORK/video in/show.mp4" "$n") ]] || fail "the source has no audio stream $n"
        [[ $(audio_packets "$out" "$n") == "$(audio_packets "$WORK/video in/show.mp4" "$n")" ]] ||
            fail "audio stream $n of the joined video is not the source's, packet for packet"
    done
    [[ $(ffprobe -v error -select_streams a:1 -show_entries stream_tags=language -of csv=p=0 "$out") == fra ]] ||
        fail "the joined video's second audio stream lost its language"
}

# The join run directly with a chunk missing: one line naming it, the video
# as it was, the other chunks kept for the next attempt.
check_join_without_a_chunk() {
    local out="$WORK/video out/dome.mkv" folder="$WORK/video out/.dome.mkv.kx-chunks" answer task before
    before=$(stat -c '%i %.9Y' "$out")
    for task in 0 2; do
        (cd "$WORK/jobs" && KORVALX_ENV="$WORK/video in/show.mp4" KORVALX_OUT=$out KORVALX_FIRST=1 \
            KORVALX_LAST=$VIDEO_FRAMES KORVALX_CHUNK=$VIDEO_CHUNK KORVALX_RENDER="$WORK/render bin/korvalx-render" \
            SLURM_ARRAY_TASK_ID=$task "$FARM/korvalx-shot.sbatch" "${LOOK[@]}" --video-codec ffv1 --quiet 2>/dev/null)
    done
    if answer=$(KORVALX_ENV="$WORK/video in/show.mp4" KORVALX_OUT=$out KORVALX_FIRST=1 KORVALX_LAST=$VIDEO_FRAMES \
        KORVALX_CHUNK=$VIDEO_CHUNK "$FARM/korvalx-join.sbatch" 2>&1 >/dev/null); then
        fail "the join went ahead without chunk 1: $answer"
    fi
    [[ $answer == *"$folder/frames-6-10.mkv: missing"* && $answer != *$'\n'* ]] ||
        fail "the join without chunk 1 said: $answer"
    [[ $(stat -c '%i %.9Y' "$out") == "$before" ]] || fail "the join without chunk 1 changed $out"
    [[ $(ls -A "$folder" | paste -sd' ') == "frames-1-5.mkv frames-11-14.mkv" ]] ||
        fail "the join without chunk 1 left '$(ls -A "$folder" | paste -sd' ')' of the chunks"
    [[ $(ls -A "$WORK/video out" | paste -sd' ') == ".dome.mkv.kx-chunks dome.mkv" ]] ||
        fail "the join without chunk 1 left '$(ls -A "$WORK/video out" | paste -sd' ')' beside the video"
}

main() {
    if (($(id -u) != 0)); then
        say "skipped: needs root, to run slurmd (which starts each job as its user) and slurmctld as SlurmUser=root"
        exit "$SKIPPED"
    fi
    forget_outside_settings
    local tool
    for tool in munged munge unmunge slurmctld slurmd sbatch squeue scontrol scancel sinfo ffmpeg ffprobe; do
        command -v "$tool" >/dev/null || fail "$tool not found: install slurm-wlm, munge and ffmpeg (./run test does)"
    done
    # Not TMPDIR: munged wants every folder above its socket searchable by
    # all, and the socket's path must fit a socket address (108 bytes).
    WORK=$(mktemp -d /tmp/korvalx-farm.XXXXXX)
    chmod 711 "$WORK"
    mkdir "$WORK/log"
    export SLURM_CONF=$WORK/etc/slurm.conf
    trap clean_up EXIT
    trap 'fail "stopped by a signal"' INT TERM HUP
    start_watchdog

    start_munge
    start_slurm
    make_shot
    make_video_shot
    say "cluster up and shots made after $SECONDS s"

    check_missing_setting_refused
    check_failing_shots_refused

    local job
    job=$(submit_shot)
    wait_for_array "$job"
    check_frames
    say "first run: every frame converted, after $SECONDS s"

    local before after
    before=$(frame_identities)
    rm -- "$WORK/dome out/dome.$DELETED.png"
    job=$(submit_shot)
    wait_for_array "$job"
    check_frames
    after=$(frame_identities)
    local changed
    changed=$(join <(echo "$before") <(echo "$after") | awk '$2 != $4 || $3 != $5 { print $1 }' | paste -sd' ')
    [[ $changed == "$DELETED" ]] || fail "the second run wrote frames '$changed', not just the missing $DELETED"
    say "second run: only the missing frame converted, after $SECONDS s"
    check_killed_task_resumed
    say "third run: after a task killed during its chunk, only its missing frames converted, after $SECONDS s"
    check_video_shot
    say "video: $VIDEO_FRAMES frames in chunks of $VIDEO_CHUNK joined, equal to the one-machine conversion, after $SECONDS s"
    check_join_without_a_chunk
    say "video: the join without a chunk refused, after $SECONDS s"
    FAILED=0
}

main "$@"
