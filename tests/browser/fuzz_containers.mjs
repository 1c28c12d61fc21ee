// SPDX-License-Identifier: Apache-2.0
// A mutation fuzzer of the preview page's readers of video containers, in
// Node, with the page's own code (containers.mjs loads it from the page):
// seeds from fuzz/corpus/preview_*, each mutated a few times over (bits
// flipped, bytes and 32-bit words set to telling values, EBML sizes
// widened to 8 bytes, runs cut, copied or spliced from another seed), and
// every run held to problemsOf: an answer, no throw, reads within the file
// and bounded by its size. Deterministic for a seed.
//
// usage: node fuzz_containers.mjs --page HTML --corpus DIR,DIR... [--runs N | --seconds S]
//                                 [--seed K] [--findings DIR]
import { createHash } from "node:crypto";
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { loadReaders, problemsOf } from "./containers.mjs";

const args = { runs: "10000", seed: "1" };
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, "")] = process.argv[i + 1];
if (!args.page || !args.corpus) {
  console.error("fuzz_containers: --page HTML and --corpus DIR,DIR... are required");
  process.exit(2);
}
const runs = args.seconds ? Infinity : Number(args.runs);
const deadline = args.seconds ? Date.now() + 1000 * Number(args.seconds) : Infinity;
if (!(runs > 0) || !(deadline > Date.now()) || !Number.isInteger(Number(args.seed))) {
  console.error("fuzz_containers: --runs, --seconds and --seed take positive whole numbers");
  process.exit(2);
}

// xorshift64*, from the seed: the same seed gives the same inputs.
let state = BigInt.asUintN(64, BigInt(args.seed) * 0x9e3779b97f4a7c15n + 1n);
function next32() {
  state ^= state >> 12n; state ^= BigInt.asUintN(64, state << 25n); state ^= state >> 27n;
  return Number(BigInt.asUintN(64, state * 0x2545f4914f6cdd1dn) >> 32n);
}
const below = (n) => (n <= 0 ? 0 : next32() % n);
const pick = (list) => list[below(list.length)];

const seeds = [];
for (const folder of args.corpus.split(",")) {
  for (const file of readdirSync(folder).sort()) seeds.push({ name: join(folder, file), bytes: readFileSync(join(folder, file)) });
}
if (!seeds.length) {
  console.error(`fuzz_containers: no seeds in ${args.corpus}`);
  process.exit(2);
}

const BYTES = [0x00, 0x01, 0x7f, 0x80, 0xff, 0x08, 0x10, 0x40];
const WORDS = [0, 1, 7, 8, 9, 15, 16, 0x7fffffff, 0x80000000, 0xffffffff, 0xfffffff8];
// Where the seeds' structure is: box types and EBML IDs the readers follow.
const MARKS = ["moov", "trak", "mdia", "minf", "stbl", "stts", "mdhd", "hdlr", "ftyp", "mdat"]
  .map((t) => Buffer.from(t, "latin1"))
  .concat([[0x18, 0x53, 0x80, 0x67], [0x16, 0x54, 0xae, 0x6b], [0xae], [0x83], [0x23, 0xe3, 0x83], [0x1f, 0x43, 0xb6, 0x75]]
    .map((b) => Buffer.from(b)));

// A position near something the readers look at, or anywhere.
function position(bytes) {
  if (bytes.length === 0) return 0;
  if (below(3) === 0) return below(bytes.length);
  const mark = pick(MARKS);
  const found = [];
  for (let at = bytes.indexOf(mark); at >= 0 && found.length < 64; at = bytes.indexOf(mark, at + 1)) found.push(at);
  if (!found.length) return below(bytes.length);
  // The mark, its size before it (MP4) or after it (EBML), or its body.
  return Math.max(0, Math.min(bytes.length - 1, pick(found) + below(mark.length + 12) - 4));
}

const MUTATIONS = [
  (b) => { const at = position(b); if (b.length) b[at] ^= 1 << below(8); return b; },
  (b) => { const at = position(b); if (b.length) b[at] = pick(BYTES); return b; },
  (b) => { const at = position(b); if (at + 4 <= b.length) b.writeUInt32BE(pick(WORDS) >>> 0, at); return b; },
  (b) => { const at = position(b); if (at + 4 <= b.length) b.writeUInt32BE((b.readUInt32BE(at) + below(33) - 16) >>> 0, at); return b; },
  // An EBML size made 8 bytes wide with a large value, as the file that
  // froze the page had.
  (b) => {
    const at = position(b);
    const wide = Buffer.from([0x01, ...Array.from({ length: 7 }, () => (below(2) ? 0xff : below(256)))]);
    return Buffer.concat([b.subarray(0, at), wide, b.subarray(at + 1)]);
  },
  (b) => b.subarray(0, below(b.length + 1)),
  (b) => { const at = position(b), n = below(64); return Buffer.concat([b.subarray(0, at), b.subarray(at + n)]); },
  (b) => { const at = position(b), n = 1 + below(32); return Buffer.concat([b.subarray(0, at), b.subarray(at, at + n), b.subarray(at)]); },
  (b) => {
    const other = pick(seeds).bytes, from = below(other.length), n = below(256);
    const at = position(b);
    return Buffer.concat([b.subarray(0, at), other.subarray(from, from + n), b.subarray(at + below(n + 1))]);
  },
];

function mutate(bytes) {
  let out = Buffer.from(bytes);
  for (let n = 1 + below(4); n > 0; --n) out = Buffer.from(pick(MUTATIONS)(out));
  return out;
}

const run = loadReaders(args.page);
const started = Date.now();
const tally = { rate: 0, none: 0 };
let done = 0;
for (; done < runs && (done % 64 !== 0 || Date.now() < deadline); ++done) {
  const seed = seeds[done % seeds.length];
  const input = done < seeds.length ? seed.bytes : mutate(seed.bytes);
  const result = run(input);
  const problems = problemsOf(input, result);
  if (problems.length) {
    const folder = resolve(args.findings || "fuzz-findings");
    mkdirSync(folder, { recursive: true });
    const path = join(folder, `preview-${createHash("sha1").update(input).digest("hex")}`);
    writeFileSync(path, input);
    console.error(`fuzz_containers: FOUND A FAULT at run ${done} (seed ${args.seed}, from ${seed.name}): ` +
                  `${problems.join("; ")}; input in ${path}`);
    process.exit(1);
  }
  ++tally[result.rate === null ? "none" : "rate"];
}
console.log(`fuzz_containers: ${done} runs of ${seeds.length} seeds (seed ${args.seed}) in ` +
            `${((Date.now() - started) / 1000).toFixed(1)} s, nothing found; ${tally.rate} gave a frame rate, ` +
            `${tally.none} none`);
