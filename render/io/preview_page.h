// SPDX-License-Identifier: Apache-2.0
// -o NAME.html: the dome preview page (preview/korvalx-dome.html, built
// into the command) with the rendered dome master inside it, a PNG in
// base64 that the page opens by itself. One file that needs nothing else.
#ifndef KORVALX_RENDER_IO_PREVIEW_PAGE_H
#define KORVALX_RENDER_IO_PREVIEW_PAGE_H

#include "io/image.h"

#include <string>
#include <string_view>

namespace korvalx::render {

// The page as installed: its master's element empty.
std::string_view preview_page();

// What the page says of its master beside the picture.
struct PreviewMaster {
    std::string name;   // shown in the page's overlay and messages
    double fov_degrees; // the field of view the page shows it at; NaN: the page's default
};

// Writes the page with `image` in it as an 8-bit PNG (`image` is stored
// in 8 bits with alpha, sRGB, as the page reads pictures).
void write_preview_page(const ImageView& image, const PreviewMaster& master, TaskRunner& tasks, ByteSink& sink);

// The page's attribute text for `text`: &, <, >, " and ' as references.
std::string html_attribute(const std::string& text);

} // namespace korvalx::render

#endif
