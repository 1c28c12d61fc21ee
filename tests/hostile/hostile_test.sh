#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# korvalx-render under faults that only a shell, root or the kernel can
# make: full disks, file size and process limits, signals during the render
# and during the write, killed runs, other users' files, decompression bombs
# and files that would block a reader. Each case prints one line, PASS, FAIL
# or SKIP and its name; a failure also prints the command and its stderr.
# Exits 1 when a case failed, 77 when every case was skipped.
# Usage: hostile_test.sh KORVALX_RENDER KORVALX_SO
set -euo pipefail

usage="usage: hostile_test.sh KORVALX_RENDER KORVALX_SO"
RENDER=$(realpath "${1:?$usage}")
LIBRARY=$(realpath "${2:?$usage}")
WORK=$(mktemp -d "${TMPDIR:-/tmp}/korvalx-hostile-XXXXXX")
chmod 755 "$WORK" # other users reach the shared folder inside
ERR=$WORK/stderr
OLD="previous picture"
NOBODY=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
MOUNTS=()
BACKGROUND=()
passed=0 failed=0 skipped=0
LAST_COMMAND="" RC=0 PID=0

cleanup() {
    local pid mount
    exec 2>/dev/null # the shell's reports of the runs killed here
    for pid in "${BACKGROUND[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
    for mount in "${MOUNTS[@]}"; do umount -l "$mount" 2>/dev/null || true; done
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# ---------------------------------------------------------------- results

pass() {
    echo "PASS $1"
    passed=$((passed + 1))
}

skip() {
    echo "SKIP $1: $2"
    skipped=$((skipped + 1))
}

fail() {
    echo "FAIL $1: $2"
    echo "     command: $LAST_COMMAND"
    if [[ -s $ERR ]]; then head -n 5 "$ERR" | cut -c1-300 | sed 's/^/     stderr: /'; fi
    failed=$((failed + 1))
}

is_root() { [[ $EUID -eq 0 ]]; }

# The temporary files the command writes beside its targets.
temporaries_in() { compgen -G "$1/.*.kx-*.tmp" | tr '\n' ' ' || true; }

# A folder of its own for each case, holding an old picture at each NAME.
case_folder() {
    local folder=$WORK/$1 name
    shift
    mkdir -p "$folder"
    for name in "$@"; do printf '%s' "$OLD" >"$folder/$name"; done
    echo "$folder"
}

# -------------------------------------------------------------- running

# Runs korvalx-render with ARGS, as WRAPPER (another user) and after the
# shell words PREFIX (a limit, an environment variable), with the signals
# at their defaults and killed if it is not done within 10 s. Sets RC.
render_as() {
    local wrapper=$1 prefix=$2
    shift 2
    local -a wrap=()
    [[ -n $wrapper ]] && read -ra wrap <<<"$wrapper"
    LAST_COMMAND="${wrapper:+$wrapper }$prefix korvalx-render $(printf '%q ' "$@")"
    RC=0
    # In a subshell of its own, whose report of a death by signal is no
    # line of this script's output.
    (
        "${wrap[@]}" bash -c "$prefix"'
            exec timeout -k 2 10 env --default-signal=INT,TERM,HUP,QUIT,XFSZ "$0" --quiet --shader "$1" "${@:2}"' \
            "$RENDER" "$LIBRARY" "$@" 2>"$ERR" </dev/null
        exit $?
    ) 2>/dev/null || RC=$?
}

render() { render_as "" "" "$@"; }

# Starts korvalx-render in the background, with SIGNAL_SETUP (shell words)
# deciding its signals; PID is the command itself.
start_render() {
    local signal_setup=$1
    shift
    LAST_COMMAND="$signal_setup korvalx-render $(printf '%q ' "$@") &"
    bash -c 'ulimit -c 0; '"$signal_setup"' "$0" --quiet --shader "$1" "${@:2}"' \
        "$RENDER" "$LIBRARY" "$@" 2>"$ERR" </dev/null &
    PID=$!
    BACKGROUND+=("$PID")
}

# Waits for the background command at most SECONDS, then kills it; sets RC
# (124 when it had to be killed).
finish_render() {
    local seconds=$1 i
    # The shell reports a job that a signal ended on its stderr: not here.
    exec 3>&2 2>/dev/null
    for ((i = 0; i < seconds * 20; i++)); do
        kill -0 "$PID" 2>/dev/null || break
        sleep 0.05
    done
    local killed=0
    if kill -0 "$PID" 2>/dev/null; then
        kill -KILL "$PID"
        killed=1
    fi
    RC=0
    wait "$PID" 2>/dev/null || RC=$?
    [[ $killed -eq 0 ]] || RC=124
    BACKGROUND=()
    exec 2>&3 3>&-
}

# Waits until the background command has a temporary file in FOLDER, that
# is, until it writes; false if it never does.
wait_for_write() {
    local folder=$1 i
    for ((i = 0; i < 2000; i++)); do
        [[ -n $(temporaries_in "$folder") ]] && return 0
        kill -0 "$PID" 2>/dev/null || return 1
        sleep 0.005
    done
    return 1
}

# ---------------------------------------------------------------- checks

# A refusal keeps the promise: a non-zero exit within the time, one line
# starting "korvalx-render: " (that says TEXT), no temporary file left in
# FOLDER and each OLD_FILE as it was.
expect_refusal() {
    local name=$1 folder=$2 text=$3 old
    shift 3
    if [[ $RC -eq 0 ]]; then
        fail "$name" "exit 0, expected a refusal"
    elif [[ $RC -eq 124 ]]; then
        fail "$name" "still running after 10 s"
    elif [[ $RC -gt 128 ]]; then
        fail "$name" "died by signal $((RC - 128))"
    elif [[ $(wc -l <"$ERR") -ne 1 ]] || ! head -n 1 "$ERR" | grep -q '^korvalx-render: '; then
        fail "$name" "stderr is not one line starting 'korvalx-render: '"
    elif [[ -n $text ]] && ! grep -qF -- "$text" "$ERR"; then
        fail "$name" "the message does not say '$text'"
    elif [[ -n $(temporaries_in "$folder") ]]; then
        fail "$name" "left $(temporaries_in "$folder")"
    else
        for old in "$@"; do
            if [[ $(head -c 64 "$old" 2>/dev/null | tr -d '\0') != "$OLD" ]]; then
                fail "$name" "$(basename "$old") was changed"
                return
            fi
        done
        pass "$name"
    fi
}

# Hostile input that may be rendered or refused, as long as the command
# ends within the time, by itself, and a refusal is one line.
expect_ended() {
    local name=$1
    if [[ $RC -eq 124 ]]; then
        fail "$name" "still running after 10 s"
    elif [[ $RC -gt 128 ]]; then
        fail "$name" "died by signal $((RC - 128))"
    elif [[ $RC -ne 0 ]] && { [[ $(wc -l <"$ERR") -ne 1 ]] || ! head -n 1 "$ERR" | grep -q '^korvalx-render: '; }; then
        fail "$name" "exit $RC and stderr is not one line starting 'korvalx-render: '"
    else
        pass "$name"
    fi
}

# Ended by SIGNAL, without a temporary file in FOLDER and with OLD_FILE kept.
expect_signal_death() {
    local name=$1 folder=$2 signal=$3 old=$4
    local number
    number=$(kill -l "$signal")
    if [[ $RC -ne $((128 + number)) ]]; then
        fail "$name" "exit $RC, expected death by SIG$signal ($((128 + number)))"
    elif [[ -n $(temporaries_in "$folder") ]]; then
        fail "$name" "left $(temporaries_in "$folder")"
    elif [[ $(head -c 64 "$old" | tr -d '\0') != "$OLD" ]]; then
        fail "$name" "$(basename "$old") was changed"
    else
        pass "$name"
    fi
}

# ------------------------------------------------------------ full disks

# A 2 MiB file system with FREE bytes left, holding old pictures at NAMES.
small_disk() {
    local folder=$1 free=$2 name
    shift 2
    mkdir -p "$folder"
    mount -t tmpfs -o size=2m tmpfs "$folder"
    MOUNTS+=("$folder")
    for name in "$@"; do printf '%s' "$OLD" >"$folder/$name"; done
    dd if=/dev/zero of="$folder/filler" bs=64k 2>/dev/null || true
    truncate -s "-$free" "$folder/filler"
}

test_full_disks() {
    local format folder
    for format in png exr tif jpg; do
        if ! is_root; then
            skip "full_disk_$format" "mounting a small file system needs root"
            continue
        fi
        folder=$WORK/full_$format
        small_disk "$folder" 16K "out.$format"
        render --size 1024x1024 -o "$folder/out.$format"
        expect_refusal "full_disk_$format" "$folder" "No space left on device" "$folder/out.$format"
        umount "$folder"
    done

    # The two maps are one result: a run that cannot write the second must
    # not have replaced the first.
    if is_root; then
        folder=$WORK/full_remap
        small_disk "$folder" 700K m_x.pgm m_y.pgm
        render --size 512x512 --aov remap --remap-source 1024x512 -o "$folder/m.pgm"
        expect_refusal full_disk_remap_maps "$folder" "No space left on device" "$folder/m_x.pgm" "$folder/m_y.pgm"
        umount "$folder"
    else
        skip full_disk_remap_maps "mounting a small file system needs root"
    fi

    # A file size limit is a full disk that the kernel announces with
    # SIGXFSZ, which would end the command before it could clean up.
    folder=$(case_folder file_size_limit out.exr)
    render_as "" "ulimit -f 64;" --size 512x512 -o "$folder/out.exr"
    expect_refusal file_size_limit "$folder" "out.exr" "$folder/out.exr"
}

# ---------------------------------------------------------------- signals

# Renders of a few seconds that are signalled long before they end.
LONG_RENDER=(--threads 2 --size 2048x2048 --spp 64)
LONG_WRITE=(--threads 2 --size 1500x1500)
DEFAULT_SIGNALS="exec env --default-signal=INT,TERM,HUP,QUIT"

test_signals() {
    local signal folder
    for signal in INT TERM QUIT HUP; do
        folder=$(case_folder "render_$signal" out.png)
        start_render "$DEFAULT_SIGNALS" "${LONG_RENDER[@]}" -o "$folder/out.png"
        sleep 0.3
        kill "-$signal" "$PID" 2>/dev/null || true
        finish_render 10
        expect_signal_death "signal_${signal}_during_render" "$folder" "$signal" "$folder/out.png"
    done

    # Stopped while its temporary file exists, the signal lands in the
    # write however fast the machine is.
    for signal in INT TERM QUIT HUP; do
        folder=$(case_folder "write_$signal" out.exr)
        start_render "$DEFAULT_SIGNALS" "${LONG_WRITE[@]}" -o "$folder/out.exr"
        if wait_for_write "$folder"; then
            kill -STOP "$PID"
            if [[ -z $(temporaries_in "$folder") ]]; then
                kill -CONT "$PID"
                finish_render 10
                fail "signal_${signal}_during_write" "the write ended before it could be signalled"
                continue
            fi
            kill "-$signal" "$PID"
            kill -CONT "$PID"
            finish_render 10
            expect_signal_death "signal_${signal}_during_write" "$folder" "$signal" "$folder/out.exr"
        else
            finish_render 10
            fail "signal_${signal}_during_write" "no temporary file appeared (exit $RC)"
        fi
    done

    # An ignored signal is how nohup and job control ask for a run that
    # survives the terminal.
    folder=$(case_folder hup_ignored out.png)
    start_render "trap '' HUP; exec" --threads 2 --size 1024x1024 --spp 8 -o "$folder/out.png"
    sleep 0.2
    kill -HUP "$PID" 2>/dev/null || true
    finish_render 30
    if [[ $RC -ne 0 ]]; then
        fail signal_HUP_ignored_by_the_parent "exit $RC, expected the run to complete"
    elif [[ $(head -c 4 "$folder/out.png" | tail -c 3) != PNG ]]; then
        fail signal_HUP_ignored_by_the_parent "out.png is not the new picture"
    else
        pass signal_HUP_ignored_by_the_parent
    fi
}

# A SIGKILLed run leaves its temporary file; the next run into the folder
# removes it, and only it: not another machine's, nor a live process's.
test_killed_run() {
    local folder killed mark other_host live
    folder=$(case_folder killed out.exr)
    start_render "$DEFAULT_SIGNALS" "${LONG_WRITE[@]}" -o "$folder/out.exr"
    if ! wait_for_write "$folder"; then
        finish_render 10
        fail killed_run_temporary_removed_by_the_next_run "no temporary file appeared (exit $RC)"
        return
    fi
    kill -KILL "$PID"
    finish_render 10
    killed=$(temporaries_in "$folder")
    killed=${killed%% }
    mark=$(basename "$killed" | sed -n 's/.*\.kx-\([0-9a-f]\{8\}\)-[0-9-]*\.tmp$/\1/p')
    if [[ -z $mark ]]; then
        fail killed_run_temporary_removed_by_the_next_run "no temporary file named .NAME.kx-HOSTHASH-PID-N.tmp: '$killed'"
        return
    fi
    other_host=$([[ ${mark:0:1} == 0 ]] && echo 1 || echo 0)${mark:1}
    live=$folder/.live.png.kx-$mark-$$.tmp
    touch "$folder/.far.png.kx-$other_host-999999.tmp" "$live"
    render --size 16x16 -o "$folder/next.png"
    if [[ $RC -ne 0 ]]; then
        fail killed_run_temporary_removed_by_the_next_run "the next run failed (exit $RC)"
    elif [[ -e $killed ]]; then
        fail killed_run_temporary_removed_by_the_next_run "$(basename "$killed") is still there"
    elif [[ ! -e $live || ! -e $folder/.far.png.kx-$other_host-999999.tmp ]]; then
        fail killed_run_temporary_removed_by_the_next_run "removed a live process's or another machine's temporary file"
    else
        pass killed_run_temporary_removed_by_the_next_run
    fi
}

# ------------------------------------------------------------ other users

nobody_can_run() { is_root && command -v setpriv >/dev/null && "${NOBODY[@]}" test -x "$RENDER" -a -r "$LIBRARY"; }

test_other_users() {
    local shared=$WORK/shared
    local names=(other_users_read_only_file finished_shot_in_a_read_only_folder
                 unfinished_shot_in_a_read_only_folder threads_stopped_by_a_process_limit
                 picture_module_under_process_limit_6 picture_module_under_process_limit_12)
    if ! nobody_can_run; then
        local name
        for name in "${names[@]}"; do skip "$name" "needs root, setpriv and a command the user nobody may run"; done
        return
    fi
    mkdir -p "$shared"
    chmod 0777 "$shared" # not sticky: only the file's own mode protects it
    printf '%s' "$OLD" >"$shared/out.png"
    chmod 0644 "$shared/out.png"
    render_as "${NOBODY[*]}" "" --size 16x16 -o "$shared/out.png"
    expect_refusal other_users_read_only_file "$shared" "cannot replace it" "$shared/out.png"

    # --skip-existing on a shot another user finished, in a folder this
    # user may not write: nothing to write, nothing refused. With a frame
    # missing, the folder is refused as before.
    local shot=$WORK/shot
    mkdir -p "$shot"
    render --size 64x32 -o "$shot/pano.1.png"
    cp "$shot/pano.1.png" "$shot/pano.2.png"
    render --env "$shot/pano.%d.png" --frames 1-2 --size 16x16 -o "$shot/dome.%d.png"
    chmod 0755 "$shot"
    chmod 0644 "$shot"/*.png
    render_as "${NOBODY[*]}" "" --env "$shot/pano.%d.png" --frames 1-2 --size 16x16 --skip-existing -o "$shot/dome.%d.png"
    if [[ $RC -ne 0 ]]; then
        fail finished_shot_in_a_read_only_folder "exit $RC"
    elif ! grep -qF '2 frames already existed and were skipped' "$ERR"; then
        fail finished_shot_in_a_read_only_folder "no note that both frames were skipped"
    else
        pass finished_shot_in_a_read_only_folder
    fi
    rm "$shot/dome.2.png"
    render_as "${NOBODY[*]}" "" --env "$shot/pano.%d.png" --frames 1-2 --size 16x16 --skip-existing -o "$shot/dome.%d.png"
    expect_refusal unfinished_shot_in_a_read_only_folder "$shot" "dome.2.png: cannot write in"

    render_as "${NOBODY[*]}" "ulimit -u 10;" --threads 200 --size 64x64 -o "$shared/threads.png"
    expect_refusal threads_stopped_by_a_process_limit "$shared" "--threads 200"

    # OpenImageIO starts threads of its own for a TIFF; they hit the same
    # limit at any of its levels.
    render --size 64x32 -o "$WORK/env.tif"
    chmod 0644 "$WORK/env.tif"
    local limit
    for limit in 6 12; do
        render_as "${NOBODY[*]}" "ulimit -u $limit;" --threads 2 --size 64x64 --env "$WORK/env.tif" -o "$shared/tiff.png"
        expect_ended "picture_module_under_process_limit_$limit"
    done
}

# ------------------------------------------------------------------ bombs

# A real WIDTH x HEIGHT black 8-bit grey PNG: one deflate piece repeated
# after full flushes, and the Adler-32 of so many zero bytes worked out.
make_black_png() {
    python3 - "$@" <<'EOF'
import struct, sys, zlib
width, height, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
rows = max(1, min(height, (16 << 20) // (width + 1)))
z = zlib.compressobj(9)
first = z.compress(bytes((width + 1) * rows)) + z.flush(zlib.Z_FULL_FLUSH)
piece = z.compress(bytes((width + 1) * rows)) + z.flush(zlib.Z_FULL_FLUSH)
pieces, rest = divmod(height, rows)
stream = [first] + [piece] * (pieces - 1)
if rest:
    tail = zlib.compressobj(9, zlib.DEFLATED, -15)
    stream.append(tail.compress(bytes((width + 1) * rest)) + tail.flush())
else:
    stream.append(b'\x03\x00')
stream.append(struct.pack('>I', (((width + 1) * height % 65521) << 16) | 1))
with open(path, 'wb') as f:
    f.write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, 8, 0, 0, 0, 0)))
    f.write(chunk(b'IDAT', b''.join(stream)) + chunk(b'IEND', b''))
EOF
}

# Each must end within 10 s and 2 GB, the bound the command promises for
# any input.
BOUNDS="ulimit -v 2000000;"
# AddressSanitizer reserves terabytes of address space for its shadow memory
# at start, which no such limit leaves: under it the bombs run unbounded in
# address space (the 10 s bound still holds).
if ldd "$RENDER" 2>/dev/null | grep -q libasan; then BOUNDS=""; fi

test_bombs() {
    local folder
    folder=$(case_folder bombs out.png)
    # The 69 bytes of a PNG whose header claims 100000 x 100000 pixels.
    printf '%b' '\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\x01\x86\xa0\0\x01\x86\xa0\x08\x02\0\0\0\x27\x30\x9c\x9f' \
        '\0\0\0\x0cIDATx\x9cc`\xa0\x0c\0\0\0@\0\x01\xb7\x34\x7c\xef\0\0\0\0IEND\xae\x42\x60\x82' >"$folder/claims.png"
    render_as "" "$BOUNDS" --size 64x64 --env "$folder/claims.png" -o "$folder/out.png"
    expect_refusal png_header_claims_100000_squared "$folder" "claims.png: " "$folder/out.png"

    if command -v python3 >/dev/null; then
        make_black_png 40000 40000 "$folder/black.png"
        render_as "" "$BOUNDS" --size 64x64 --env "$folder/black.png" -o "$folder/out.png"
        expect_refusal png_of_40000_squared_black_pixels "$folder" "black.png: " "$folder/out.png"
    else
        skip png_of_40000_squared_black_pixels "needs python3 to make the picture"
    fi

    # Sparse giants: what is read before a check is bounded by what the
    # picture needs, never by the file's size. A PNG with 3 GB after its
    # end chunk renders; a 3 GB plan, a 2 GB file as --shader and six cube
    # faces that each claim 23000 x 23000 are refused (the plan with a
    # note, planned afresh) having read a few bytes of each.
    render --size 64x32 -o "$folder/pano.0001.png"
    cp "$folder/pano.0001.png" "$folder/pano.0002.png"
    cp "$folder/pano.0001.png" "$folder/tail.png"
    truncate -s 3G "$folder/tail.png"
    render_as "" "$BOUNDS" --size 64x64 --env "$folder/tail.png" -o "$folder/tail-out.png"
    if [[ $RC -ne 0 ]]; then
        fail png_with_3GB_after_its_end "exit $RC"
    else
        pass png_with_3GB_after_its_end
    fi
    rm -f "$folder/tail.png" "$folder/tail-out.png"

    truncate -s 3G "$folder/.d.%04d.png.kx-plan"
    render_as "" "$BOUNDS" --env "$folder/pano.%04d.png" --frames 1-2 --size 2048x2048 --keep-plan -o "$folder/d.%04d.png"
    if [[ $RC -ne 0 ]]; then
        fail sparse_plan_of_3GB "exit $RC"
    elif ! grep -qF 'kx-plan: not used (not a plan file)' "$ERR"; then
        fail sparse_plan_of_3GB "no note that it is not a plan file"
    elif [[ $(stat -c %s "$folder/.d.%04d.png.kx-plan") -ge 3000000000 ]]; then
        fail sparse_plan_of_3GB "the run's own plan did not replace it"
    else
        pass sparse_plan_of_3GB
    fi
    rm -f "$folder"/d.000?.png "$folder/.d.%04d.png.kx-plan"

    truncate -s 2G "$folder/big.so"
    render_as "" "$BOUNDS" --size 16x16 --shader "$folder/big.so" -o "$folder/out.png"
    expect_refusal shader_of_2GB "$folder" "big.so: cannot load: not an ELF shared object" "$folder/out.png"
    rm -f "$folder/big.so"

    if command -v python3 >/dev/null; then
        local face
        for face in px nx py ny pz nz; do
            python3 - "$folder/face_$face.png" <<'EOF'
import struct, sys, zlib
def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
open(sys.argv[1], 'wb').write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', 23000, 23000, 8, 2, 0, 0, 0)) +
                              chunk(b'IDAT', zlib.compress(bytes(64))) + chunk(b'IEND', b''))
EOF
        done
        render_as "" "$BOUNDS" --size 16x16 --env "$folder/face_{face}.png" --env-projection cube \
            --max-env-pixels 536870912 -o "$folder/out.png"
        expect_refusal cube_faces_claiming_23000_squared_each "$folder" "six faces of 23000x23000" "$folder/out.png"
    else
        skip cube_faces_claiming_23000_squared_each "needs python3 to make the faces"
    fi

    # Far under the 16 MiB a declaration may be, and as many names to check
    # against each other.
    awk 'BEGIN {
        printf "declare shader color \"korvaLX_FOV\" (scalar \"fov\", vector \"dir_offset\", boolean \"flip_x\", boolean \"flip_y\""
        for (i = 0; i < 250000; i++) printf ", scalar \"p%d\"", i
        print ") version 1 apply lens end declare"
    }' >"$folder/many.mi"
    render_as "" "$BOUNDS" --size 64x64 --declare "$folder/many.mi" -o "$folder/out.png"
    expect_ended declaration_of_250000_parameters
}

# --------------------------------------------------- files that would block

test_blocking_files() {
    local folder fifo flag source
    folder=$(case_folder blocking out.png)
    fifo=$folder/fifo
    mkfifo "$fifo"
    for flag in --env --declare --shader; do
        for source in "$fifo" /dev/zero; do
            render --size 16x16 "$flag" "$source" -o "$folder/out.png"
            expect_refusal "${flag#--}_$(basename "$source")" "$folder" "$flag " "$folder/out.png"
        done
    done

    # The colour configuration is a file the command reads too, and so are
    # the LUTs it names, found through its search path.
    render_as "" "export OCIO='$fifo';" --size 16x16 --colorspace-out ACEScg -o "$folder/out.png"
    expect_refusal ocio_configuration_fifo "$folder" "" "$folder/out.png"
    mkdir -p "$folder/luts"
    mkfifo "$folder/luts/look.cube"
    cat >"$folder/config.ocio" <<'EOF'
ocio_profile_version: 2
search_path: luts
roles:
  default: linear
  scene_linear: linear
file_rules:
  - !<Rule> {name: Default, colorspace: default}
displays:
  screen:
    - !<View> {name: Raw, colorspace: linear}
colorspaces:
  - !<ColorSpace>
    name: linear
  - !<ColorSpace>
    name: graded
    from_scene_reference: !<FileTransform> {src: look.cube, interpolation: linear}
EOF
    render_as "" "export OCIO='$folder/config.ocio';" --size 16x16 --colorspace-out graded -o "$folder/out.png"
    expect_refusal ocio_lut_fifo "$folder" "the file 'look.cube' it names is a FIFO" "$folder/out.png"

    # A FIFO where a sequence keeps its plan: neither read nor written, one
    # note each, and the frames converted.
    render --size 64x32 -o "$folder/pano.0001.png"
    cp "$folder/pano.0001.png" "$folder/pano.0002.png"
    mkfifo "$folder/.d.%04d.png.kx-plan"
    render --env "$folder/pano.%04d.png" --frames 1-2 --size 32x32 --keep-plan -o "$folder/d.%04d.png"
    if [[ $RC -ne 0 ]]; then
        fail plan_fifo "exit $RC"
    elif ! grep -qF 'kx-plan: not used (not a regular file)' "$ERR" || ! grep -qF 'is a FIFO, not a regular file (the plan is not kept)' "$ERR"; then
        fail plan_fifo "no note that the FIFO is neither read nor replaced"
    elif [[ ! -p "$folder/.d.%04d.png.kx-plan" || ! -s "$folder/d.0002.png" ]]; then
        fail plan_fifo "the FIFO was replaced or a frame is missing"
    else
        pass plan_fifo
    fi
    rm -f "$folder"/d.000?.png "$folder/.d.%04d.png.kx-plan"

    # The panorama checked as a regular file, then a FIFO by the time it is
    # decoded (the picture module loads in between).
    render --size 64x32 -o "$folder/real.tif"
    ln -s real.tif "$folder/env.tif"
    start_render "$DEFAULT_SIGNALS" --size 16x16 --env "$folder/env.tif" -o "$folder/out.png"
    sleep 0.1
    ln -s fifo "$folder/env.new" && mv -T "$folder/env.new" "$folder/env.tif"
    finish_render 10
    expect_ended env_replaced_by_a_fifo_after_its_check
}

# ------------------------------------------------------- stderr closed

# With stderr closed the next file opened takes descriptor 2: no message
# may then land in a picture. Notes of the next frame come while the last
# one is written.
test_closed_stderr() {
    local folder frame corrupt=""
    if ! command -v python3 >/dev/null; then
        skip closed_stderr_keeps_messages_out_of_pictures "needs python3 to make the panoramas"
        return
    fi
    folder=$(case_folder closed_stderr)
    # A panorama of five half channels, all NaN: two notes when it is read.
    python3 - "$folder/pano.exr" <<'EOF'
import struct, sys
width, height, names = 256, 128, ['A', 'B', 'G', 'R', 'Z']
def attribute(name, kind, value):
    return name + b'\0' + kind + b'\0' + struct.pack('<i', len(value)) + value
channels = b''.join(n.encode() + b'\0' + struct.pack('<iB3xii', 1, 0, 1, 1) for n in names) + b'\0'
window = struct.pack('<iiii', 0, 0, width - 1, height - 1)
header = (b'\x76\x2f\x31\x01' + struct.pack('<i', 2) + attribute(b'channels', b'chlist', channels) +
          attribute(b'compression', b'compression', b'\0') + attribute(b'dataWindow', b'box2i', window) +
          attribute(b'displayWindow', b'box2i', window) + attribute(b'lineOrder', b'lineOrder', b'\0') +
          attribute(b'pixelAspectRatio', b'float', struct.pack('<f', 1)) +
          attribute(b'screenWindowCenter', b'v2f', struct.pack('<ff', 0, 0)) +
          attribute(b'screenWindowWidth', b'float', struct.pack('<f', 1)) + b'\0')
row = b'\x00\x7e' * (width * len(names))
start = len(header) + 8 * height
offsets = b''.join(struct.pack('<Q', start + y * (8 + len(row))) for y in range(height))
blocks = b''.join(struct.pack('<ii', y, len(row)) + row for y in range(height))
open(sys.argv[1], 'wb').write(header + offsets + blocks)
EOF
    for frame in 1 2 3 4 5; do cp "$folder/pano.exr" "$folder/pano.000$frame.exr"; done
    LAST_COMMAND="korvalx-render --threads 2 --size 2000x2000 --exr-compression none --env pano.%04d.exr --frames 1-5 -o dome.%04d.exr 2>&-"
    RC=0
    timeout -k 2 20 "$RENDER" --quiet --shader "$LIBRARY" --threads 2 --size 2000x2000 --exr-compression none \
        --env "$folder/pano.%04d.exr" --frames 1-5 -o "$folder/dome.%04d.exr" 2>&- </dev/null || RC=$?
    : >"$ERR"
    for frame in 1 2 3 4 5; do
        if grep -q 'korvalx-render: ' "$folder/dome.000$frame.exr" 2>/dev/null; then corrupt+="dome.000$frame.exr "; fi
    done
    if [[ $RC -ne 0 ]]; then
        fail closed_stderr_keeps_messages_out_of_pictures "exit $RC"
    elif [[ -n $corrupt ]]; then
        fail closed_stderr_keeps_messages_out_of_pictures "messages were written into $corrupt"
    else
        pass closed_stderr_keeps_messages_out_of_pictures
    fi
    rm -f "$folder"/dome.*
}

test_full_disks
test_signals
test_killed_run
test_other_users
test_bombs
test_blocking_files
test_closed_stderr

echo "$passed passed, $failed failed, $skipped skipped"
if [[ $failed -gt 0 ]]; then exit 1; fi
if [[ $passed -eq 0 ]]; then exit 77; fi
exit 0
