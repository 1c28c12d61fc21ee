// SPDX-License-Identifier: Apache-2.0
// libFuzzer target on the OpenEXR module's reader (exr_module.cpp built in,
// with the channel and layer choice): any bytes as a file, read as the
// command reads it, with no layer named and with the layer the first byte
// picks from a few usual names. The module either refuses the file with a
// std::runtime_error whose reason is one line, or delivers a picture of
// the size it asked memory for, every byte of which it wrote (two reads
// into memory filled differently give the same bytes), alpha 1 where the
// file has none, in half or float.
#include "fuzz_checks.h"
#include "io/format_module.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" korvalx::render::ImageFormatModule* korvalx_image_module_v3();

namespace {

using korvalx::fuzz::broken;
using korvalx::render::ImageHeader;
using korvalx::render::SampleType;

class SerialTasks final : public korvalx::render::TaskRunner {
  public:
    void run(std::size_t count, const std::function<void(std::size_t)>& task) override {
        for (std::size_t i = 0; i < count; ++i) task(i);
    }
    unsigned threads() const override { return 1; }
};

struct Read {
    bool refused = false;
    std::string reason;
    ImageHeader header, asked;
    int allocations = 0;
    std::vector<unsigned char> pixels;
};

// Small pictures only: the header's claim is refused above this, as the
// command refuses one above --max-env-pixels.
constexpr std::uint64_t kMostPixels = std::uint64_t{1} << 18;

Read read_once(int fd, const std::string& layer, unsigned char fill) {
    Read r;
    const korvalx::render::PixelAllocator allocate = [&](const ImageHeader& h) -> unsigned char* {
        ++r.allocations;
        r.asked = h;
        if (h.width < 1 || h.height < 1) broken("memory asked for an empty picture");
        const std::uint64_t pixels = static_cast<std::uint64_t>(h.width) * static_cast<std::uint64_t>(h.height);
        if (pixels > kMostPixels) throw std::runtime_error("claims more pixels than the fuzzer holds");
        r.pixels.assign(static_cast<std::size_t>(pixels) * 4 * korvalx::render::sample_bytes(h.type), fill);
        return r.pixels.data();
    };
    korvalx::render::ReadSettings settings;
    settings.layer = layer;
    SerialTasks tasks;
    try {
        r.header = korvalx_image_module_v3()->read(fd, "", settings, allocate, tasks);
    } catch (const std::runtime_error& e) {
        r.refused = true;
        r.reason = e.what();
    } catch (const std::bad_alloc&) {
        r.refused = true; // the command says "not enough memory to decode it"
        r.reason = "bad_alloc";
    } catch (const std::length_error&) {
        r.refused = true;
        r.reason = "length_error";
    }
    return r;
}

void check(int fd, const std::string& layer) {
    const Read a = read_once(fd, layer, 0x00), b = read_once(fd, layer, 0xff);
    if (a.refused != b.refused) broken("refused once, read once");
    if (a.refused) {
        if (a.reason.empty() || a.reason.find('\n') != std::string::npos) broken("a reason that is not one line: " + a.reason);
        return;
    }
    if (a.allocations != 1) broken("memory asked for " + std::to_string(a.allocations) + " times");
    const ImageHeader& h = a.header;
    if (h.width != a.asked.width || h.height != a.asked.height || h.type != a.asked.type) {
        broken("a picture of another size or type than the memory asked for");
    }
    if (h.type != SampleType::f16 && h.type != SampleType::f32) broken("an EXR delivered in an integer type");
    if (!h.alpha_associated) broken("EXR colour not associated");
    if (a.pixels != b.pixels) broken("bytes the module did not write (they follow the memory's fill)");
    if (!h.has_alpha) {
        const std::size_t sample = korvalx::render::sample_bytes(h.type);
        const std::uint32_t one = h.type == SampleType::f16 ? 0x3c00u : 0x3f800000u;
        for (std::size_t at = 3 * sample; at < a.pixels.size(); at += 4 * sample) {
            std::uint32_t v = 0;
            std::memcpy(&v, a.pixels.data() + at, sample);
            if (v != one) broken("alpha other than 1 in a picture without alpha");
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const int fd = memfd_create("exr", MFD_CLOEXEC);
    if (fd < 0) broken("no memfd");
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) broken("cannot fill the memfd");
        done += static_cast<std::size_t>(n);
    }
    check(fd, "");
    if (size > 0) {
        static const char* const kLayers[] = {"beauty", "ViewLayer.Combined", "rgba", "diffuse", "left", "depth"};
        check(fd, kLayers[data[size - 1] % (sizeof kLayers / sizeof kLayers[0])]);
    }
    close(fd);
    return 0;
}
