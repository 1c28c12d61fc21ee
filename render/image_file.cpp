/*
 * Turns a buffer of four floats per pixel into a picture file whose format and sample type follow
 * the path's extension. The picture is written under a hidden temporary name in the target's
 * folder and renamed over the target only once it is complete, so a failed write leaves an earlier
 * picture as it was. The temporary name is also kept in one process-wide buffer, from which the
 * signal handler deletes the file on interruption. That buffer holds a single name, so writes must
 * not overlap, and the handler acts only after install_interrupt_cleanup has run.
 */
#include "image_file.h"

#include <OpenImageIO/imageio.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace korvalx::render {
namespace {

std::string extension_of(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    const std::size_t dot = path.find_last_of('.');
    // A dot before the last slash belongs to a folder: "shots.v2/frame" has no extension, while
    // "shots.v2/frame.PNG" gives ".png".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    std::string ext = path.substr(dot);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext;
}

// The temporary file being written, for the signal handler.
char g_temp_path[4096] = {0};

// Restricted to unlink and _exit, which POSIX allows inside a signal handler; exit would run
// destructors and flush streams in the middle of whatever was interrupted. The status follows the
// shell convention, so SIGINT (2) ends with 130.
extern "C" void remove_temp_and_exit(int signal_number) {
    if (g_temp_path[0] != '\0') unlink(g_temp_path);
    _exit(128 + signal_number);
}

// Clamped to [0, 1] and rounded; NaN becomes 0.
template <typename T>
T quantise(float value) {
    constexpr float kMax = static_cast<float>(std::numeric_limits<T>::max());
    // Negated so that a NaN, for which every comparison is false, returns here and never reaches
    // the integer cast, where it would be undefined.
    if (!(value > 0.0f)) return 0;
    if (!(value < 1.0f)) return static_cast<T>(kMax);
    // Adding a half makes the truncating cast round: for 8 bits, 0.5 becomes 127.5 + 0.5 = 128.
    return static_cast<T>(value * kMax + 0.5f);
}

} // namespace

std::string folder_of(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    // "/a.png" has its only slash at 0, where substr would give an empty folder, so the root is
    // returned by name.
    return slash == 0 ? "/" : path.substr(0, slash);
}

PixelFormat pixel_format_for(const std::string& path) {
    const std::string ext = extension_of(path);
    if (ext == ".png" || ext == ".jpg" || ext == ".jpeg") return PixelFormat::uint8;
    if (ext == ".tif" || ext == ".tiff") return PixelFormat::uint16;
    if (ext == ".exr") return PixelFormat::float32;
    throw std::invalid_argument("-o " + path + ": unknown picture format '" + ext +
                                "'; use .png, .exr, .tif or .jpg");
}

void check_writable(const std::string& path) {
    const std::string folder = folder_of(path);
    // access() says yes to root everywhere; creating a probe file does not lie.
    std::string probe = folder + "/.korvalx-write-check-" + std::to_string(getpid());
    // O_EXCL fails when the name already exists, so the unlink below removes only a file this call
    // created.
    const int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) {
        throw std::runtime_error("-o " + path + ": cannot write in " + folder + ": " + std::strerror(errno));
    }
    close(fd);
    unlink(probe.c_str());
}

void install_interrupt_cleanup() {
    struct sigaction action {};
    action.sa_handler = remove_temp_and_exit;
    sigemptyset(&action.sa_mask);
    for (const int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &action, nullptr);
}

void write_image(const std::string& path, int width, int height, const std::vector<float>& rgba) {
    // Runs first because it throws on an unknown extension, before anything is created on disk.
    const PixelFormat format = pixel_format_for(path);
    const bool jpeg = extension_of(path) == ".jpg" || extension_of(path) == ".jpeg";
    // Created for the target's name, so the format follows its extension.
    auto output = OIIO::ImageOutput::create(path);
    if (!output) {
        throw std::runtime_error("-o " + path + ": " + OIIO::geterror());
    }
    const int channels = jpeg ? 3 : 4; // JPEG has no alpha
    const OIIO::TypeDesc type = format == PixelFormat::float32 ? OIIO::TypeDesc::FLOAT
                                : format == PixelFormat::uint16 ? OIIO::TypeDesc::UINT16
                                                                : OIIO::TypeDesc::UINT8;
    OIIO::ImageSpec header(width, height, channels, type);
    if (channels == 4) header.alpha_channel = 3;
    // No per-row filter search: on rendered noise it costs more than it saves.
    header.attribute("png:filter", 8 /* PNG_FILTER_NONE */);
    header.attribute("png:compressionLevel", 1);

    const std::size_t slash = path.find_last_of('/');
    // The same folder keeps the rename within one file system, where it replaces the target in one
    // step. For "out/a.png" and process 42 this gives "out/.a.png.tmp-42".
    const std::string temp = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "." +
                             path.substr(slash == std::string::npos ? 0 : slash + 1) + ".tmp-" +
                             std::to_string(getpid());
    // A length equal to the buffer's is refused too, as the copy below needs one more byte for the
    // terminator.
    if (temp.size() >= sizeof g_temp_path) {
        throw std::runtime_error("-o " + path + ": path too long");
    }
    // Recorded before the file is opened, so an interrupt at any point of the writing finds the
    // name.
    std::memcpy(g_temp_path, temp.c_str(), temp.size() + 1);

    // Quantised here in one pass: the library's own per-scanline conversion
    // hands every row to its thread pool, which costs more than the render.
    const std::size_t pixels = static_cast<std::size_t>(width) * height;
    std::vector<std::uint8_t> bytes8;
    std::vector<std::uint16_t> bytes16;
    // These defaults serve the float format, which has four channels and hands the caller's pixels
    // over unconverted; the integer branches replace all three values.
    const void* data = rgba.data();
    OIIO::TypeDesc data_type = OIIO::TypeDesc::FLOAT;
    OIIO::stride_t pixel_stride = 4 * sizeof(float);
    if (format == PixelFormat::uint8) {
        bytes8.resize(pixels * channels);
        // The source steps by four floats and the target by its channel count, so for JPEG the
        // alpha at i * 4 + 3 is skipped.
        for (std::size_t i = 0; i < pixels; ++i)
            for (int c = 0; c < channels; ++c) bytes8[i * channels + c] = quantise<std::uint8_t>(rgba[i * 4 + c]);
        data = bytes8.data();
        data_type = OIIO::TypeDesc::UINT8;
        pixel_stride = channels;
    } else if (format == PixelFormat::uint16) {
        bytes16.resize(pixels * channels);
        for (std::size_t i = 0; i < pixels; ++i)
            for (int c = 0; c < channels; ++c) bytes16[i * channels + c] = quantise<std::uint16_t>(rgba[i * 4 + c]);
        data = bytes16.data();
        data_type = OIIO::TypeDesc::UINT16;
        pixel_stride = channels * 2;
    }
    // The chain stops at the first failure. Closing counts as part of the write, since an encoder
    // may only then flush its last data.
    bool ok = output->open(temp, header) && output->write_image(data_type, data, pixel_stride) && output->close();
    // The message has to be fetched before the reset below destroys the writer that holds it.
    std::string why = ok ? std::string() : output->geterror();
    output.reset();
    if (ok && std::rename(temp.c_str(), path.c_str()) != 0) {
        ok = false;
        why = std::strerror(errno);
    }
    if (!ok) {
        unlink(temp.c_str());
        g_temp_path[0] = '\0';
        throw std::runtime_error("-o " + path + ": cannot write picture: " + (why.empty() ? "unknown error" : why));
    }
    g_temp_path[0] = '\0';
}

} // namespace korvalx::render
