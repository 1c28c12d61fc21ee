// SPDX-License-Identifier: Apache-2.0
// The registry: every projection --env-projection takes, one row each.
// Adding a projection is its file and its row here (docs/design.md).
#include "projection/projection.h"

#include <algorithm>
#include <cstdio>

namespace korvalx::render {

// Keeps the table of projections and answers questions from it: a row by name, a row's index,
// lists of names, and the help text. These all walk projections(), so a row added there shows up
// in each of them. Rows are identified by address, not by content. The functions at the end are
// the plain answers that projections share in their rows, and whole_picture is the geometry that
// others build on.
extern const Projection kProjection_equirect, kProjection_c3x2, kProjection_c6x1, kProjection_c1x6, kProjection_eac,
    kProjection_cross, kProjection_cube, kProjection_fisheye, kProjection_dfisheye, kProjection_hequirect,
    kProjection_flat;

// The table is built on the first call and lives until the program ends, so the reference and the
// row pointers may be kept.
const std::vector<const Projection*>& projections() {
    // The order is kept: a projection's place keys the lookups made in it.
    static const std::vector<const Projection*> rows = {
        &kProjection_equirect, &kProjection_c3x2,    &kProjection_c6x1,     &kProjection_c1x6,
        &kProjection_eac,      &kProjection_cross,   &kProjection_cube,     &kProjection_fisheye,
        &kProjection_dfisheye, &kProjection_hequirect, &kProjection_flat,
    };
    return rows;
}

// Matches exactly, case included; the first row in table order wins, so a name or alias used twice
// would reach only the earlier row.
const Projection* projection_named(const std::string& name) {
    for (const Projection* p : projections()) {
        if (name == p->name) return p;
        for (const char* alias : p->aliases) {
            // Unused alias places are null, and comparing a std::string with a null pointer is
            // undefined, so the null test must come first.
            if (alias != nullptr && name == alias) return p;
        }
    }
    return nullptr;
}

// Relies on the panorama being the first row.
const Projection& equirect_projection() { return *projections().front(); }

// Finds the row by its address: fisheye gives 7. A copy of a row is not found and gives the number
// of rows, one past the last valid index.
int projection_index(const Projection& p) {
    const auto& rows = projections();
    return static_cast<int>(std::find(rows.begin(), rows.end(), &p) - rows.begin());
}

namespace {

std::string listed(bool (*keep)(const Projection&)) {
    // Collected before joining, because the last name takes a different separator and which one is
    // last depends on `keep`.
    std::vector<const char*> names;
    for (const Projection* p : projections()) {
        if (keep(*p)) names.push_back(p->name);
    }
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Three names become "a, b or c", two become "a or b", and one stands alone.
        if (i > 0) text += i + 1 == names.size() ? " or " : ", ";
        text += names[i];
    }
    return text;
}

// `lead` and then `text` folded into lines of at most `width` characters,
// the lines after the first beginning with `indent`.
std::string folded(const std::string& lead, const std::string& text, std::size_t width, const std::string& indent) {
    std::string out, line = lead;
    // True while the line holds only its lead or indent, which brings its own spacing: the next
    // word then follows without a space and is never moved to a new line. A word longer than
    // `width` therefore overruns instead of looping or leaving an empty line.
    bool empty = true;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find(' ', at);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(at, end - at);
        // The 1 counts the space that would join the word to the line.
        if (!empty && line.size() + 1 + word.size() > width) {
            out += line + "\n";
            line = indent;
            empty = true;
        }
        line += (empty ? "" : " ") + word;
        empty = false;
        at = end + 1;
    }
    return out + line + "\n";
}

} // namespace

std::string projection_names() {
    return listed([](const Projection&) { return true; });
}

std::string fov_projection_names() {
    return listed([](const Projection& p) { return p.takes_fov; });
}

std::string projection_help() {
    constexpr std::size_t kWidth = 89;
    const std::string column(25, ' '), names_column(38, ' ');
    std::string text = "  --env-projection NAME  what --env holds:\n";
    for (const Projection* p : projections()) {
        std::string entry = p->holds;
        for (const char* alias : p->aliases) {
            if (alias != nullptr) entry += std::string("; also named ") + alias;
        }
        const std::string name = p->name;
        // The 25 spaces and a name padded to 13 make 38, the indent of the following lines, so
        // "eac" gets 10 spaces. A name of 13 characters or more still gets one.
        text += folded(column + name + std::string(name.size() < 13 ? 13 - name.size() : 1, ' '), entry, kWidth,
                       names_column);
    }
    std::string fovs;
    for (const Projection* p : projections()) {
        if (!p->takes_fov) continue;
        char range[96];
        // Gives, for instance, "fisheye (up to 360, default 180)" and "flat (below 180, default
        // 90)".
        std::snprintf(range, sizeof range, "%s (%s %.9g, default %.9g)", p->name,
                      p->fov_most_included ? "up to" : "below", p->fov_most, p->fov_default);
        fovs += (fovs.empty() ? "" : ", ") + std::string(range);
    }
    // The leads of these last three entries are padded to 25 characters to match the indent in
    // `column`.
    text += folded("  --env-fov DEG          ", "degrees above 0: the field of view of " + fovs, kWidth, column);
    const std::string ordered = listed([](const Projection& p) { return p.takes_face_order; });
    text += folded("  --env-face-order ORDER ",
                   ordered + ": the face at each place of the layout, six letters of r l u d f b as ffmpeg's "
                             "in_forder (default rludfb)",
                   kWidth, column);
    text += folded("  --env-face-rotation R  ",
                   "and each place's face turned 0 to 3 quarters clockwise, six digits as ffmpeg's in_frot "
                   "(default 000000)",
                   kWidth, column);
    return text;
}

int lens_region(const PictureGeometry& g, float raster_x, float raster_y) {
    // Raster y grows upward while the regions' rectangles count y downward, hence the flip.
    const float x = raster_x, y = static_cast<float>(g.height) - raster_y;
    int nearest = 0;
    float best = 1e30f;
    for (int f = 0; f < g.regions; ++f) {
        const CellRect& r = g.rects[f];
        // Zero between the rectangle's sides, otherwise the distance to the nearer one.
        const float dx = x < r.x0 ? r.x0 - x : x > r.x1 ? x - r.x1 : 0.0f;
        const float dy = y < r.y0 ? r.y0 - y : y > r.y1 ? y - r.y1 : 0.0f;
        // Strictly less, so on an edge shared by two regions, where both distances are 0, the
        // lower index wins.
        if (dx + dy < best) best = dx + dy, nearest = f;
    }
    return nearest;
}

bool renders_as_lens(const Projection& p) { return !p.takes_fov; }

std::string no_misfit(int, int) { return ""; }
std::string no_doubt(int, int) { return ""; }
bool never_shaped(int, int) { return false; }
// Levels count from 0, so five levels give 4 as the deepest.
int every_level(const PictureGeometry&, int level_count) { return level_count - 1; }
bool shows_everything(const PictureGeometry&, int, float, float) { return true; }

// One region covering the full frame; the fields special to cube, fisheye and flat pictures keep
// their defaults until the caller sets them.
PictureGeometry whole_picture(int width, int height, double fov_degrees) {
    PictureGeometry g;
    g.width = width, g.height = height, g.fov_degrees = fov_degrees;
    g.regions = 1;
    g.rects[0] = CellRect{0.0f, 0.0f, static_cast<float>(width), static_cast<float>(height)};
    return g;
}

} // namespace korvalx::render
