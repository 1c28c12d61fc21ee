// SPDX-License-Identifier: Apache-2.0
// The tests' own render of what a seat in the dome sees of a dome master,
// on the CPU, independently of the page: n x n rays a pixel, each meeting
// the dome sphere, looked up bilinearly in linear light and averaged.
//
// Conventions, as korvalx-render writes dome masters (--rotate 0,90,0
// --flip-y): in the dome's frame +y is the zenith, -z the front, +x the
// right; the master's raster position (x, y), y growing upward, has
// u = 2x/W - 1, v = 2y/H - 1 and looks theta = fov/2 * r from the zenith
// towards (u, v) = (x, z); rows are stored top first. The room has +y up and
// the front at -z; the dome's zenith leans towards the front by the tilt.
// The seat sits `seat` dome radii behind the centre. The camera looks down
// -z, its horizontal field of view `view`, turned by pitch (up) then yaw
// (left) as korvalx-render's --rotate turns its camera.

const DEG = Math.PI / 180;

function srgbToLinear(c) { return c <= 0.04045 ? c / 12.92 : Math.pow((c + 0.055) / 1.055, 2.4); }
function linearToSrgb(c) {
  return c <= 0.0031308 ? 12.92 * c : 1.055 * Math.pow(c, 1 / 2.4) - 0.055;
}

// Linear, premultiplied float RGBA of an 8-bit sRGB picture.
export function linearPicture({ width, height, rgba }) {
  const table = new Float32Array(256);
  for (let i = 0; i < 256; ++i) table[i] = srgbToLinear(i / 255);
  const texels = new Float32Array(width * height * 4);
  for (let p = 0; p < width * height; ++p) {
    const alpha = rgba[4 * p + 3] / 255;
    for (let c = 0; c < 3; ++c) texels[4 * p + c] = table[rgba[4 * p + c]] * alpha;
    texels[4 * p + 3] = alpha;
  }
  return { width, height, texels };
}

// Bilinear at texture coordinates (s, t), t = 0 the top row; edges clamp.
function bilinear(picture, s, t, out) {
  const { width, height, texels } = picture;
  const x = s * width - 0.5, y = t * height - 0.5;
  const x0 = Math.floor(x), y0 = Math.floor(y);
  const fx = x - x0, fy = y - y0;
  const cx = (i) => Math.min(width - 1, Math.max(0, i));
  const cy = (j) => Math.min(height - 1, Math.max(0, j));
  const a = 4 * (cy(y0) * width + cx(x0)), b = 4 * (cy(y0) * width + cx(x0 + 1));
  const c = 4 * (cy(y0 + 1) * width + cx(x0)), d = 4 * (cy(y0 + 1) * width + cx(x0 + 1));
  for (let k = 0; k < 4; ++k) {
    const top = texels[a + k] + (texels[b + k] - texels[a + k]) * fx;
    const bottom = texels[c + k] + (texels[d + k] - texels[c + k]) * fx;
    out[k] += top + (bottom - top) * fy;
  }
}

// The master's texture coordinates for a direction in the dome's frame, or
// null outside the master's field of view.
function masterCoordinates(dirDome, fovDeg) {
  const [x, y, z] = dirDome;
  const across = Math.hypot(x, z);
  const theta = Math.atan2(across, y);
  const halfFov = fovDeg * DEG / 2;   // negative: mirrored through the axis
  if (!(theta <= Math.abs(halfFov))) return null;
  const r = theta / halfFov;
  const u = across > 0 ? r * x / across : 0, v = across > 0 ? r * z / across : 0;
  return [(u + 1) / 2, (1 - v) / 2];
}

function turnPitch([x, y, z], deg) {
  const c = Math.cos(deg * DEG), s = Math.sin(deg * DEG);
  return [x, c * y - s * z, s * y + c * z];
}
function turnYaw([x, y, z], deg) {
  const c = Math.cos(deg * DEG), s = Math.sin(deg * DEG);
  return [c * x + s * z, y, -s * x + c * z];
}

// The direction from the dome's centre to where a ray from the seat meets it.
function domeDirection(view, screenX, screenY, width, height) {
  const tanHalf = Math.tan(view.view * DEG / 2);
  const cam = [(2 * screenX / width - 1) * tanHalf, (1 - 2 * screenY / height) * tanHalf * height / width, -1];
  const room = turnYaw(turnPitch(cam, view.pitch), view.yaw);
  const length = Math.hypot(...room);
  const ray = turnPitch(room.map((c) => c / length), view.tilt);
  const seat = turnPitch([0, 0, view.seat], view.tilt);
  const b = seat[0] * ray[0] + seat[1] * ray[1] + seat[2] * ray[2];
  const c = seat[0] ** 2 + seat[1] ** 2 + seat[2] ** 2 - 1;
  const t = -b + Math.sqrt(b * b - c);
  return seat.map((p, i) => p + t * ray[i]);
}

// Renders the view as 8-bit sRGB RGBA over black.
export function renderView(picture, view, width, height, perSide = 4) {
  const rgba = new Uint8Array(width * height * 4);
  const sum = new Float64Array(4);
  for (let j = 0; j < height; ++j) {
    for (let i = 0; i < width; ++i) {
      sum.fill(0);
      for (let sj = 0; sj < perSide; ++sj) {
        for (let si = 0; si < perSide; ++si) {
          const x = i + (si + 0.5) / perSide, y = j + (sj + 0.5) / perSide;
          const coords = masterCoordinates(domeDirection(view, x, y, width, height), view.fov);
          if (coords) bilinear(picture, coords[0], coords[1], sum);
        }
      }
      const n = perSide * perSide;
      for (let c = 0; c < 3; ++c) {
        rgba[4 * (j * width + i) + c] = Math.round(255 * linearToSrgb(Math.min(1, Math.max(0, sum[c] / n))));
      }
      rgba[4 * (j * width + i) + 3] = 255;
    }
  }
  return { width, height, rgba };
}

// An 8-bit sRGB picture composited over black in linear light, as a screen
// or a video without alpha shows it.
export function overBlack({ width, height, rgba }) {
  const linear = new Float64Array(256).map((_, i) => srgbToLinear(i / 255));
  const out = new Uint8Array(rgba.length);
  for (let p = 0; p < width * height; ++p) {
    const alpha = rgba[4 * p + 3];
    for (let c = 0; c < 3; ++c) {
      const value = rgba[4 * p + c];
      out[4 * p + c] = alpha === 255 ? value : Math.round(255 * linearToSrgb(linear[value] * alpha / 255));
    }
    out[4 * p + 3] = 255;
  }
  return { width, height, rgba: out };
}

// PSNR of the RGB channels of two 8-bit sRGB pictures of one size, over
// every pixel, each composited over black first.
export function psnr(a, b) {
  if (a.width !== b.width || a.height !== b.height) {
    throw new Error(`sizes differ: ${a.width}x${a.height} against ${b.width}x${b.height}`);
  }
  const shownA = overBlack(a).rgba, shownB = overBlack(b).rgba;
  let squared = 0;
  for (let p = 0; p < a.width * a.height; ++p) {
    for (let c = 0; c < 3; ++c) {
      const diff = shownA[4 * p + c] - shownB[4 * p + c];
      squared += diff * diff;
    }
  }
  const mse = squared / (a.width * a.height * 3);
  return mse === 0 ? Infinity : 10 * Math.log10(255 * 255 / mse);
}

// Where a room direction lands on the screen (pixels from the top left),
// for a seat at the centre; null behind the camera.
export function screenPosition(view, dirRoom, width, height) {
  const cam = turnPitch(turnYaw(dirRoom, -view.yaw), -view.pitch);
  if (!(cam[2] < 0)) return null;
  const tanHalf = Math.tan(view.view * DEG / 2);
  const sx = cam[0] / -cam[2] / tanHalf, sy = cam[1] / -cam[2] / tanHalf * width / height;
  return [(sx + 1) * width / 2, (1 - sy) * height / 2];
}

// The camera's rotation into the dome's frame, R_x(tilt) R_y(yaw) R_x(pitch),
// as korvalx-render's --rotate YAW,PITCH,ROLL (world = R_y R_x R_z camera),
// in degrees.
export function domeRotate(view) {
  const columns = [[1, 0, 0], [0, 1, 0], [0, 0, 1]]
    .map((axis) => turnPitch(turnYaw(turnPitch(axis, view.pitch), view.yaw), view.tilt));
  const m = (row, col) => columns[col][row];
  const pitch = Math.asin(Math.max(-1, Math.min(1, -m(1, 2))));
  let yaw, roll;
  if (Math.abs(m(1, 2)) > 1 - 1e-12) {
    // Straight up or down only yaw - roll counts.
    yaw = Math.atan2(m(0, 1), m(0, 0)) * Math.sign(-m(1, 2));
    roll = 0;
  } else {
    yaw = Math.atan2(m(0, 2), m(2, 2));
    roll = Math.atan2(m(1, 0), m(1, 1));
  }
  const clean = (radians) => { const d = radians / DEG; return Math.abs(d) < 1e-9 ? 0 : d; };
  return [clean(yaw), clean(pitch), clean(roll)];
}
