// SPDX-License-Identifier: Apache-2.0
#include "io/channel_layers.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace korvalx::render {
namespace {

struct Layer {
    std::size_t part = 0;
    std::string name;
    std::string own;                   // the channels' own layer, without the part's name
    bool unnamed = false;              // plain channels (no layer of their own)
    std::vector<std::size_t> channels; // into the part's channels, in the file's order
};

// Only a is lowered, so b must be given in lower case. Both must end together: "Re" against "red"
// stops at i = 2 with b[2] still 'd', which is no match.
bool same_word(const std::string& a, const char* b) {
    std::size_t i = 0;
    for (; i < a.size() && b[i] != '\0'; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
    return i == a.size() && b[i] == '\0';
}

std::string last_part(const std::string& name) {
    const std::size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(dot + 1);
}

// Empty for a name without a dot, which is how layers_of recognises a plain channel.
std::string prefix_of(const std::string& name) {
    const std::size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(0, dot);
}

// Names as messages show them: one line, whatever bytes the file holds.
std::string printable(const std::string& name) {
    std::string out;
    // The cast is needed because isprint is undefined for the negative values a signed char can
    // hold.
    for (const char c : name) out += std::isprint(static_cast<unsigned char>(c)) ? c : '?';
    return out;
}

// Groups the channels in one pass; layers come out in the order their first channel appears, which
// is also the order messages list them in.
std::vector<Layer> layers_of(const std::vector<FilePart>& parts) {
    std::vector<Layer> layers;
    const bool several = parts.size() > 1;
    bool unnamed_found = false;
    for (std::size_t p = 0; p < parts.size(); ++p) {
        // A skipped part still uses up its index, so Layer::part stays valid for the caller's full
        // vector.
        if (!parts[p].readable) continue;
        const std::string& part_name = parts[p].name;
        for (std::size_t c = 0; c < parts[p].channels.size(); ++c) {
            const std::string prefix = prefix_of(parts[p].channels[c].name);
            std::string name = prefix;
            if (several && !part_name.empty()) {
                // For part left: R becomes left, diffuse.R becomes left.diffuse, and
                // left.diffuse.R keeps left.diffuse. The dot in the comparison keeps a prefix such
                // as leftover from passing as one that already begins with the part's name.
                if (prefix.empty()) name = part_name;
                else if (prefix != part_name && prefix.rfind(part_name + ".", 0) != 0) name = part_name + "." + prefix;
            }
            // The part is compared as well as the name, because a layer's channel indices refer to
            // one part only.
            auto it = std::find_if(layers.begin(), layers.end(),
                                   [&](const Layer& l) { return l.part == p && l.name == name; });
            if (it == layers.end()) {
                Layer layer;
                layer.part = p;
                layer.name = name;
                layer.own = prefix;
                // Set on one layer at most, even when several parts have plain channels;
                // choose_channels relies on this when it keeps a single unnamed pointer.
                layer.unnamed = prefix.empty() && !unnamed_found;
                unnamed_found = unnamed_found || prefix.empty();
                layers.push_back(layer);
                // push_back may have moved the vector's storage, so the iterator is taken afresh.
                it = layers.end() - 1;
            }
            it->channels.push_back(c);
        }
    }
    return layers;
}

// The layer's channel for each of R, G, B, A and grey (Y), by the last part
// of its name; -1: none.
struct Roles {
    std::array<int, 4> rgba{-1, -1, -1, -1};
    int grey = -1;
    // Alpha alone does not count as colour, so a layer with just A does not compete with one that
    // holds a picture.
    bool colour() const { return rgba[0] >= 0 || rgba[1] >= 0 || rgba[2] >= 0 || grey >= 0; }
};

// The stored numbers index part.channels, not layer.channels. When several channels fit a role,
// the first in the file's order wins.
Roles roles_of(const FilePart& part, const Layer& layer) {
    Roles roles;
    const auto find = [&](const char* exact) {
        for (const std::size_t c : layer.channels)
            if (last_part(part.channels[c].name) == exact) return static_cast<int>(c);
        return -1;
    };
    const auto find_word = [&](const char* word) {
        for (const std::size_t c : layer.channels)
            if (same_word(last_part(part.channels[c].name), word)) return static_cast<int>(c);
        return -1;
    };
    const char* const upper[] = {"R", "G", "B", "A"};
    const char* const lower[] = {"r", "g", "b", "a"};
    const char* const words[] = {"red", "green", "blue", "alpha"};
    // Lower-case letters count only as a full set, which also governs a: a layer with just b and a
    // gets no roles from them.
    const bool lower_rgb = find("r") >= 0 && find("g") >= 0 && find("b") >= 0;
    for (std::size_t i = 0; i < 4; ++i) {
        int c = find(upper[i]);
        if (c < 0) c = find_word(words[i]);
        if (c < 0 && lower_rgb) c = find(lower[i]);
        roles.rgba[i] = c;
    }
    if (find("X") < 0 && find("Z") < 0) roles.grey = find("Y");
    return roles;
}

std::string list_of(const std::vector<const Layer*>& layers) {
    std::string text;
    for (const Layer* l : layers) text += (text.empty() ? "" : ", ") + (l->name.empty() ? "(unnamed)" : printable(l->name));
    return text;
}

ChannelChoice choice_from(const FilePart& part, const Layer& layer, std::size_t file_parts) {
    ChannelChoice choice;
    choice.part = layer.part;
    choice.layer = layer.name;
    const Roles roles = roles_of(part, layer);
    const auto name_of = [&](int c) { return part.channels[static_cast<std::size_t>(c)].name; };
    // Any of R, G, B outranks Y, and a missing one leaves its source empty. Alpha without Y also
    // comes here and sets only source[3]; alpha with Y goes to the grey branch.
    if (roles.rgba[0] >= 0 || roles.rgba[1] >= 0 || roles.rgba[2] >= 0 || (roles.rgba[3] >= 0 && roles.grey < 0)) {
        for (std::size_t i = 0; i < 4; ++i)
            if (roles.rgba[i] >= 0) choice.source[i] = name_of(roles.rgba[i]);
    } else if (roles.grey >= 0) {
        choice.grey = true;
        choice.source[0] = name_of(roles.grey);
        if (roles.rgba[3] >= 0) choice.source[3] = name_of(roles.rgba[3]);
    } else {
        // Nothing named: subsampled channels cannot share the RGBA layout;
        // the rest in the file's (alphabetical) order.
        std::vector<std::string> first;
        for (const std::size_t c : layer.channels)
            if (first.size() < 4 && !part.channels[c].subsampled()) first.push_back(part.channels[c].name);
        if (first.empty()) throw std::runtime_error("no channel that is not subsampled");
        // One or two channels read as grey, the second going to the alpha slot at index 3; three
        // or four fill R, G, B, A in turn.
        choice.grey = first.size() <= 2;
        if (choice.grey) {
            choice.source[0] = first[0];
            if (first.size() == 2) choice.source[3] = first[1];
        } else {
            for (std::size_t i = 0; i < first.size(); ++i) choice.source[i] = first[i];
        }
    }
    for (const std::string& name : choice.source) {
        if (name.empty()) continue;
        // The names were copied from this same part, so the search always finds a channel and the
        // result is used without a check against end().
        const auto channel = std::find_if(part.channels.begin(), part.channels.end(),
                                          [&](const FileChannel& c) { return c.name == name; });
        if (channel->subsampled()) {
            throw std::runtime_error("channel " + printable(name) + " is subsampled (" +
                                     std::to_string(channel->x_sampling) + "x" + std::to_string(channel->y_sampling) +
                                     "), which is not supported");
        }
        choice.used.push_back(name);
    }
    // A one-part file whose channels are all used gets no note. With R, G, B, A and Z in one part
    // it reads "5 channels: using R, G, B, A".
    if (choice.used.size() < part.channels.size() || file_parts > 1) {
        choice.note = std::to_string(part.channels.size()) + " channels";
        if (file_parts > 1) {
            choice.note += " of part " + printable(part.name) + " (" + std::to_string(layer.part + 1) + " of " +
                           std::to_string(file_parts) + " parts)";
        }
        choice.note += ": using ";
        for (std::size_t i = 0; i < choice.used.size(); ++i) choice.note += (i ? ", " : "") + printable(choice.used[i]);
    }
    return choice;
}

} // namespace

ChannelChoice choose_channels(const std::vector<FilePart>& parts, const std::string& wanted) {
    const std::vector<Layer> layers = layers_of(parts);
    if (layers.empty()) {
        // Unreadable parts yield no layers, so the reason tells a file with deep data from one
        // that has no channels at all.
        const bool deep = std::any_of(parts.begin(), parts.end(), [](const FilePart& p) { return !p.readable; });
        throw std::runtime_error(deep ? "deep OpenEXR images are not supported" : "no channels");
    }
    // These point into layers, which is const and outlives them, so they stay valid until
    // choice_from has run.
    std::vector<const Layer*> all, colour;
    const Layer* unnamed = nullptr;
    bool unnamed_colour = false;
    for (const Layer& l : layers) {
        all.push_back(&l);
        const bool holds_colour = roles_of(parts[l.part], l).colour();
        if (holds_colour) colour.push_back(&l);
        if (l.unnamed) {
            unnamed = &l;
            unnamed_colour = holds_colour;
        }
    }
    const Layer* chosen = nullptr;
    if (!wanted.empty()) {
        // The full listed name goes first; the shorter own name is tried only if this finds
        // nothing.
        for (const Layer& l : layers)
            if (l.name == wanted) chosen = &l;
        // The channels' own layer name, where only one part has it.
        std::size_t own = 0;
        // With parts left and right both holding diffuse, own reaches 2 and "diffuse" is refused
        // as ambiguous, while "left.diffuse" has already matched above.
        for (const Layer& l : layers)
            if (chosen == nullptr && l.own == wanted) ++own;
        for (const Layer& l : layers)
            if (chosen == nullptr && own == 1 && l.own == wanted) chosen = &l;
        if (chosen == nullptr) {
            throw std::runtime_error("no layer '" + printable(wanted) + "' (--env-layer); its layers: " + list_of(all));
        }
    } else if (unnamed_colour) {
        chosen = unnamed;
    } else if (colour.size() == 1) {
        // An unnamed layer may exist here too, but without colour: plain Z beside Combined.R,
        // Combined.G and Combined.B selects Combined.
        chosen = colour.front();
    } else if (colour.empty() && (unnamed != nullptr || layers.size() == 1)) {
        // No colour anywhere: the plain channels (alpha, depth, ...) as they are.
        chosen = unnamed != nullptr ? unnamed : &layers.front();
    } else if (colour.empty()) {
        throw std::runtime_error("which layer? none holds colour and none is unnamed; its layers: " + list_of(all) +
                                 "; name one with --env-layer");
    } else {
        // At least two layers hold colour here, and the unnamed one is not among them, so only
        // those with colour are listed to pick from.
        throw std::runtime_error("which layer? " + std::to_string(colour.size()) + " hold colour" +
                                 (unnamed != nullptr ? " and the unnamed one none" : " and none is unnamed") + ": " +
                                 list_of(colour) + "; name one with --env-layer");
    }
    return choice_from(parts[chosen->part], *chosen, parts.size());
}

} // namespace korvalx::render
