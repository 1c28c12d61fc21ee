// SPDX-License-Identifier: Apache-2.0
// The dome preview page in Debian's Chromium, headless, WebGL on its
// software renderer: each case opens the page from disk, loads a dome master
// korvalx-render made of the calibration sky (or a video of three), sets the
// view by the page's address and compares what the canvas shows with a
// render of the same view.
//
// usage: node preview_test.mjs CASE --page HTML --work DIR --render KORVALX_RENDER
//        CASE is "inputs" (makes the shared inputs in DIR) or a case below.
import { spawnSync } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync, existsSync } from "node:fs";
import { join, resolve } from "node:path";
import { pathToFileURL } from "node:url";
import { decodePng, encodePng } from "./png.mjs";
import { domeRotate, linearPicture, overBlack, psnr, renderView, screenPosition } from "./dome_view.mjs";

// Debian's Chromium; playwright-core brings no browser of its own.
const CHROMIUM = process.env.KORVALX_CHROMIUM || "/usr/bin/chromium";
let chromium;
try {
  ({ chromium } = await import("playwright-core"));
} catch (error) {
  console.error(`preview_test: playwright-core is not installed (${error.code || error.message}): ` +
                `run npm ci in tests/browser (./run test does)`);
  process.exit(1);
}
const MIN_PSNR_DB = 30;
// sRGB colours of the calibration sky's axis discs.
const DISC = { front: [26, 230, 26], up: [255, 230, 26], right: [242, 26, 26] };

function parseArguments(argv) {
  const args = { case: argv[0] };
  for (let i = 1; i < argv.length; i += 2) args[argv[i].replace(/^--/, "")] = argv[i + 1];
  for (const name of ["page", "work"]) if (!args[name]) throw new Error(`--${name} is required`);
  args.page = resolve(args.page);
  args.work = resolve(args.work);
  return args;
}

function run(command, argv) {
  const result = spawnSync(command, argv, { encoding: "utf8" });
  if (result.status !== 0) {
    throw new Error(`${command} ${argv.join(" ")} failed (${result.status ?? result.signal}): ` +
                    `${result.error ? result.error.message : result.stderr.trim()}`);
  }
}

const readPicture = (path) => decodePng(readFileSync(path), path);

// What the page should show of a view in the dome: korvalx-render's own
// render of it, its pinhole camera looking at the master as a fisheye
// environment. An environment is seen from its centre only, so a seat off
// the dome's centre is the tests' own render, which browser_reference_agrees
// checks against korvalx-render's where both can render a view.
function referenceView(args, name, masterPath, view, width, height) {
  if (view.seat !== 0) return { picture: ownRender(masterPath, view, width, height), by: "the tests' render" };
  if (!args.render) throw new Error("--render is required for a view from the dome's centre");
  return { picture: korvalxRender(args, name, masterPath, view, width, height), by: "korvalx-render" };
}

const ownRender = (masterPath, view, width, height) =>
  renderView(linearPicture(readPicture(masterPath)), view, width, height);

function korvalxRender(args, name, masterPath, view, width, height, spp = 1) {
  const folder = join(args.work, "references");
  mkdirSync(folder, { recursive: true });
  const out = join(folder, `${name}.png`);
  run(args.render, ["--env", masterPath, "--env-projection", "fisheye", "--env-fov", String(view.fov),
                    "--lens", "none", "--pinhole-fov", String(view.view), "--rotate", domeRotate(view).join(","),
                    "--size", `${width}x${height}`, "--spp", String(spp), "--quiet", "-o", out]);
  return readPicture(out);
}

// ------------------------------------------------------------------ inputs
// Dome masters of the calibration sky as korvalx-render writes them, a
// three-frame video of three of them turned apart, and bad inputs.
const VIDEO_YAWS = [0, 120, 240];
const VIDEO_FPS = 10;

function makeInputs(args) {
  const render = args.render;
  if (!render) throw new Error("--render is required for the inputs");
  mkdirSync(args.work, { recursive: true });
  const dome = ["--rotate", "0,90,0", "--flip-y", "--quiet"];
  run(render, ["--size", "1024x1024", "--spp", "4", ...dome, "-o", join(args.work, "master.png")]);
  run(render, ["--size", "1024x1024", "--spp", "4", ...dome, "-o", join(args.work, "master.jpg")]);
  // Four times finer than the screen: only a filtered lookup keeps its lines.
  run(render, ["--size", "4096x4096", "--spp", "1", ...dome, "-o", join(args.work, "master-4k.png")]);
  // The flat master on a 512 x 512 page is compared with korvalx-render's
  // own dome master of that size.
  run(render, ["--size", "512x512", "--spp", "16", ...dome, "-o", join(args.work, "master-512.png")]);
  run(render, ["--size", "1024x1024", "--spp", "4", "--fov", "220", ...dome, "-o", join(args.work, "master-220.png")]);
  // The same master in the preview page korvalx-render writes.
  run(render, ["--size", "1024x1024", "--spp", "4", "--fov", "220", ...dome, "-o", join(args.work, "master-220.html")]);
  run(render, ["--size", "1024x1024", "--spp", "4", "--fov", "-180", ...dome, "-o", join(args.work, "master-mirrored.png")]);
  run(render, ["--size", "512x256", "--spp", "1", ...dome, "-o", join(args.work, "not-square.png")]);
  // Video has no alpha: its frames are the masters as a screen shows them,
  // over black.
  VIDEO_YAWS.forEach((yaw, i) => {
    const frame = join(args.work, `video-frame-${i}.png`);
    run(render, ["--size", "256x256", "--spp", "4", "--rotate", `${yaw},90,0`, "--flip-y", "--quiet", "-o", frame]);
    writeFileSync(frame, encodePng(overBlack(readPicture(frame))));
  });
  const quiet = ["-hide_banner", "-loglevel", "error", "-y"];
  run("ffmpeg", [...quiet, "-framerate", String(VIDEO_FPS), "-i", join(args.work, "video-frame-%d.png"),
                 "-c:v", "libvpx-vp9", "-lossless", "1", "-pix_fmt", "yuv444p", "-row-mt", "1",
                 join(args.work, "dome-video.webm")]);
  run("ffmpeg", [...quiet, "-framerate", String(VIDEO_FPS), "-i", join(args.work, "video-frame-%d.png"),
                 "-c:v", "libx264", "-crf", "8", "-pix_fmt", "yuv420p", join(args.work, "dome-video.mp4")]);
  // A square picture that is no fisheye: its corners are full of image.
  run("ffmpeg", [...quiet, "-f", "lavfi", "-i", "testsrc2=size=256x256", "-frames:v", "1",
                 join(args.work, "not-fisheye.png")]);
  // MPEG-4 Part 2 in an MP4: a container the browser takes, a codec it does not.
  run("ffmpeg", [...quiet, "-framerate", String(VIDEO_FPS), "-i", join(args.work, "video-frame-%d.png"),
                 "-c:v", "mpeg4", "-pix_fmt", "yuv420p", join(args.work, "mpeg4-part2.mp4")]);
  // What korvalx-render writes of a video: a three-frame source, lossless
  // RGB, its zenith pure green (a band across the panorama's top), converted
  // to dome.mp4 as -o writes it by default (H.264, BT.709, limited range),
  // and its second frame as a still.
  run("ffmpeg", [...quiet, "-f", "lavfi", "-i",
                 `testsrc2=size=256x128:rate=${VIDEO_FPS},drawbox=x=0:y=0:w=256:h=32:color=0x00FF00:t=fill`,
                 "-frames:v", "3", "-c:v", "ffv1", "-pix_fmt", "bgr0", join(args.work, "show.mkv")]);
  // An HD size (over 576 lines), which players take for BT.709 untagged.
  run(render, ["--env", join(args.work, "show.mkv"), "--size", "768x768", ...dome, "-o", join(args.work, "korvalx-dome.mp4")]);
  run(render, ["--env", join(args.work, "show.mkv"), "--size", "768x768", ...dome, "--frames", "2",
               "-o", join(args.work, "korvalx-frame-2.png")]);
  // ffmpeg's decode of that frame of dome.mp4, by its tags, with full chroma
  // interpolation: what the browser's decode should come to.
  run("ffmpeg", [...quiet, "-i", join(args.work, "korvalx-dome.mp4"), "-vf", "select=eq(n\\,1)",
                 "-sws_flags", "bicubic+full_chroma_int+accurate_rnd", "-frames:v", "1",
                 join(args.work, "korvalx-frame-2-decoded.png")]);
  writeFileSync(join(args.work, "notes.txt"), "not a picture\n");
  // The WebM with its frame duration's size made nearly 2^56 bytes, as a
  // crafted file has it: the page reads its frame rate first.
  const webm = readFileSync(join(args.work, "dome-video.webm"));
  const duration = webm.indexOf(Buffer.from([0x23, 0xe3, 0x83]));
  if (duration < 0 || (webm[duration + 3] & 0xf0) !== 0x80) throw new Error("dome-video.webm: no DefaultDuration element");
  writeFileSync(join(args.work, "crafted-duration.webm"),
                Buffer.concat([webm.subarray(0, duration + 3), Buffer.from([0x01, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe]),
                               webm.subarray(duration + 4)]));
  console.log(`inputs: written to ${args.work}`);
}

// ------------------------------------------------------------------ browser
const CHROMIUM_ARGS = ["--use-angle=swiftshader", "--enable-unsafe-swiftshader", "--ignore-gpu-blocklist",
                       "--autoplay-policy=no-user-gesture-required"];

async function withPage(args, viewport, body) {
  const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
  try {
    const context = await browser.newContext({ viewport, deviceScaleFactor: 1 });
    const page = await context.newPage();
    const problems = [];
    page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
    page.on("console", (message) => { if (message.type() === "error") problems.push(`console: ${message.text()}`); });
    page.on("request", (request) => {
      if (!/^(file|blob|data):/.test(request.url())) problems.push(`network request: ${request.url()}`);
    });
    const result = await body(page, context);
    if (problems.length) throw new Error(problems.join("\n"));
    return result;
  } finally {
    await browser.close();
  }
}

const hashOf = (settings) => "#" + Object.entries(settings).map(([k, v]) => `${k}=${v}`).join("&");

async function openPage(page, args, settings) {
  await page.goto(pathToFileURL(args.page).href + hashOf(settings));
  const renderer = await page.evaluate(() => {
    const gl = document.createElement("canvas").getContext("webgl2");
    const info = gl && gl.getExtension("WEBGL_debug_renderer_info");
    return gl ? gl.getParameter(info ? info.UNMASKED_RENDERER_WEBGL : gl.RENDERER) : null;
  });
  if (!renderer) throw new Error("Chromium has no WebGL 2 here");
  return renderer;
}

// Waits for the page's state (and, for a video, its frame); an error the
// page shows while something else is awaited fails with its message.
async function waitState(page, wanted, frame = null) {
  await page.waitForFunction(({ wanted, frame }) => {
    const root = document.documentElement;
    if (root.dataset.state === "error" && wanted !== "error") {
      throw new Error(document.getElementById("message").textContent);
    }
    return root.dataset.state === wanted && (frame === null || root.dataset.frame === String(frame));
  }, { wanted, frame }, { timeout: 30000 });
}

async function loadByPicker(page, path) {
  await page.setInputFiles("#file", path);
}

// As a drop from the desktop: a DataTransfer holding the file.
async function loadByDrop(page, path, type) {
  const bytes = readFileSync(path).toString("base64");
  const name = path.split("/").pop();
  await page.evaluate(async ({ bytes, name, type }) => {
    const data = Uint8Array.from(atob(bytes), (c) => c.charCodeAt(0));
    const transfer = new DataTransfer();
    transfer.items.add(new File([data], name, { type }));
    window.dispatchEvent(new DragEvent("dragover", { dataTransfer: transfer, cancelable: true }));
    window.dispatchEvent(new DragEvent("drop", { dataTransfer: transfer, cancelable: true }));
  }, { bytes, name, type });
}

// The canvas as drawn, after the draw a change asked for has happened.
async function canvasPicture(page) {
  const url = await page.evaluate(() => new Promise((done) => {
    requestAnimationFrame(() => requestAnimationFrame(() => done(document.getElementById("view").toDataURL("image/png"))));
  }));
  return decodePng(Buffer.from(url.replace(/^data:image\/png;base64,/, ""), "base64"), "canvas");
}

function saveDiagnostics(args, name, shown, reference) {
  const folder = join(args.work, "results");
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, `${name}-page.png`), encodePng(shown));
  if (reference) writeFileSync(join(folder, `${name}-reference.png`), encodePng(reference));
  return folder;
}

function pixelAt(picture, [x, y]) {
  const i = 4 * (Math.floor(y) * picture.width + Math.floor(x));
  return Array.from(picture.rgba.subarray(i, i + 3));
}

function near(colour, wanted, tolerance = 40) {
  return colour.every((c, i) => Math.abs(c - wanted[i]) <= tolerance);
}

// ------------------------------------------------------------------ cases
// Views of the master of the calibration sky, each compared with the
// tests' own render of the view; marks are room directions where an axis
// disc of the sky must show (as seen from the seat).
const DOME_VIEWS = {
  zenith: { view: { mode: "dome", fov: 180, tilt: 0, seat: 0, view: 100, yaw: 0, pitch: 90 },
            marks: [{ dir: [0, 1, 0], disc: "up" }] },
  zenith_jpeg: { file: "master.jpg", compare: "master.png", view: { mode: "dome", fov: 180, tilt: 0, seat: 0, view: 100, yaw: 0, pitch: 90 },
                 marks: [{ dir: [0, 1, 0], disc: "up" }] },
  zenith_4k: { file: "master-4k.png", view: { mode: "dome", fov: 180, tilt: 0, seat: 0, view: 100, yaw: 0, pitch: 90 },
               marks: [{ dir: [0, 1, 0], disc: "up" }] },
  tilted_front_horizon: { view: { mode: "dome", fov: 180, tilt: 25, seat: 0, view: 90, yaw: 0, pitch: 0 },
                          // The master's front horizon sits 25 degrees below the room's:
                          // its front disc, 3 degrees above the master's rim, 22 below.
                          marks: [{ dir: [0, -Math.sin(22 * Math.PI / 180), -Math.cos(22 * Math.PI / 180)],
                                    disc: "front" }] },
  // Below the horizon of a 220-degree master.
  wide_fov: { file: "master-220.png", view: { mode: "dome", fov: 220, tilt: 0, seat: 0, view: 90, yaw: -90, pitch: -5 },
              marks: [{ dir: [1, 0, 0], disc: "right" }] },
  // A master of fov -180 is mirrored through the axis; set as such, the
  // page shows what the master of fov 180 shows.
  mirrored_fov: { file: "master-mirrored.png", compare: "master.png",
                  view: { mode: "dome", fov: -180, tilt: 0, seat: 0, view: 100, yaw: 40, pitch: 60 },
                  against: { fov: 180 }, marks: [{ dir: [0, 1, 0], disc: "up" }] },
  back_seat: { view: { mode: "dome", fov: 180, tilt: 0, seat: 0.6, view: 100, yaw: 10, pitch: 30 },
               // From 0.6 radii behind the centre the zenith is 59 degrees up, ahead.
               marks: [{ dir: [0, 1, -0.6], disc: "up" }] },
};
const DOME_SCREEN = { width: 384, height: 256 };

async function domeView(args, name) {
  const { view, marks, file = "master.png", compare = file, against = {} } = DOME_VIEWS[name];
  const { picture: reference, by } = referenceView(args, name, join(args.work, compare), { ...view, ...against },
                                                   DOME_SCREEN.width, DOME_SCREEN.height);
  const shown = await withPage(args, DOME_SCREEN, async (page) => {
    await openPage(page, args, view);
    await loadByPicker(page, join(args.work, file));
    await waitState(page, "ready");
    return canvasPicture(page);
  });
  const db = psnr(shown, reference);
  const failures = [];
  if (!(db >= MIN_PSNR_DB)) failures.push(`PSNR ${db.toFixed(2)} dB against ${by}, under ${MIN_PSNR_DB}`);
  for (const mark of marks) {
    const at = screenPosition(view, mark.dir, DOME_SCREEN.width, DOME_SCREEN.height);
    const colour = at && pixelAt(shown, at);
    if (!at || !near(colour, DISC[mark.disc])) {
      failures.push(`the ${mark.disc} disc should show at ${at && at.map((c) => c.toFixed(1))}: ` +
                    `the page shows ${colour}`);
    }
  }
  report(args, name, `${file}, view ${hashOf(view)}`, failures, `PSNR ${db.toFixed(2)} dB against ${by}`,
         shown, reference);
}

// KORVALX_KEEP_PICTURES=1 keeps the pictures of passing cases too.
function report(args, name, inputs, failures, figures, shown, reference) {
  if (!failures.length && shown && process.env.KORVALX_KEEP_PICTURES) saveDiagnostics(args, name, shown, reference);
  if (failures.length) {
    const folder = shown ? saveDiagnostics(args, name, shown, reference) : null;
    throw new Error(`${name} (${inputs}):\n  ${failures.join("\n  ")}` +
                    (folder ? `\n  pictures in ${folder}` : ""));
  }
  console.log(`${name}: ${figures} (${inputs})`);
}

// Altitude rings every 10 degrees and azimuth lines every 30 show where
// they belong, and only there; the front is marked.
function checkGrid(plain, gridded, fovDeg) {
  const failures = [];
  const side = plain.width, centre = side / 2;
  const differs = (x, y) => {
    let most = 0;
    for (let dy = -1; dy <= 1; ++dy) {
      for (let dx = -1; dx <= 1; ++dx) {
        const a = pixelAt(plain, [x + dx, y + dy]), b = pixelAt(gridded, [x + dx, y + dy]);
        most = Math.max(most, ...a.map((c, i) => Math.abs(c - b[i])));
      }
    }
    return most;
  };
  // Points by altitude and azimuth (0 at the front, the bottom; 90 right).
  const point = (altitude, azimuth) => {
    const r = (90 - altitude) / (fovDeg / 2) * side / 2;
    const a = azimuth * Math.PI / 180;
    return [centre + r * Math.sin(a), centre + r * Math.cos(a)];
  };
  for (let altitude = 0; altitude <= 80; altitude += 10) {
    let missing = 0, count = 0;
    for (let azimuth = 5; azimuth < 360; azimuth += 10) {
      ++count;
      if (differs(...point(altitude, azimuth)) < 60) ++missing;
    }
    if (missing > count / 10) failures.push(`the ${altitude}° ring is missing at ${missing} of ${count} points`);
  }
  for (let altitude = 5; altitude <= 85; altitude += 10) {
    for (const azimuth of [15, 105, 195, 285]) {
      const [x, y] = point(altitude, azimuth);
      if (differs(x, y) > 30) failures.push(`a line crosses altitude ${altitude}°, azimuth ${azimuth}°`);
    }
  }
  for (const azimuth of [30, 60, 90, 120, 150, 180, 210, 240, 270, 300, 330]) {
    const [x, y] = point(45, azimuth);
    if (differs(x, y) < 60) failures.push(`the azimuth ${azimuth}° line is missing at altitude 45°`);
  }
  for (const altitude of [15, 45, 75]) {
    const colour = pixelAt(gridded, point(altitude, 0));
    if (!near(colour, [255, 212, 77], 30)) {
      failures.push(`the front line at altitude ${altitude}° shows ${colour}, not yellow`);
    }
  }
  return failures;
}

async function flatMaster(args) {
  const view = { mode: "flat", fov: 180, grid: 0 };
  const screen = { width: 512, height: 512 };
  const reference = readPicture(join(args.work, "master-512.png"));
  const by = "korvalx-render's 512x512 master";
  const { plain, gridded, label } = await withPage(args, screen, async (page) => {
    await openPage(page, args, view);
    await loadByPicker(page, join(args.work, "master.png"));
    await waitState(page, "ready");
    const plain = await canvasPicture(page);
    await page.evaluate(() => { location.hash = location.hash.replace("grid=0", "grid=1"); });
    await page.waitForFunction(() => document.getElementById("grid").checked);
    const gridded = await canvasPicture(page);
    const label = await page.locator("#front-label").boundingBox();
    return { plain, gridded, label };
  });
  const db = psnr(plain, reference);
  const failures = [];
  if (!(db >= MIN_PSNR_DB)) failures.push(`PSNR ${db.toFixed(2)} dB against ${by}, under ${MIN_PSNR_DB}`);
  failures.push(...checkGrid(plain, gridded, view.fov));
  if (!label || Math.abs(label.x + label.width / 2 - 256) > 2 || label.y < 440) {
    failures.push(`the FRONT label is not centred under the disc: ${JSON.stringify(label)}`);
  }
  report(args, "flat", `master.png on a 512x512 page, ${hashOf(view)}`, failures,
         `PSNR ${db.toFixed(2)} dB against ${by}`,
         plain, reference);
  if (process.env.KORVALX_KEEP_PICTURES) saveDiagnostics(args, "flat-grid", gridded, null);
}

// The three-frame video, as each container and codec the page is for.
const VIDEOS = {
  video_webm: { file: "dome-video.webm", type: "video/webm", drop: true, what: "lossless VP9 WebM, dropped" },
  video_mp4: { file: "dome-video.mp4", type: "video/mp4", drop: false, what: "H.264 MP4, opened" },
};

async function video(args, name) {
  const { file, type, drop, what } = VIDEOS[name];
  // No frame rate in the address: the page reads it from the container.
  const view = { mode: "flat", fov: 180, grid: 0 };
  const screen = { width: 256, height: 256 };
  // Each frame is shown at its own size: its own pixels.
  const references = VIDEO_YAWS.map((_, i) => readPicture(join(args.work, `video-frame-${i}.png`)));
  const failures = [];
  const figures = [];
  await withPage(args, screen, async (page) => {
    await openPage(page, args, view);
    if (drop) await loadByDrop(page, join(args.work, file), type);
    else await loadByPicker(page, join(args.work, file));
    await waitState(page, "ready");
    const { frames, fps } = await page.evaluate(() => ({ frames: Number(document.getElementById("scrub").max) + 1,
                                                         fps: Number(document.getElementById("fps").value) }));
    if (frames !== 3 || fps !== VIDEO_FPS) {
      failures.push(`the scrubber has ${frames} frames at ${fps} fps, not 3 at ${VIDEO_FPS}`);
    }
    for (const frame of [2, 0, 1]) {
      await page.evaluate((frame) => {
        const scrub = document.getElementById("scrub");
        scrub.value = String(frame);
        scrub.dispatchEvent(new Event("input"));
      }, frame);
      await waitState(page, "ready", frame);
      const shown = await canvasPicture(page);
      const scores = references.map((reference) => psnr(shown, reference));
      const others = scores.filter((_, i) => i !== frame);
      figures.push(`frame ${frame} ${scores[frame].toFixed(2)} dB (others ${others.map((s) => s.toFixed(1)).join(", ")})`);
      const wrong = !(scores[frame] >= MIN_PSNR_DB) || !(scores[frame] > Math.max(...others) + 6);
      if (wrong || process.env.KORVALX_KEEP_PICTURES) saveDiagnostics(args, `${name}-${frame}`, shown, references[frame]);
      if (wrong) {
        failures.push(`scrubbed to frame ${frame}: PSNR against the frames ${scores.map((s) => s.toFixed(2)).join(", ")} dB`);
      }
      const address = await page.evaluate(() => location.hash);
      if (!address.includes(`frame=${frame}`)) failures.push(`the address does not hold frame ${frame}: ${address}`);
    }
    // Play, then pause: the page follows the video and stops with it.
    await page.click("#play");
    await page.waitForFunction(() => !document.getElementById("video").paused);
    await page.click("#play");
    const paused = await page.evaluate(() => document.getElementById("video").paused &&
                                              document.getElementById("play").textContent === "play");
    if (!paused) failures.push("pause did not stop the video");
  });
  report(args, name, `a three-frame ${what}`, failures, `${figures.join("; ")} against the frames' pictures`);
}

// What korvalx-render -o dome.mp4 writes, played in the page: its second
// frame against korvalx-render's still of the same frame, within H.264's
// loss, against ffmpeg's decode of it by its tags, and the zenith's pure
// green still pure green. The size is an HD one, which a browser decodes
// by BT.709 when untagged: the old recipe's BT.601 encode shows 253 as 214.
const GREEN_TOLERANCE = 6;
// The browser's decode against ffmpeg's: 4:2:0 chroma upsampled otherwise,
// no shift of any channel on the whole.
const DECODE_PSNR_DB = 36;
const MAX_MEAN_SHIFT = 1;
function meanShift(a, b) {
  const sums = [0, 0, 0];
  for (let p = 0; p < a.width * a.height; ++p) for (let c = 0; c < 3; ++c) sums[c] += a.rgba[4 * p + c] - b.rgba[4 * p + c];
  return sums.map((sum) => sum / (a.width * a.height));
}
async function korvalxVideo(args) {
  const view = { mode: "flat", fov: 180, grid: 0 };
  const screen = { width: 768, height: 768 };
  const still = overBlack(readPicture(join(args.work, "korvalx-frame-2.png")));
  const failures = [];
  let figures = "";
  const shown = await withPage(args, screen, async (page) => {
    await openPage(page, args, view);
    await loadByDrop(page, join(args.work, "korvalx-dome.mp4"), "video/mp4");
    await waitState(page, "ready");
    const frames = await page.evaluate(() => Number(document.getElementById("scrub").max) + 1);
    if (frames !== 3) failures.push(`the scrubber has ${frames} frames, not 3`);
    // Played from the start, paused, then set on the frame.
    await page.click("#play");
    await page.waitForFunction(() => !document.getElementById("video").paused);
    await page.click("#play");
    await page.evaluate(() => {
      const scrub = document.getElementById("scrub");
      scrub.value = "1";
      scrub.dispatchEvent(new Event("input"));
    });
    await waitState(page, "ready", 1);
    return canvasPicture(page);
  });
  const db = psnr(shown, still);
  if (!(db >= MIN_PSNR_DB)) failures.push(`PSNR ${db.toFixed(2)} dB against the still, under ${MIN_PSNR_DB}`);
  const decoded = readPicture(join(args.work, "korvalx-frame-2-decoded.png"));
  const decodeDb = psnr(shown, decoded);
  const shift = meanShift(overBlack(shown), overBlack(decoded));
  if (!(decodeDb >= DECODE_PSNR_DB)) {
    failures.push(`PSNR ${decodeDb.toFixed(2)} dB against ffmpeg's decode of the frame, under ${DECODE_PSNR_DB}`);
  }
  if (shift.some((m) => !(Math.abs(m) <= MAX_MEAN_SHIFT))) {
    failures.push(`the channels are shifted by ${shift.map((m) => m.toFixed(2)).join(", ")} on the whole ` +
                  `against ffmpeg's decode (at most ${MAX_MEAN_SHIFT})`);
  }
  const centre = [screen.width / 2, screen.height / 2];
  const green = pixelAt(shown, centre), wanted = pixelAt(still, centre);
  if (!near(green, wanted, GREEN_TOLERANCE) || !near(wanted, [0, 255, 0], 2)) {
    failures.push(`the zenith shows ${green.join(",")}, the still ${wanted.join(",")} (pure green 0,255,0, ` +
                  `within ${GREEN_TOLERANCE})`);
  }
  report(args, "korvalx_video", "korvalx-render's dome.mp4 (H.264) of a three-frame video, dropped, frame 2", failures,
         `PSNR ${db.toFixed(2)} dB against korvalx-render's still of the frame, ${decodeDb.toFixed(2)} dB against ` +
         `ffmpeg's decode of it (mean shift ${shift.map((m) => m.toFixed(2)).join(", ")}); the zenith ` +
         `${green.join(",")}, the still ${wanted.join(",")}`, shown, still);
}

// The room's horizon, drawn in the dome, runs level with the floor: at a
// pitch of 10 degrees up, tan(10)/tan(45) of the half-width below the
// screen's centre, across the whole width, and nowhere else.
async function roomHorizon(args) {
  const view = { mode: "dome", fov: 180, tilt: 25, seat: 0.4, view: 90, yaw: 0, pitch: 10 };
  const { width, height } = DOME_SCREEN;
  const [plain, marked] = await withPage(args, DOME_SCREEN, async (page) => {
    await openPage(page, args, { ...view, horizon: 0 });
    await loadByPicker(page, join(args.work, "master.png"));
    await waitState(page, "ready");
    const plain = await canvasPicture(page);
    await page.click("#horizon");
    return [plain, await canvasPicture(page)];
  });
  const rowWanted = height / 2 + Math.tan(10 * Math.PI / 180) / Math.tan(45 * Math.PI / 180) * width / 2;
  const failures = [];
  const changedColumns = new Map();
  for (let y = 0; y < height; ++y) {
    let changed = 0;
    for (let x = 0; x < width; ++x) {
      const a = pixelAt(plain, [x, y]), b = pixelAt(marked, [x, y]);
      if (a.some((c, i) => Math.abs(c - b[i]) > 8)) ++changed;
    }
    if (changed) changedColumns.set(y, changed);
  }
  for (const [y, changed] of changedColumns) {
    if (Math.abs(y + 0.5 - rowWanted) > 2) failures.push(`row ${y} changed in ${changed} columns, ${rowWanted.toFixed(1)} expected`);
  }
  const widest = Math.max(0, ...changedColumns.values());
  if (widest < width * 0.9) failures.push(`the horizon row changed in only ${widest} of ${width} columns`);
  report(args, "room_horizon", hashOf(view), failures, `drawn across row ${rowWanted.toFixed(1)}`,
         failures.length ? marked : null, plain);
}

// A view set by dragging and the wheel is in the address, and the address
// opened elsewhere shows the same picture.
async function address(args) {
  const view = { mode: "dome", fov: 200, tilt: 10, seat: 0.3, view: 80, yaw: 20, pitch: 35 };
  const screen = DOME_SCREEN;
  const master = join(args.work, "master.png");
  const failures = [];
  const { hash, first, controls } = await withPage(args, screen, async (page) => {
    await openPage(page, args, view);
    await loadByPicker(page, master);
    await waitState(page, "ready");
    await page.mouse.move(300, 128);
    await page.mouse.down();
    await page.mouse.move(348, 152, { steps: 4 });
    await page.mouse.up();
    await page.mouse.wheel(0, 200);
    await page.waitForFunction(() => !location.hash.includes("view=80&"));
    const first = await canvasPicture(page);
    const controls = await page.evaluate(() => ["yaw", "pitch", "view-fov", "tilt", "seat", "fov"]
      .map((id) => Number(document.getElementById(id).value)));
    return { hash: await page.evaluate(() => location.hash), first, controls };
  });
  const settings = Object.fromEntries(new URLSearchParams(hash.slice(1)));
  const wantYaw = 20 + 48 * 80 / screen.width, wantPitch = 35 + 24 * 80 / screen.width;
  const wantView = 80 * Math.exp(0.2);
  if (Math.abs(settings.yaw - wantYaw) > 0.02 || Math.abs(settings.pitch - wantPitch) > 0.02 ||
      Math.abs(settings.view - wantView) > 0.02) {
    failures.push(`after dragging 48,24 px and the wheel 200 the address is ${hash}: ` +
                  `want yaw ${wantYaw.toFixed(2)}, pitch ${wantPitch.toFixed(2)}, view ${wantView.toFixed(2)}`);
  }
  if (settings.tilt !== "10" || settings.seat !== "0.3" || settings.fov !== "200" || settings.mode !== "dome") {
    failures.push(`the address lost settings it was opened with: ${hash}`);
  }
  if (Math.abs(controls[0] - settings.yaw) > 0.01 || controls[3] !== 10 || controls[5] !== 200) {
    failures.push(`the controls show ${controls.join(", ")} for ${hash}`);
  }
  const second = await withPage(args, screen, async (page) => {
    await page.goto(pathToFileURL(args.page).href + hash);
    await loadByPicker(page, master);
    await waitState(page, "ready");
    return canvasPicture(page);
  });
  const db = psnr(first, second);
  if (db !== Infinity) failures.push(`the same address shows another picture (${db.toFixed(2)} dB)`);
  // An address edited by hand: what is not a number keeps its default, the
  // rest is held to its limits.
  const edited = "#mode=sideways&tilt=abc&fov=900&yaw=725&pitch=100&seat=2&view=&frame=1.6";
  const held = await withPage(args, screen, async (page) => {
    await page.goto(pathToFileURL(args.page).href + edited);
    return page.evaluate(() => ["mode", "tilt", "fov", "yaw", "pitch", "seat", "view-fov"]
      .map((id) => document.getElementById(id).value).join(","));
  });
  if (held !== "dome,0,720,5,90,0.9,90") failures.push(`${edited} sets the controls to ${held}`);
  report(args, "address", `opened at ${hashOf(view)}`, failures, `reopened ${hash} to the same pixels`,
         failures.length ? first : null, second);
}

// A page korvalx-render wrote (-o NAME.html) opens by itself, with nothing
// given it but its address, and shows its master at the field of view it
// was rendered with: the page as installed, its master's element filled
// with the very picture -o NAME.png writes.
const EMPTY_MASTER = '<script id="master-data" type="application/octet-stream" data-name="" data-fov=""></script>';

async function writtenPage(args) {
  const view = { mode: "dome", tilt: 0, seat: 0, view: 90, yaw: -90, pitch: -5 };
  const pagePath = join(args.work, "master-220.html");
  const html = readFileSync(pagePath, "latin1");
  const failures = [];
  const held = /<script id="master-data" type="application\/octet-stream" data-name="([^"]*)" data-fov="([^"]*)">([^<]*)<\/script>/
    .exec(html);
  if (!held) {
    failures.push("the page holds no master's element");
  } else {
    const emptied = html.slice(0, held.index) + EMPTY_MASTER + html.slice(held.index + held[0].length);
    if (emptied !== readFileSync(args.page, "latin1")) failures.push(`the page around its master is not ${args.page}`);
    if (held[1] !== "master-220.html" || held[2] !== "220") {
      failures.push(`the master is named "${held[1]}" at fov "${held[2]}", not "master-220.html" at 220`);
    }
    const inside = decodePng(Buffer.from(held[3], "base64"), "the page's master");
    const own = readPicture(join(args.work, "master-220.png"));
    if (inside.width !== own.width || Buffer.compare(Buffer.from(inside.rgba), Buffer.from(own.rgba)) !== 0) {
      failures.push("the page's master is not the picture -o master-220.png writes");
    }
  }
  const { picture: reference, by } = referenceView(args, "written_page", join(args.work, "master-220.png"),
                                                   { ...view, fov: 220 }, DOME_SCREEN.width, DOME_SCREEN.height);
  const { shown, overlay, fov } = await withPage(args, DOME_SCREEN, async (page) => {
    await page.goto(pathToFileURL(pagePath).href + hashOf(view));
    await waitState(page, "ready");
    return { shown: await canvasPicture(page), overlay: await page.locator("#overlay").textContent(),
             fov: await page.evaluate(() => document.getElementById("fov").value) };
  });
  const db = psnr(shown, reference);
  if (!(db >= MIN_PSNR_DB)) failures.push(`PSNR ${db.toFixed(2)} dB against ${by}, under ${MIN_PSNR_DB}`);
  const at = screenPosition(view, [1, 0, 0], DOME_SCREEN.width, DOME_SCREEN.height);
  const colour = at && pixelAt(shown, at);
  if (!at || !near(colour, DISC.right)) failures.push(`the right disc should show at ${at}: the page shows ${colour}`);
  if (fov !== "220" || !overlay.startsWith("master-220.html: 1024×1024, fov 220°")) {
    failures.push(`the page shows fov ${fov} and says "${overlay.split("\n")[0]}"`);
  }
  report(args, "written_page", `master-220.html opened at ${hashOf(view)}`, failures,
         `PSNR ${db.toFixed(2)} dB against ${by}`, shown, reference);
}

// The tests' own render, which stands in for korvalx-render from a seat off
// the centre, agrees with korvalx-render's wherever both can render a view.
// Both antialias the rim of a master's field of view (where the picture
// ends) only with samples, so korvalx-render takes 16 a pixel.
const AGREEING_VIEWS = {
  tilted: { mode: "dome", fov: 180, tilt: 25, seat: 0, view: 90, yaw: 0, pitch: 0 },
  turned: { mode: "dome", fov: 200, tilt: 10, seat: 0, view: 70, yaw: -130, pitch: 20 },
};

function referenceAgrees(args) {
  if (!args.render) throw new Error("--render is required");
  const failures = [], figures = [];
  const master = join(args.work, "master.png");
  for (const [name, view] of Object.entries(AGREEING_VIEWS)) {
    const db = psnr(ownRender(master, view, 192, 128),
                    korvalxRender(args, `agree-${name}`, master, view, 192, 128, 16));
    figures.push(`${name} ${db.toFixed(2)} dB`);
    if (!(db >= 40)) failures.push(`${hashOf(view)}: the tests' render is ${db.toFixed(2)} dB from korvalx-render's`);
  }
  report(args, "reference_agrees", "the tests' render against korvalx-render's", failures, figures.join(", "));
}

// Bad inputs get a message the user can see, and a good file after one
// clears it.
const BAD_INPUTS = {
  not_square: { file: "not-square.png", message: /512×256: a dome master is square/ },
  not_fisheye: { file: "not-fisheye.png", message: /does not look like a fisheye dome master/ },
  unsupported_video: { file: "mpeg4-part2.mp4", message: /cannot play this video/ },
  unknown_kind: { file: "notes.txt", message: /not a picture or video this page opens/ },
  crafted_video: { file: "crafted-duration.webm", message: /cannot play this video/ },
};

async function badInput(args, name) {
  const { file, message } = BAD_INPUTS[name];
  const path = resolve(args.work, file);
  const failures = [];
  const seen = await withPage(args, DOME_SCREEN, async (page) => {
    await openPage(page, args, { mode: "dome" });
    await loadByPicker(page, path);
    await waitState(page, "error");
    const box = await page.locator("#message").boundingBox();
    const text = await page.locator("#message").textContent();
    await loadByPicker(page, join(args.work, "master.png"));
    await waitState(page, "ready");
    const cleared = await page.locator("#message").isHidden();
    return { box, text, cleared };
  });
  if (!seen.box || seen.box.width < 100 || seen.box.height < 20) {
    failures.push(`the message is not visible: ${JSON.stringify(seen.box)}`);
  }
  if (!message.test(seen.text)) failures.push(`the message says "${seen.text}", not ${message}`);
  if (!seen.cleared) failures.push("a good master afterwards left the message up");
  report(args, name, file, failures, `"${seen.text}"`);
}

// The README's picture of the page.
async function screenshot(args) {
  const view = { mode: "dome", fov: 180, tilt: 20, seat: 0.3, view: 120, yaw: 25, pitch: 12, horizon: 1 };
  const out = args.out || join(args.work, "preview-screenshot.png");
  await withPage(args, { width: 720, height: 405 }, async (page) => {
    await openPage(page, args, view);
    await loadByPicker(page, join(args.work, "master.png"));
    await waitState(page, "ready");
    await canvasPicture(page);
    await page.screenshot({ path: out });
  });
  if (!existsSync(out)) throw new Error(`screenshot: ${out} was not written`);
  console.log(`screenshot: ${out}`);
}

const CASES = {
  inputs: makeInputs,
  ...Object.fromEntries(Object.keys(DOME_VIEWS).map((name) => [name, (args) => domeView(args, name)])),
  flat: flatMaster,
  ...Object.fromEntries(Object.keys(VIDEOS).map((name) => [name, (args) => video(args, name)])),
  korvalx_video: korvalxVideo,
  address,
  written_page: writtenPage,
  room_horizon: roomHorizon,
  ...Object.fromEntries(Object.keys(BAD_INPUTS).map((name) => [name, (args) => badInput(args, name)])),
  screenshot,
  reference_agrees: referenceAgrees,
};

const name = process.argv[2];
if (!CASES[name]) {
  console.error(`preview_test: no case "${name}"; cases: ${Object.keys(CASES).join(", ")}`);
  process.exit(2);
}
try {
  await CASES[name](parseArguments(process.argv.slice(2)));
} catch (error) {
  console.error(`preview_test ${name}: ${error.message}`);
  process.exit(1);
}
