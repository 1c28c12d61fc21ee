// SPDX-License-Identifier: Apache-2.0
// The preview page's readers of video containers, run in Node: the page's
// own <script id="container-readers">, taken from the page's file and run in
// a context of its own, so that what is tested and fuzzed is the code the
// page runs. Also builders of small Matroska and MP4 files for the tests.
import { readFileSync } from "node:fs";
import vm from "node:vm";

// Stops a reader that never finishes; no reader of a few megabytes comes
// near it.
const HANG_MS = 10000;

// Feeds a reader the bytes it asks for, in the readers' own context, so
// that the timeout stops a reader that loops.
const DRIVER = `
function runReader(bytes) {
  const requests = [];
  const reads = KorvalxContainers.frameRate(bytes.length);
  let step = reads.next();
  while (!step.done) {
    const [start, end] = step.value;
    requests.push([start, end]);
    step = reads.next(bytes.subarray(start, end));
  }
  return { rate: step.value, requests };
}`;

export function loadReaders(pagePath) {
  const html = readFileSync(pagePath, "utf8");
  const match = /<script id="container-readers">([\s\S]*?)<\/script>/.exec(html);
  if (!match) throw new Error(`${pagePath}: no <script id="container-readers"> in the page`);
  const context = vm.createContext({});
  const lineOffset = html.slice(0, match.index).split("\n").length - 1;
  new vm.Script(`${match[1]}\n${DRIVER}`, { filename: pagePath, lineOffset }).runInContext(context);
  const call = new vm.Script("runReader(input)");
  // { rate, requests } or { error } (what it threw, "hang" when it did not end).
  return (bytes) => {
    context.input = bytes;
    try {
      return call.runInContext(context, { timeout: HANG_MS });
    } catch (error) {
      if (error && error.code === "ERR_SCRIPT_EXECUTION_TIMEOUT") return { error: `hang: no answer in ${HANG_MS} ms` };
      return { error: `threw ${error && error.stack ? error.stack.split("\n").slice(0, 3).join(" / ") : error}` };
    }
  };
}

// What every run of a reader must keep to, whatever the bytes: an answer,
// no throw, a frame rate that is a positive number or none, reads within
// the file, and no more of them than the file has 8-byte box headers.
export function problemsOf(bytes, result) {
  if (result.error) return [result.error];
  const problems = [];
  const { rate, requests } = result;
  if (!(rate === null || (typeof rate === "number" && Number.isFinite(rate) && rate > 0))) {
    problems.push(`frame rate ${rate}: neither a positive number nor null`);
  }
  let read = 0;
  for (const [start, end] of requests) {
    if (!Number.isInteger(start) || !Number.isInteger(end) || start < 0 || end < start || end > bytes.length) {
      problems.push(`asked for bytes [${start}, ${end}) of a ${bytes.length}-byte file`);
      break;
    }
    read += end - start;
  }
  if (requests.length > 2 + Math.floor(bytes.length / 8)) {
    problems.push(`${requests.length} reads of a ${bytes.length}-byte file`);
  }
  if (read > 2 * bytes.length + 16 * requests.length) problems.push(`read ${read} bytes of a ${bytes.length}-byte file`);
  return problems;
}

// ------------------------------------------------------------------ Matroska
// An EBML element: its ID's bytes, a size (a minimal one unless `sizeBytes`
// says how it is written) and its body.
export function ebml(id, body, sizeBytes = null) {
  const idBytes = [];
  for (let v = id; v > 0; v = Math.floor(v / 256)) idBytes.unshift(v % 256);
  return Buffer.concat([Buffer.from(idBytes), ebmlSize(body.length, sizeBytes), body]);
}

export function ebmlSize(value, length = null) {
  let n = length || 1;
  while (!length && value >= 2 ** (7 * n) - 1) ++n;
  const out = Buffer.alloc(n);
  let v = value;
  for (let i = n - 1; i >= 0; --i) { out[i] = v % 256; v = Math.floor(v / 256); }
  out[0] |= 0x80 >> (n - 1);
  return out;
}

export const uintBytes = (value, n) => {
  const out = Buffer.alloc(n);
  let v = value;
  for (let i = n - 1; i >= 0; --i) { out[i] = v % 256; v = Math.floor(v / 256); }
  return out;
};

// A WebM whose tracks are given: each { type, frameNs } (TrackType first,
// then DefaultDuration, as muxers write them), then a cluster.
export function matroska(tracks, { segmentUnknown = false } = {}) {
  const header = ebml(0x1a45dfa3, Buffer.concat([ebml(0x4282, Buffer.from("webm"))]));
  const entries = tracks.map((t) => ebml(0xae, Buffer.concat([
    ebml(0xd7, uintBytes(1, 1)),
    ebml(0x83, uintBytes(t.type, 1)),
    ...(t.frameNs ? [ebml(0x23e383, uintBytes(t.frameNs, 4))] : []),
  ])));
  const body = Buffer.concat([ebml(0x1654ae6b, Buffer.concat(entries)), ebml(0x1f43b675, Buffer.from([0xe7, 0x81, 0]))]);
  const segment = segmentUnknown ? Buffer.concat([Buffer.from([0x18, 0x53, 0x80, 0x67, 0x01, 0xff, 0xff, 0xff, 0xff,
                                                               0xff, 0xff, 0xff]), body])
                                 : ebml(0x18538067, body);
  return Buffer.concat([header, segment]);
}

// ------------------------------------------------------------------ MP4
export function box(type, ...parts) {
  const body = Buffer.concat(parts);
  const out = Buffer.alloc(8);
  out.writeUInt32BE(8 + body.length, 0);
  out.write(type, 4, "latin1");
  return Buffer.concat([out, body]);
}

// The same box with a 64-bit size (size field 1).
export function largeBox(type, ...parts) {
  const body = Buffer.concat(parts);
  const out = Buffer.alloc(16);
  out.writeUInt32BE(1, 0);
  out.write(type, 4, "latin1");
  out.writeBigUInt64BE(BigInt(16 + body.length), 8);
  return Buffer.concat([out, body]);
}

const words = (...values) => {
  const out = Buffer.alloc(4 * values.length);
  values.forEach((v, i) => out.writeUInt32BE(v >>> 0, 4 * i));
  return out;
};

// An MP4 movie box of the given tracks: each { handler, timescale, delta,
// version (of mdhd), entries (of stts) }.
export function moov(tracks, { large = false } = {}) {
  const traks = tracks.map((t) => {
    const mdhd = t.version === 1 ? box("mdhd", words(0x01000000, 0, 0, 0, 0, t.timescale, 0, 0))
                                 : box("mdhd", words(0, 0, 0, t.timescale, 0, 0));
    const hdlr = box("hdlr", words(0, 0), Buffer.from(t.handler, "latin1"), words(0, 0, 0), Buffer.from([0]));
    const entries = t.entries ?? 1;
    const stts = box("stts", words(0, entries, ...(entries ? [3, t.delta] : [])));
    const minf = box("minf", box("stbl", box("stsd", words(0, 0)), stts));
    return box("trak", box("tkhd", words(0, 0, 0, 1)), box("mdia", mdhd, hdlr, minf));
  });
  return (large ? largeBox : box)("moov", box("mvhd", words(0, 0, 0, 1000, 0)), ...traks);
}

export const ftyp = () => box("ftyp", Buffer.from("isom"), words(0x200), Buffer.from("isomiso2avc1mp41"));
export const mdat = (n = 64) => box("mdat", Buffer.alloc(n, 0x5a));
