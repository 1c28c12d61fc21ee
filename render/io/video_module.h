// SPDX-License-Identifier: Apache-2.0
// Video files, read and written through FFmpeg's libraries in a module of
// their own (korvalx-video.so), opened only when --env or -o names a video,
// as the picture formats' modules are (format_module.h): the command and
// the shader library link nothing of FFmpeg.
//
// Frames are read in presentation order and converted once each, from the
// stream's YUV (or RGB) to 16-bit RGBA with libswscale, full chroma
// interpolation, accurate rounding and bit-exact arithmetic, with the
// stream's own matrix and range: the pixels ffmpeg gives a still of that
// frame extracted to 16-bit PNG with the same flags.
#ifndef KORVALX_RENDER_IO_VIDEO_MODULE_H
#define KORVALX_RENDER_IO_VIDEO_MODULE_H

#include "io/image.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace korvalx::render {

// What the video stream says of itself.
struct VideoInfo {
    int stream_index = 0;   // the video stream's, among the file's streams
    int width = 0, height = 0;
    int bits = 8;           // of the stream's samples
    bool has_alpha = false; // the stream's pixels carry alpha
    std::int64_t frames = 0;            // what the container says (0: not said)
    int rate_num = 0, rate_den = 1;     // frames a second, as the container gives it
    int time_base_num = 1, time_base_den = 1;
    int primaries = 2;                  // FFmpeg's AVColorPrimaries (2: unspecified)
    ColourTag colour;                   // the transfer, as a still of a frame would say it, and the
                                        // primaries' chromaticities where they are known (not for 2)
    std::string description;            // "h264 yuv420p 8-bit, BT.709 matrix, limited range, ..."
    std::string assumed;                // what the stream does not say and was assumed ("" when all was said)
};

// When a frame is shown, in the stream's time base.
struct VideoFrameTime {
    std::int64_t pts = 0;
    std::int64_t duration = 0; // 0: not known
};

// Thrown with a reason that already names the frame ("frame 23 (0.920 s): ...").
class VideoReader {
  public:
    virtual ~VideoReader() = default;
    virtual const VideoInfo& info() const = 0;
    // The frames the file holds, counted from its packets (read once, on
    // the first call; nothing is decoded).
    virtual std::int64_t count_frames() = 0;
    // Frame `number` (from 1, in presentation order) into 16-bit RGBA
    // (alpha 65535 where the stream has none) at `allocate`'s memory.
    // Frames are asked for in increasing order; one after the last read is
    // decoded on, one further ahead is reached by seeking to the key frame
    // before it and decoding forward, the packets after the seek checked
    // against those counted (else decoded from the first frame): frame n is
    // always the whole read's n-th. False when the video has no such frame.
    virtual bool read(int number, const PixelAllocator& allocate, VideoFrameTime& time) = 0;
};

struct VideoSettings {
    std::string codec = "h264"; // h264, hevc, prores, prores4444, ffv1
    int crf = -1;               // -1: the codec's default here (h264 16, hevc 20)
    int transfer = 1;           // FFmpeg's AVColorTransferCharacteristic the pixels are encoded with
    int primaries = 1;          // ... and their AVColorPrimaries
    // A range of the source's frames (--frames): the output starts at 0 and
    // the other streams are copied for that range's time alone. Otherwise
    // the source's timestamps are kept and its other streams copied whole.
    bool ranged = false;
    unsigned threads = 0; // the command's threads; 1: the encoder and its conversion on one thread too
};

// The pixels a writer takes, as the film stores them.
struct VideoPixels {
    SampleType type = SampleType::u8; // u8 or u16
    int channels = 3;                 // 3, or 4 with alpha (unassociated)
};

class VideoWriter {
  public:
    virtual ~VideoWriter() = default;
    // Encodes one frame shown at `time` (the source's time base and
    // timestamps); frames come in order.
    virtual void write(const ImageView& picture, const VideoFrameTime& time) = 0;
    // Drains the encoder, copies the rest of the source's other streams and
    // ends the file. Nothing is complete before this returns.
    virtual void finish() = 0;
    // One line each for what of the source is not copied, and why.
    virtual std::vector<std::string> notes() const = 0;
};

class VideoModule {
  public:
    virtual ~VideoModule() = default;
    virtual std::unique_ptr<VideoReader> open(const std::string& path, unsigned threads) = 0;
    // What the writer for `settings` wants from the film, and the refusal
    // of a container that cannot hold the codec (std::runtime_error).
    virtual VideoPixels pixels_for(const std::string& extension, const VideoSettings& settings, int source_bits) = 0;
    // A writer of `extension` (".mp4", ".mov", ".mkv") into `sink`, which
    // must seek: the video of width x height at the source's frame rate
    // and time base, and every other stream of `source_path` copied as it
    // is (audio, subtitles), its chapters and tags with it.
    virtual std::unique_ptr<VideoWriter> create(const std::string& extension, const VideoSettings& settings,
                                                const std::string& source_path, const VideoInfo& source,
                                                int width, int height, ByteSink& sink) = 0;
};

// BT.709's curve (and the other broadcast curves, which FFmpeg treats as
// it) as a pure power: the gamma FFmpeg's PNG writer tags a still of such a
// frame with (gAMA 0.50994), so that a frame and its still decode alike.
constexpr double kBroadcastVideoGamma = 100000.0 / 50994.0;

// The codec names --video-codec takes, for messages.
inline const char* video_codec_names() { return "h264, hevc, prores, prores4444, ffv1"; }

} // namespace korvalx::render

extern "C" {
using KorvalxVideoModuleEntry = korvalx::render::VideoModule* (*)();
}
#define KORVALX_VIDEO_MODULE_ENTRY "korvalx_video_module_v1"

#endif
