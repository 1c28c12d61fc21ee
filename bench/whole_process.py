#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Whole-process timings of korvalx-render against ffmpeg, interleaved.

Each case runs our command and ffmpeg's one after the other, RUNS times
(after one warm-up each), and reports the medians of wall time, CPU time
(user + system) and peak resident memory of each side, and our figures as
ratios to ffmpeg's: the median of each run's ratio to the ffmpeg run beside
it. Usage:

  whole_process.py KORVALX_RENDER WORK_DIR [RUNS] [CASE ...]

Cases: case_a, case_a_2cores, png_8k, png_8k_2cores, exr_16k, help, sequence_24, sequence_4k, cube_dome,
cube_sequence, dome_tilt, quality, rim,
and the grid of stills and sequences: {still,sequence}_{test,photo}_{all,2cores,1thread}
(test: ffmpeg's testsrc2 pattern; photo: the same with film grain, which
compresses about as badly as a photograph does; all: every core, 2cores:
pinned with taskset -c 0,1, 1thread: one thread of work, ffmpeg with
-threads 1 on input and output and -filter_threads 1), and chunk_8: an
8-frame chunk as a farm task runs it (--frames 1-8 --skip-existing
--keep-plan into an emptied folder, planning included), and chunk_8_next:
the shot's next chunk (frames 9-16), which takes the plan the first kept;
video_{all,2cores}: 90 frames of a 4K H.264 show with sound into an H.264
dome master, and video_raw_{all,2cores}: the same frames out raw to
/dev/null (decoding, conversion and render alone).
Test panoramas are made in WORK_DIR with ffmpeg (and oiiotool for EXR) the
first time they are needed.
"""
import os
import statistics
import subprocess
import sys
import time

RENDER = sys.argv[1]
WORK = sys.argv[2]
RUNS = int(sys.argv[3]) if len(sys.argv) > 3 else 5
CASES = sys.argv[4:] or ["help", "case_a", "case_a_2cores", "png_8k", "exr_16k", "sequence_24"]
BIN = os.path.dirname(os.path.abspath(RENDER))


def path(name):
    return os.path.join(WORK, name)


def sh(cmd):
    subprocess.run(cmd, shell=True, check=True)


def make(name, cmd):
    if not os.path.exists(path(name)):
        sh(cmd)


def run(argv):
    """Wall seconds, CPU seconds and peak RSS in MiB of one process."""
    start = time.monotonic()
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - start
    err = proc.stderr.read().decode(errors="replace")
    proc.stderr.close()
    if status != 0:
        raise SystemExit("failed (%d): %s\n%s" % (status, " ".join(argv), err))
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024.0


def compare(title, ours, theirs, note="", before=None):
    """`before`, when given, runs ahead of every run of either side (outside its timing)."""
    def timed(argv):
        if before:
            before()
        return run(argv)
    for argv in (ours, theirs):
        timed(argv)  # warm-up: files in the page cache, libraries loaded
    results = {"ours": [], "theirs": []}
    for _ in range(RUNS):
        results["ours"].append(timed(ours))
        results["theirs"].append(timed(theirs))
    med = {k: [statistics.median(r[i] for r in v) for i in range(3)] for k, v in results.items()}
    o, t = med["ours"], med["theirs"]
    # The ratios pair each run with ffmpeg's beside it, so that they hold
    # while the machine's speed drifts (here it does, by a third).
    ratio = [statistics.median(a[i] / b[i] for a, b in zip(results["ours"], results["theirs"])) for i in range(3)]
    print("| %s | %.3f s / %.2f s / %.0f MiB | %.3f s / %.2f s / %.0f MiB | **%.2f** | %.2f | %.2f |%s"
          % (title, o[0], o[1], o[2], t[0], t[1], t[2], ratio[0], ratio[1], ratio[2],
             " " + note if note else ""))
    sys.stdout.flush()
    return o, t


def v360(w, h, extra=""):
    return "v360=input=e:output=fisheye:h_fov=180:v_fov=180:w=%d:h=%d%s" % (w, h, extra)


def header():
    print("| case | korvalx-render wall / CPU / peak | ffmpeg wall / CPU / peak | wall ratio | CPU ratio | memory ratio |")
    print("|---|---|---|---|---|---|")


def case_a(pin):
    make("pano.png", "ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=4096x2048:rate=1 -frames:v 1 %s" % path("pano.png"))
    ours = [RENDER, "--quiet", "--env", path("pano.png"), "--size", "2048x2048", "--fov", "180", "-o", path("ours.png")]
    theirs = ["ffmpeg", "-loglevel", "error", "-y", "-i", path("pano.png"), "-vf", v360(2048, 2048), path("ffmpeg.png")]
    if pin:
        ours, theirs = ["taskset", "-c", "0,1"] + ours, ["taskset", "-c", "0,1"] + theirs
    compare("A: 4096x2048 PNG -> 2048^2 PNG" + (", 2 cores" if pin else ", all cores"), ours, theirs)


def png_8k(pin=False):
    make("pano8k.png", "ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=8192x4096:rate=1 -frames:v 1 %s" % path("pano8k.png"))
    ours = [RENDER, "--quiet", "--env", path("pano8k.png"), "--size", "4096x4096", "--fov", "180", "-o", path("ours8k.png")]
    theirs = ["ffmpeg", "-loglevel", "error", "-y", "-i", path("pano8k.png"), "-vf", v360(4096, 4096), path("ffmpeg8k.png")]
    if pin:
        ours, theirs = ["taskset", "-c", "0,1"] + ours, ["taskset", "-c", "0,1"] + theirs
    compare("8192x4096 PNG -> 4096^2 PNG" + (", 2 cores" if pin else ""), ours, theirs)


def exr_16k():
    make("pano16k.png", "ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=16384x8192:rate=1 -frames:v 1 %s" % path("pano16k.png"))
    make("pano16k.exr", "oiiotool %s --colorconvert sRGB linear -d half --compression zip -o %s" % (path("pano16k.png"), path("pano16k.exr")))
    compare("16384x8192 EXR (half, zip) -> 8192^2 EXR",
            [RENDER, "--quiet", "--env", path("pano16k.exr"), "--size", "8192x8192", "--fov", "180", "-o", path("ours16k.exr")],
            ["ffmpeg", "-loglevel", "error", "-y", "-i", path("pano16k.exr"), "-vf", v360(8192, 8192), path("ffmpeg16k.exr")],
            "ours: float RGBA, zip; ffmpeg: float RGB, no compression (its default)")


def help_case():
    compare("`korvalx-render --help` / `ffmpeg -version`", [RENDER, "--help"], ["ffmpeg", "-version"])


def sequence_24():
    make("seq.0024.png", "ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=4096x2048:rate=24 -frames:v 24 "
         "-start_number 1 %s" % path("seq.%04d.png"))
    compare("24 frames 4096x2048 PNG -> 2048^2 PNG dome masters",
            [RENDER, "--quiet", "--env", path("seq.%04d.png"), "--frames", "1-24", "--size", "2048x2048",
             "--rotate", "0,90,0", "--flip-y", "-o", path("dome.%04d.png")],
            ["ffmpeg", "-loglevel", "error", "-y", "-i", path("seq.%04d.png"), "-vf", v360(2048, 2048, ":pitch=90:v_flip=1"),
             path("ffdome.%04d.png")])


def cube_dome():
    make("pano.png", "ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=4096x2048:rate=1 -frames:v 1 %s" % path("pano.png"))
    make("cube_c3x2.png", "ffmpeg -loglevel error -y -i %s -vf v360=input=e:output=c3x2:w=3072:h=2048 %s"
         % (path("pano.png"), path("cube_c3x2.png")))
    compare("6 x 1024^2 cube map (c3x2 PNG) -> 2048^2 dome master PNG",
            [RENDER, "--quiet", "--env", path("cube_c3x2.png"), "--env-projection", "c3x2", "--size", "2048x2048",
             "--rotate", "0,90,0", "--flip-y", "-o", path("cube_dome.png")],
            ["ffmpeg", "-loglevel", "error", "-y", "-i", path("cube_c3x2.png"), "-vf",
             "v360=input=c3x2:output=fisheye:h_fov=180:v_fov=180:pitch=90:w=2048:h=2048", path("ffcube_dome.png")])


def cube_sequence():
    make("cseq.0024.png", "ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=4096x2048:rate=24 -frames:v 24 "
         "-vf v360=input=e:output=c3x2:w=3072:h=2048 -start_number 1 %s" % path("cseq.%04d.png"))
    compare("24 frames 6 x 1024^2 cube maps (c3x2 PNG) -> 2048^2 PNG dome masters",
            [RENDER, "--quiet", "--env", path("cseq.%04d.png"), "--env-projection", "c3x2", "--frames", "1-24",
             "--size", "2048x2048", "--rotate", "0,90,0", "--flip-y", "-o", path("cdome.%04d.png")],
            ["ffmpeg", "-loglevel", "error", "-y", "-i", path("cseq.%04d.png"), "-vf",
             "v360=input=c3x2:output=fisheye:h_fov=180:v_fov=180:pitch=90:w=2048:h=2048", path("ffcdome.%04d.png")])


def dome_tilt():
    make("pano8k.png", "ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=8192x4096:rate=1 -frames:v 1 %s" % path("pano8k.png"))
    make("dome4k.png", "%s --quiet --env %s --size 4096x4096 --rotate 0,90,0 --flip-y -o %s"
         % (RENDER, path("pano8k.png"), path("dome4k.png")))
    compare("4096^2 dome master re-tilted by 30 degrees, PNG",
            [RENDER, "--quiet", "--env", path("dome4k.png"), "--env-projection", "fisheye", "--size", "4096x4096",
             "--rotate", "0,60,0", "--flip-y", "-o", path("tilted.png")],
            ["ffmpeg", "-loglevel", "error", "-y", "-i", path("dome4k.png"), "-vf",
             "v360=input=fisheye:output=fisheye:ih_fov=180:iv_fov=180:h_fov=180:v_fov=180:pitch=-30", path("fftilted.png")])


PANORAMAS = {
    "test": "testsrc2=size=4096x2048:rate=24",
    "photo": "testsrc2=size=4096x2048:rate=24,noise=alls=12:allf=t+u",
}


def frames_of(kind, count):
    pattern = path(kind + ".%04d.png")
    make(kind + ".%04d.png" % count, "ffmpeg -loglevel error -y -f lavfi -i %s -frames:v %d -start_number 1 %s"
         % (PANORAMAS[kind], count, pattern))
    return pattern


def with_mode(mode, ours, theirs):
    """Our and ffmpeg's command lines for one way of running: every core,
    two pinned cores, or one thread of work."""
    if mode == "2cores":
        return ["taskset", "-c", "0,1"] + ours, ["taskset", "-c", "0,1"] + theirs
    if mode == "1thread":
        ours = ours + ["--threads", "1"]
        # ffmpeg: decoder and encoder threads, and the filter graph's.
        at = theirs.index("-i")
        theirs = theirs[:at] + ["-threads", "1"] + theirs[at:at + 2] + ["-filter_threads", "1"] + \
            theirs[at + 2:-1] + ["-threads", "1", theirs[-1]]
    return ours, theirs


MODE_TITLES = {"all": "all cores", "2cores": "2 cores", "1thread": "one thread"}


def still(kind, mode):
    pano = frames_of(kind, 1)
    ours = [RENDER, "--quiet", "--env", pano % 1, "--size", "2048x2048", "--fov", "180", "-o", path("ours.png")]
    theirs = ["ffmpeg", "-loglevel", "error", "-y", "-i", pano % 1, "-vf", v360(2048, 2048), path("ffmpeg.png")]
    ours, theirs = with_mode(mode, ours, theirs)
    compare("still %s 4096x2048 PNG -> 2048^2 PNG, %s" % (kind, MODE_TITLES[mode]), ours, theirs)


def sequence(kind, mode, count=24, side=2048):
    pano = frames_of(kind, 24)
    ours = [RENDER, "--quiet", "--env", pano, "--frames", "1-%d" % count, "--size", "%dx%d" % (side, side),
            "--rotate", "0,90,0", "--flip-y", "-o", path("dome.%04d.png")]
    theirs = ["ffmpeg", "-loglevel", "error", "-y", "-start_number", "1", "-i", pano, "-frames:v", str(count),
              "-vf", v360(side, side, ":pitch=90:v_flip=1"), path("ffdome.%04d.png")]
    ours, theirs = with_mode(mode, ours, theirs)
    compare("%d frames %s 4096x2048 PNG -> %d^2 PNG dome masters, %s" % (count, kind, side, MODE_TITLES[mode]),
            ours, theirs)


def chunk_8(next_chunk=False):
    """One farm task: 8 frames into a folder where none of them exist yet,
    keeping the shot's plan. The first chunk plans and keeps it; the next
    (frames 9-16) finds it kept by the first and plans nothing."""
    pano = frames_of("test", 24)
    folder = path("chunk")
    out = os.path.join(folder, "dome.%04d.png")
    view = ["--size", "2048x2048", "--rotate", "0,90,0", "--flip-y", "--keep-plan"]
    plan = os.path.join(folder, ".dome.%04d.png.kx-plan")

    def empty_folder():
        os.makedirs(folder, exist_ok=True)
        for name in os.listdir(folder):
            if not (next_chunk and name == os.path.basename(plan)):
                os.remove(os.path.join(folder, name))
    first = 9 if next_chunk else 1
    frames = "%d-%d" % (first, first + 7)
    if next_chunk:
        empty_folder()
        if os.path.exists(plan):
            os.remove(plan)
        run([RENDER, "--quiet", "--env", pano, "--frames", "1-8", "--skip-existing", "-o", out] + view)
    compare("8-frame chunk (a farm task%s) test 4096x2048 PNG -> 2048^2 PNG, all cores"
            % (", the shot's plan kept by an earlier one" if next_chunk else ", planning"),
            [RENDER, "--quiet", "--env", pano, "--frames", frames, "--skip-existing", "-o", out] + view,
            ["ffmpeg", "-loglevel", "error", "-y", "-start_number", str(first), "-i", pano, "-frames:v", "8",
             "-vf", v360(2048, 2048, ":pitch=90:v_flip=1"), os.path.join(folder, "ff.%04d.png")],
            before=empty_folder)


def video_source():
    """90 frames of a 3840x1920 30 fps H.264 show with sound (testsrc2 and a
    sine tone), made the first time it is needed."""
    make("show.mp4", "ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=3840x1920:rate=30 -f lavfi "
         "-i sine=frequency=440:sample_rate=48000 -t 3 -c:v libx264 -preset veryfast -crf 18 -pix_fmt yuv420p "
         "-c:a aac %s" % path("show.mp4"))
    return path("show.mp4")


def video(mode, raw=False):
    """The show into a 2048^2 H.264 dome master with its sound copied, or
    (raw) its rendered frames as raw RGB on a pipe to /dev/null: decoding, conversion
    and render alone, against ffmpeg's v360 to raw rgb24."""
    show = video_source()
    view = ["--size", "2048x2048", "--rotate", "0,90,0", "--flip-y"]
    filt = "v360=input=e:output=fisheye:h_fov=180:v_fov=180:pitch=90:w=2048:h=2048"
    if raw:
        ours = [RENDER, "--quiet", "--env", show] + view + ["-o", "-", "--out-raw", "rgb24"]
        theirs = ["ffmpeg", "-loglevel", "error", "-y", "-i", show, "-vf", filt, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"]
    else:
        ours = [RENDER, "--quiet", "--env", show] + view + ["-o", path("vdome.mp4")]
        theirs = ["ffmpeg", "-loglevel", "error", "-y", "-i", show, "-vf", filt, "-c:v", "libx264", "-crf", "16",
                  "-pix_fmt", "yuv420p", "-c:a", "copy", path("ffvdome.mp4")]
    ours, theirs = with_mode(mode, ours, theirs)
    compare("90 frames 3840x1920 H.264 with sound -> 2048^2 %s, %s"
            % ("raw RGB to /dev/null" if raw else "H.264 crf 16, sound copied", MODE_TITLES[mode]), ours, theirs)


GRID = {}
for _kind in PANORAMAS:
    for _mode in MODE_TITLES:
        GRID["still_%s_%s" % (_kind, _mode)] = (lambda k, m: lambda: still(k, m))(_kind, _mode)
        GRID["sequence_%s_%s" % (_kind, _mode)] = (lambda k, m: lambda: sequence(k, m))(_kind, _mode)
GRID["sequence_4k"] = lambda: sequence("test", "all", count=8, side=4096)
for _mode in ("all", "2cores"):
    GRID["video_%s" % _mode] = (lambda m: lambda: video(m))(_mode)
    GRID["video_raw_%s" % _mode] = (lambda m: lambda: video(m, raw=True))(_mode)
GRID["chunk_8"] = chunk_8
GRID["chunk_8_next"] = lambda: chunk_8(next_chunk=True)


def detailed_dome(size):
    """A dome master of the detailed test panorama, `size` pixels square: our
    command's arguments for it, and its 256-sample box-filtered reference
    (both made the first time they are needed)."""
    make_tool = os.path.join(os.path.dirname(BIN), "bench", "make_panorama")
    make("detailed.png", "%s detailed 4096 2048 %s" % (make_tool, path("detailed.png")))
    common = ["--quiet", "--env", path("detailed.png"), "--size", "%dx%d" % (size, size), "--rotate", "0,90,0", "--flip-y"]
    reference = path("reference%d.png" % size)
    if not os.path.exists(reference):
        run([RENDER] + common + ["--spp", "256", "--mip", "off", "-o", reference])
    return common, reference


def quality():
    """PSNR of the default and of --spp 16 against a 256-sample box-filtered
    render of the same dome master, with the time of each."""
    quality_tool = os.path.join(os.path.dirname(BIN), "bench", "picture_quality")
    print("| dome master | settings | PSNR inside the disc | worst 8-pixel ring | time |")
    print("|---|---|---|---|---|")
    for size in (1024, 2048):
        common, reference = detailed_dome(size)
        for label, extra in (("defaults (--spp 1 --mip auto)", []), ("--spp 16", ["--spp", "16"]),
                             ("--spp 16 --mip off", ["--spp", "16", "--mip", "off"])):
            out = path("q%d.png" % size)
            times = [run([RENDER] + common + extra + ["-o", out])[0] for _ in range(RUNS)]
            line = subprocess.run([quality_tool, reference, out], capture_output=True, text=True, check=True).stdout
            words = line.split()
            print("| %d^2 | %s | %s dB | %s dB (%s px) | %.3f s |" % (size, label, words[1], words[8], words[11],
                                                                    statistics.median(times)))


def rim():
    """The disc's rim against the 256-sample reference of quality(), with
    and without the crossed pixels rendered again, and what that costs:
    the two commands interleaved, medians of wall and CPU time, and the
    samples --stats counts."""
    quality_tool = os.path.join(os.path.dirname(BIN), "bench", "picture_quality")
    print("| dome master | settings | rim pixels | alpha RMS error (8-bit levels) | colour over black | wall | CPU |")
    print("|---|---|---|---|---|---|---|")
    for size in (1024, 2048):
        common, reference = detailed_dome(size)
        settings = (("`--rim-samples 1` (no rim pass)", ["--rim-samples", "1"]), ("defaults (`--rim-samples 16`)", []),
                    ("`--rim-samples 64`", ["--rim-samples", "64"]), ("`--spp 16`", ["--spp", "16"]))
        times = {label: [] for label, _ in settings}
        for label, extra in settings:
            run([RENDER] + common + extra + ["-o", path("rim%d.png" % size)])  # warm-up
        for _ in range(RUNS):
            for label, extra in settings:
                times[label].append(run([RENDER] + common + extra + ["-o", path("rim%d.png" % size)]))
        for label, extra in settings:
            out = path("rim%d.png" % size)
            run([RENDER] + common + extra + ["-o", out])
            words = subprocess.run([quality_tool, reference, out], capture_output=True, text=True, check=True).stdout.split()
            # "... rim N px: alpha rms X levels, colour over black Y dB"
            at = words.index("rim")
            print("| %d^2 | %s | %s | %s | %s dB | %.3f s | %.3f s |" % (
                size, label, words[at + 1], words[at + 5], words[at + 10],
                statistics.median(t[0] for t in times[label]), statistics.median(t[1] for t in times[label])))


def main():
    os.makedirs(WORK, exist_ok=True)
    table = [c for c in CASES if c not in ("quality", "rim")]
    if table:
        header()
    cases = {"case_a": lambda: case_a(False), "case_a_2cores": lambda: case_a(True), "png_8k": png_8k,
             "png_8k_2cores": lambda: png_8k(True),
             "exr_16k": exr_16k, "help": help_case, "sequence_24": sequence_24, "cube_dome": cube_dome,
             "cube_sequence": cube_sequence, "dome_tilt": dome_tilt}
    cases.update(GRID)
    for case in table:
        cases[case]()
    if "quality" in CASES:
        print()
        quality()
    if "rim" in CASES:
        print()
        rim()


if __name__ == "__main__":
    main()
