// SPDX-License-Identifier: Apache-2.0
#include "io/preview_page.h"

#include "io/png/png.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace korvalx::render {

// preview_page_text.cpp, written at build time from preview/korvalx-dome.html.
extern const unsigned char kPreviewPage[];
extern const std::size_t kPreviewPageSize;

namespace {

// The master's element as the page holds it, empty; the build checks that
// the page has it once.
constexpr std::string_view kEmptyMaster =
    R"(<script id="master-data" type="application/octet-stream" data-name="" data-fov=""></script>)";

// Collects a PNG in memory, so that write_preview_page has it complete before it encodes it as
// base64.
class MemorySink final : public ByteSink {
  public:
    void write(const void* data, std::size_t bytes) override {
        const auto* from = static_cast<const unsigned char*>(data);
        // Grows only when a write passes the end: after a seek back the bytes are overwritten in
        // place, and after a seek beyond the end resize fills the gap with zeros.
        if (position_ + bytes > bytes_.size()) bytes_.resize(position_ + bytes);
        std::memcpy(bytes_.data() + position_, from, bytes);
        position_ += bytes;
    }
    std::uint64_t tell() const override { return position_; }
    void seek(std::uint64_t position) override { position_ = static_cast<std::size_t>(position); }
    const std::vector<unsigned char>& bytes() const { return bytes_; }

  private:
    std::vector<unsigned char> bytes_;
    std::size_t position_ = 0;
};

void write_text(ByteSink& sink, std::string_view text) { sink.write(text.data(), text.size()); }

// Base64 of `bytes` into `sink`, a block at a time.
void write_base64(ByteSink& sink, const std::vector<unsigned char>& bytes) {
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string block;
    block.reserve(1 << 16);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t left = bytes.size() - i;
        // Three bytes make 24 bits, cut into four 6-bit digits; missing bytes count as zero and
        // their digits become '='. A last lone byte 0x4D gives 0x4D0000, digits 19 and 16: "TQ==".
        const unsigned value = (unsigned{bytes[i]} << 16) | (left > 1 ? unsigned{bytes[i + 1]} << 8 : 0u) |
                               (left > 2 ? unsigned{bytes[i + 2]} : 0u);
        block += kDigits[(value >> 18) & 63];
        block += kDigits[(value >> 12) & 63];
        block += left > 1 ? kDigits[(value >> 6) & 63] : '=';
        block += left > 2 ? kDigits[value & 63] : '=';
        // The block grows by 4, so it is written at exactly 65532 characters, within what was
        // reserved. Padding can only come in the last group, so the blocks join into one base64
        // text.
        if (block.size() >= (1 << 16) - 4) {
            write_text(sink, block);
            block.clear();
        }
    }
    write_text(sink, block);
}

} // namespace

std::string_view preview_page() { return {reinterpret_cast<const char*>(kPreviewPage), kPreviewPageSize}; }

// Goes through the input once, so the & of a reference it has just added is not escaped again: a&b
// gives a&amp;b.
std::string html_attribute(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

// The PNG is made and the element found before the first byte goes to `sink`, so a failure in
// either leaves it untouched.
void write_preview_page(const ImageView& image, const PreviewMaster& master, TaskRunner& tasks, ByteSink& sink) {
    // Narrower than write_png's own check, which also takes 16-bit samples and 3 channels.
    if (image.type != SampleType::u8 || image.channels != 4) {
        throw std::logic_error("write_preview_page: the master is stored in 8 bits with alpha");
    }
    MemorySink png;
    write_png(image, image.transfer == Transfer::srgb, tasks, png);
    const std::string_view page = preview_page();
    const std::size_t at = page.find(kEmptyMaster);
    if (at == std::string_view::npos) throw std::logic_error("write_preview_page: the page has no master's element");
    std::string fov;
    // NaN or an infinity leaves data-fov empty, as in the installed page.
    if (std::isfinite(master.fov_degrees)) {
        char text[32];
        std::snprintf(text, sizeof text, "%.9g", master.fov_degrees);
        fov = text;
    }
    write_text(sink, page.substr(0, at));
    write_text(sink, R"(<script id="master-data" type="application/octet-stream" data-name=")" +
                         html_attribute(master.name) + R"(" data-fov=")" + fov + R"(">)");
    // No base64 character is '<', so the data cannot close the script element early.
    write_base64(sink, png.bytes());
    write_text(sink, "</script>");
    // Skips the whole empty element with its closing tag, which was written just above.
    write_text(sink, page.substr(at + kEmptyMaster.size()));
}

} // namespace korvalx::render
