// SPDX-License-Identifier: Apache-2.0
// The preview page's readers of video containers on named files, each built
// here, in Node with the page's own code: the frame rate each container
// says, and for damaged and hostile files an answer of none, in bounded
// reads. Then every seed of the readers' fuzz corpora.
//
// usage: node containers_test.mjs --page HTML [--corpus DIR,DIR...]
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { box, ebml, ebmlSize, ftyp, largeBox, loadReaders, matroska, mdat, moov, problemsOf, uintBytes } from "./containers.mjs";

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, "")] = process.argv[i + 1];
if (!args.page) {
  console.error("containers_test: --page HTML is required");
  process.exit(2);
}

const webm10 = matroska([{ type: 1, frameNs: 100000000 }]);
// The DefaultDuration element of `file` (the first) given another size
// field and body.
function withDuration(file, sizeField, body) {
  const at = file.indexOf(Buffer.from([0x23, 0xe3, 0x83]));
  const oldSize = 1, oldBody = 4;
  return Buffer.concat([file.subarray(0, at + 3), sizeField, body, file.subarray(at + 3 + oldSize + oldBody)]);
}
const video25 = { handler: "vide", timescale: 12800, delta: 512 };
const ntsc = { handler: "vide", timescale: 30000, delta: 1001 };
const sound = { handler: "soun", timescale: 44100, delta: 1024 };
const moovFirst = Buffer.concat([ftyp(), moov([video25]), mdat()]);
const freeBoxes = (n) => Buffer.concat(Array.from({ length: n }, () => box("free")));
const hugeBox = Buffer.concat([Buffer.from([0, 0, 0, 1]), Buffer.from("free"), Buffer.alloc(8, 0xff)]);

const CASES = {
  webm_video: { bytes: webm10, rate: 10 },
  webm_audio_then_video: { bytes: matroska([{ type: 2, frameNs: 20000000 }, { type: 1, frameNs: 41708333 }]),
                           rate: 1e9 / 41708333 },
  webm_segment_of_unknown_size: { bytes: matroska([{ type: 1, frameNs: 40000000 }], { segmentUnknown: true }), rate: 25 },
  webm_duration_in_8_bytes: { bytes: withDuration(webm10, ebmlSize(8, 8), uintBytes(100000000, 8)), rate: 10 },
  webm_no_video: { bytes: matroska([{ type: 2, frameNs: 20000000 }]), rate: null },
  webm_video_without_duration: { bytes: matroska([{ type: 1 }]), rate: null },
  // The file that froze the page: a duration of nearly 2^56 bytes.
  webm_duration_size_near_2_56: {
    bytes: withDuration(webm10, Buffer.from([0x01, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe]), uintBytes(100000000, 4)),
    rate: null },
  webm_duration_of_9_bytes: { bytes: withDuration(webm10, ebmlSize(9), uintBytes(100000000, 9)), rate: null },
  webm_duration_past_the_end: { bytes: withDuration(webm10, ebmlSize(6), uintBytes(100000000, 4)).subarray(0, -20),
                                rate: null },
  webm_cut_in_its_tracks: { bytes: webm10.subarray(0, webm10.indexOf(Buffer.from([0x23, 0xe3, 0x83])) + 2), rate: null },
  webm_element_without_size_marker: { bytes: Buffer.concat([webm10.subarray(0, 30), Buffer.from([0xae, 0x00, 0x00])]),
                                      rate: null },
  mp4_moov_first: { bytes: moovFirst, rate: 25 },
  mp4_moov_last: { bytes: Buffer.concat([ftyp(), mdat(4096), moov([video25])]), rate: 25 },
  mp4_sound_then_video: { bytes: Buffer.concat([ftyp(), moov([sound, ntsc]), mdat()]), rate: 30000 / 1001 },
  mp4_mdhd_version_1: { bytes: Buffer.concat([ftyp(), moov([{ ...ntsc, version: 1 }])]), rate: 30000 / 1001 },
  mp4_moov_of_64_bit_size: { bytes: Buffer.concat([ftyp(), mdat(), moov([video25], { large: true })]), rate: 25 },
  mp4_mdat_of_64_bit_size: { bytes: Buffer.concat([ftyp(), largeBox("mdat", Buffer.alloc(100)), moov([video25])]), rate: 25 },
  mp4_stts_empty: { bytes: Buffer.concat([ftyp(), moov([{ ...video25, entries: 0 }])]), rate: null },
  mp4_no_video: { bytes: Buffer.concat([ftyp(), moov([sound])]), rate: null },
  mp4_moov_cut_short: { bytes: moovFirst.subarray(0, ftyp().length + 120), rate: null },
  mp4_box_to_the_end_before_moov: {
    bytes: Buffer.concat([ftyp(), Buffer.from([0, 0, 0, 0]), Buffer.from("mdat"), moov([video25])]), rate: null },
  mp4_box_of_2_64_bytes: { bytes: Buffer.concat([ftyp(), hugeBox, moov([video25])]), rate: null },
  mp4_box_smaller_than_its_header: {
    bytes: Buffer.concat([ftyp(), Buffer.from([0, 0, 0, 4]), Buffer.from("free"), moov([video25])]), rate: null },
  mp4_box_of_64_bit_size_under_16: {
    bytes: Buffer.concat([ftyp(), Buffer.from([0, 0, 0, 1]), Buffer.from("free"), Buffer.from([0, 0, 0, 0, 0, 0, 0, 8]),
                          moov([video25])]), rate: null },
  // A movie box is looked for among the first 4096 top-level boxes.
  mp4_moov_after_4000_boxes: { bytes: Buffer.concat([ftyp(), freeBoxes(4000), moov([video25])]), rate: 25 },
  mp4_moov_after_100000_boxes: { bytes: Buffer.concat([ftyp(), freeBoxes(100000), moov([video25])]), rate: null },
  mp4_trak_larger_than_moov: {
    bytes: (() => {
      const file = Buffer.concat([ftyp(), moov([video25])]);
      const trak = file.indexOf(Buffer.from("trak")) - 4;
      file.writeUInt32BE(0x7ffffff0, trak);
      return file;
    })(), rate: null },
  mp4_hdlr_cut_short: {
    bytes: Buffer.concat([ftyp(), box("moov", box("trak", box("mdia", box("mdhd", Buffer.alloc(24)), box("hdlr", Buffer.alloc(4)),
                                                                     box("minf"))))]), rate: null },
  empty: { bytes: Buffer.alloc(0), rate: null },
  seven_bytes: { bytes: Buffer.from("ftypmp4"), rate: null },
  text: { bytes: Buffer.from("not a video, but long enough to be read as one\n"), rate: null },
  ebml_id_only: { bytes: Buffer.from([0x1a, 0x45, 0xdf, 0xa3, 0x1a, 0x45, 0xdf, 0xa3]), rate: null },
};

const run = loadReaders(args.page);
const failures = [];
for (const [name, { bytes, rate }] of Object.entries(CASES)) {
  const result = run(bytes);
  const problems = problemsOf(bytes, result);
  const got = result.rate;
  const right = rate === null ? got === null : typeof got === "number" && Math.abs(got - rate) <= 1e-9 * rate;
  if (!right) problems.push(`frame rate ${got}, not ${rate}`);
  if (problems.length) failures.push(`${name} (${bytes.length} bytes, starting ${bytes.subarray(0, 24).toString("hex")}): ${problems.join("; ")}`);
  else console.log(`${name}: ${got === null ? "no frame rate" : `${+got.toFixed(6)} fps`} in ${result.requests.length} reads`);
}
let seeds = 0;
for (const folder of (args.corpus || "").split(",").filter(Boolean)) {
  for (const file of readdirSync(folder)) {
    const bytes = readFileSync(join(folder, file));
    const problems = problemsOf(bytes, run(bytes));
    ++seeds;
    if (problems.length) failures.push(`${join(folder, file)}: ${problems.join("; ")}`);
  }
}
if (failures.length) {
  console.error(`containers_test: ${failures.length} failed:\n  ${failures.join("\n  ")}`);
  process.exit(1);
}
console.log(`containers_test: ${Object.keys(CASES).length} cases and ${seeds} seeds read as they should`);
