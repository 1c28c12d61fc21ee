// SPDX-License-Identifier: Apache-2.0
// Writes the seeds of the preview page's container readers (fuzzed by
// tests/browser/fuzz_containers.mjs): small videos as ffmpeg muxes them
// (WebM, Matroska, MP4 with its movie box first and last, fragmented MP4,
// QuickTime; with and without sound) and the damaged files of
// tests/browser/containers_test.mjs's kind. Named by their SHA-1, as
// libFuzzer names its corpora. Usage: node make_preview_corpus.mjs [FOLDER]
// (default: corpus/ beside this script; preview_matroska and preview_mp4).
import { spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { ftyp, largeBox, matroska, moov } from "../tests/browser/containers.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const out = process.argv[2] || join(here, "corpus");
const work = mkdtempSync(join(tmpdir(), "korvalx-preview-corpus-"));

function save(kind, bytes) {
  const folder = join(out, `preview_${kind}`);
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, createHash("sha1").update(bytes).digest("hex")), bytes);
}

// Three frames of 16 x 16, at the given rate, with a tenth of a second of
// sound where asked.
function ffmpeg(name, rate, codecArgs, sound = false) {
  const path = join(work, name);
  const inputs = ["-f", "lavfi", "-i", `testsrc2=size=16x16:rate=${rate}`];
  if (sound) inputs.push("-f", "lavfi", "-i", "sine=duration=0.1:sample_rate=8000");
  const result = spawnSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", ...inputs, "-frames:v", "3",
                                      ...(sound ? ["-shortest"] : []), ...codecArgs, path]);
  if (result.status !== 0) throw new Error(`ffmpeg ${name}: ${result.stderr}`);
  return readFileSync(path);
}

const vp9 = ["-c:v", "libvpx-vp9", "-b:v", "50k"];
const h264 = ["-c:v", "libx264", "-pix_fmt", "yuv420p"];
save("matroska", ffmpeg("a.webm", 10, vp9));
save("matroska", ffmpeg("b.webm", "24000/1001", [...vp9, "-c:a", "libopus"], true));
save("matroska", ffmpeg("c.mkv", 25, ["-c:v", "ffv1"]));
save("matroska", ffmpeg("d.mkv", 30, [...h264, "-c:a", "aac"], true));
// Written to a pipe: sizes unknown, no cues.
save("matroska", ffmpeg("e.webm", 60, [...vp9, "-f", "webm", "-live", "1"]));
save("matroska", matroska([{ type: 2, frameNs: 20000000 }, { type: 1, frameNs: 41708333 }], { segmentUnknown: true }));
save("mp4", ffmpeg("a.mp4", 10, h264));
save("mp4", ffmpeg("b.mp4", "30000/1001", [...h264, "-c:a", "aac", "-movflags", "+faststart"], true));
save("mp4", ffmpeg("c.mp4", 25, [...h264, "-movflags", "frag_keyframe+empty_moov"]));
save("mp4", ffmpeg("d.mov", 24, ["-c:v", "mpeg4"]));
save("mp4", Buffer.concat([ftyp(), largeBox("mdat", Buffer.alloc(32)),
                          moov([{ handler: "soun", timescale: 8000, delta: 1024 },
                                { handler: "vide", timescale: 90000, delta: 3000, version: 1 }], { large: true })]));
rmSync(work, { recursive: true, force: true });
console.log(`make_preview_corpus: seeds written to ${out}/preview_matroska and preview_mp4`);
