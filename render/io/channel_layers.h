// SPDX-License-Identifier: Apache-2.0
// Which of a file's channels make its picture, by their names: the rule the
// OpenEXR and OpenImageIO modules share (each builds this file in).
//
// A channel's name is its layer and its last part, split at the last dot
// ("ViewLayer.Combined.R" is R of layer ViewLayer.Combined). In a file of
// several parts (OpenEXR multi-part), a part's name is the layer of its
// plain channels and goes before a layer name of its own that does not
// already begin with it. The picture is taken from the layer --env-layer
// names (as listed, or by the channels' own layer name where only one part
// has it); else from the unnamed layer (plain channels; in a multi-part file
// those of the first part that has them) when it holds colour; else from
// the only layer that holds colour; when none does, from the unnamed layer
// or the only layer there is; else the file is refused with its layers
// listed.
//
// Within the layer: R, G, B, A, or red, green, blue, alpha in any case; r,
// g, b (all three) and a in lower case; Y alone (not beside X or Z, where it
// is a coordinate) as grey. A layer with none of them gives its first four
// channels in the file's order (one as grey, two as grey and alpha).
#ifndef KORVALX_RENDER_IO_CHANNEL_LAYERS_H
#define KORVALX_RENDER_IO_CHANNEL_LAYERS_H

#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace korvalx::render {

struct FileChannel {
    std::string name;
    int x_sampling = 1, y_sampling = 1;
    bool subsampled() const { return x_sampling != 1 || y_sampling != 1; }
};

struct FilePart {
    std::string name;       // a multi-part file's part name; empty otherwise
    bool readable = true;   // false: a part that holds no flat picture (deep data)
    std::vector<FileChannel> channels; // in the file's order
};

struct ChannelChoice {
    std::size_t part = 0;
    std::string layer;                  // as listed; empty: the unnamed layer of a one-part file
    std::array<std::string, 4> source;  // the file channel for R, G, B, A; empty: filled (0, alpha 1)
    bool grey = false;                  // source[0] is copied to G and B
    std::vector<std::string> used;      // the channels read, R to A
    std::string note;                   // what was left out, when anything was; empty otherwise
};

// `wanted`: the layer --env-layer names, empty when none is. Throws
// std::runtime_error with a one-line reason (no file name).
ChannelChoice choose_channels(const std::vector<FilePart>& parts, const std::string& wanted);

} // namespace korvalx::render

#endif
