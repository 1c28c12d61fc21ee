// SPDX-License-Identifier: Apache-2.0
// korvalx-video.so: video files through FFmpeg's libraries (libavformat,
// libavcodec, libswscale, libavutil). Frames are decoded in presentation
// order and converted once each to 16-bit RGBA; pictures are encoded and
// muxed into the command's own checked, atomic write (a ByteSink), with
// every other stream of the source copied beside them as it is.
#include "io/video_module.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace korvalx::render {
namespace {

// FFmpeg's own log stays quiet; its last error line is kept for each
// thread, as the reason of a failure that its return code alone says too
// little about. (A map rather than thread-local storage: that would tie
// the module to the dynamic loader's own library.)
std::mutex g_log_mutex;
std::map<std::thread::id, std::string> g_last_error;

void log_callback(void*, int level, const char* format, va_list args) {
    if (level > AV_LOG_ERROR) return;
    char line[512];
    std::vsnprintf(line, sizeof line, format, args);
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (text.empty()) return;
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_last_error[std::this_thread::get_id()] = text;
}

void quiet_logs() {
    // A function-local static, not std::call_once, which keeps its
    // callable in thread-local storage.
    static const bool set = [] {
        av_log_set_level(AV_LOG_ERROR);
        av_log_set_callback(log_callback);
        return true;
    }();
    (void)set;
}

std::string take_last_error() {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    const auto found = g_last_error.find(std::this_thread::get_id());
    if (found == g_last_error.end()) return "";
    std::string text = std::move(found->second);
    g_last_error.erase(found);
    return text;
}

std::string reason(int error) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(error, text, sizeof text);
    std::string out = text;
    const std::string last = take_last_error();
    if (!last.empty() && last != out) out += " (" + last + ")";
    return out;
}

// AV_TIME_BASE_Q, which is a C compound literal.
constexpr AVRational kMicroseconds{1, AV_TIME_BASE};

std::string seconds_text(std::int64_t pts, AVRational tb) {
    if (pts == AV_NOPTS_VALUE) return "time unknown";
    char text[48];
    std::snprintf(text, sizeof text, "%.3f s", static_cast<double>(pts) * av_q2d(tb));
    return text;
}

constexpr double kBroadcastGamma = kBroadcastVideoGamma;

ColourTag transfer_tag(AVColorTransferCharacteristic trc) {
    ColourTag tag;
    const char* name = av_color_transfer_name(trc);
    tag.name = std::string("transfer ") + (name ? name : "unknown");
    switch (trc) {
    case AVCOL_TRC_BT709:
    case AVCOL_TRC_SMPTE170M:
    case AVCOL_TRC_SMPTE240M:
    case AVCOL_TRC_BT1361_ECG:
    case AVCOL_TRC_BT2020_10:
    case AVCOL_TRC_BT2020_12:
        tag.transfer = Transfer::gamma;
        tag.gamma = static_cast<float>(kBroadcastGamma);
        break;
    case AVCOL_TRC_GAMMA22:
        tag.transfer = Transfer::gamma;
        tag.gamma = 2.2f;
        break;
    case AVCOL_TRC_GAMMA28:
        tag.transfer = Transfer::gamma;
        tag.gamma = 2.8f;
        break;
    case AVCOL_TRC_LINEAR: tag.transfer = Transfer::linear; break;
    case AVCOL_TRC_IEC61966_2_1: tag.transfer = Transfer::srgb; break;
    case AVCOL_TRC_SMPTE2084: tag.transfer = Transfer::pq; break;
    case AVCOL_TRC_ARIB_STD_B67: tag.transfer = Transfer::hlg; break;
    default: tag.transfer = Transfer::unknown; break; // unspecified, logarithmic, ...: the format's default
    }
    return tag;
}

// The CIE xy of a stream's primaries and white (ITU-T H.273's table), which
// the environment converts to Rec.709 in linear light. False for none said
// (Rec.709 then, as players take it) and for those not RGB primaries
// (SMPTE ST 428's XYZ) or not known here.
bool primaries_xy(AVColorPrimaries primaries, std::array<float, 8>& xy) {
    constexpr float kD65x = 0.3127f, kD65y = 0.3290f;
    switch (primaries) {
    case AVCOL_PRI_BT709: xy = {0.640f, 0.330f, 0.300f, 0.600f, 0.150f, 0.060f, kD65x, kD65y}; return true;
    case AVCOL_PRI_BT470BG: xy = {0.64f, 0.33f, 0.29f, 0.60f, 0.15f, 0.06f, kD65x, kD65y}; return true;
    case AVCOL_PRI_SMPTE170M:
    case AVCOL_PRI_SMPTE240M: xy = {0.630f, 0.340f, 0.310f, 0.595f, 0.155f, 0.070f, kD65x, kD65y}; return true;
    case AVCOL_PRI_BT2020: xy = {0.708f, 0.292f, 0.170f, 0.797f, 0.131f, 0.046f, kD65x, kD65y}; return true;
    case AVCOL_PRI_SMPTE431: xy = {0.680f, 0.320f, 0.265f, 0.690f, 0.150f, 0.060f, 0.314f, 0.351f}; return true;
    case AVCOL_PRI_SMPTE432: xy = {0.680f, 0.320f, 0.265f, 0.690f, 0.150f, 0.060f, kD65x, kD65y}; return true;
    default: return false;
    }
}

bool is_rgb(AVPixelFormat format) {
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
    return d != nullptr && (d->flags & AV_PIX_FMT_FLAG_RGB) != 0;
}

bool is_full_range_format(AVPixelFormat f) {
    return f == AV_PIX_FMT_YUVJ420P || f == AV_PIX_FMT_YUVJ422P || f == AV_PIX_FMT_YUVJ444P ||
           f == AV_PIX_FMT_YUVJ440P || f == AV_PIX_FMT_YUVJ411P;
}

// How a frame's YUV becomes RGB: its matrix and range, or what is assumed
// where the stream says nothing (BT.709 for HD sizes, BT.601 below, as
// players do; limited range).
struct YuvRule {
    int matrix = AVCOL_SPC_BT709; // the index sws_getCoefficients takes
    bool full_range = false;
    std::string assumed;
};

YuvRule yuv_rule(AVPixelFormat format, AVColorSpace space, AVColorRange range, int height) {
    YuvRule rule;
    if (is_rgb(format)) {
        // libswscale takes RGB into planar RGB through YUV, by the source's
        // matrix and out by the table of the destination: the two must be
        // one matrix, in full range, or saturated colours shift (a green
        // of 253 came out 212).
        rule.matrix = SWS_CS_DEFAULT;
        rule.full_range = true;
        return rule;
    }
    switch (space) {
    case AVCOL_SPC_BT709:
    case AVCOL_SPC_FCC:
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M:
    case AVCOL_SPC_SMPTE240M:
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: rule.matrix = space; break;
    default:
        rule.matrix = height > 576 ? AVCOL_SPC_BT709 : AVCOL_SPC_BT470BG;
        rule.assumed = height > 576 ? "the BT.709 matrix (an HD size)" : "the BT.601 matrix (an SD size)";
    }
    if (range == AVCOL_RANGE_JPEG || is_full_range_format(format)) {
        rule.full_range = true;
    } else if (range != AVCOL_RANGE_MPEG) {
        rule.assumed += std::string(rule.assumed.empty() ? "" : ", ") + "limited range";
    }
    return rule;
}

const char* matrix_text(int matrix) {
    switch (matrix) {
    case AVCOL_SPC_BT709: return "BT.709 matrix";
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M: return "BT.601 matrix";
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: return "BT.2020 matrix";
    case AVCOL_SPC_FCC: return "FCC matrix";
    case AVCOL_SPC_SMPTE240M: return "SMPTE 240M matrix";
    default: return "matrix unknown";
    }
}

// The planar 16-bit RGB a frame of `format` is converted to, but for RGB
// that is already planar or of 8 bits: it goes to planar RGB of its own
// depth, which libswscale copies as it is, and is widened here by repeating
// its bits (8 bits x 257, 10 bits v << 6 | v >> 4), as ffmpeg's 16-bit RGB
// stills have it. libswscale's own widening into 16 bits multiplies 8 bits
// by 256 (255 would not be 65535) and scales 10 bits to other codes (1023
// gives 65489, 1 gives 51).
AVPixelFormat planar_format(AVPixelFormat format) {
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
    const bool alpha = d != nullptr && (d->flags & AV_PIX_FMT_FLAG_ALPHA);
    if (is_rgb(format) && d != nullptr && d->comp[0].depth <= 8) return alpha ? AV_PIX_FMT_GBRAP : AV_PIX_FMT_GBRP;
    if (is_rgb(format) && d != nullptr && (d->flags & AV_PIX_FMT_FLAG_PLANAR) && d->comp[0].depth > 8 &&
        d->comp[0].depth < 16) {
        const std::string name = (alpha ? "gbrap" : "gbrp") + std::to_string(d->comp[0].depth) + "le";
        const AVPixelFormat same_depth = av_get_pix_fmt(name.c_str());
        if (same_depth != AV_PIX_FMT_NONE) return same_depth;
    }
    return alpha ? AV_PIX_FMT_GBRAP16LE : AV_PIX_FMT_GBRP16LE;
}

// The bits a sample of `format`'s planes holds: 8, 9 to 15 (widened to 16
// by repeating them), or 16.
int planar_depth(AVPixelFormat format) {
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
    return d != nullptr ? d->comp[0].depth : 16;
}

// A packet of the video stream as counted: its times, its place in the
// file (-1: not known) and whether it is a key frame.
struct FrameEntry {
    std::int64_t pts = 0, dts = 0, pos = -1;
    bool key = false;
};

constexpr int kConvertFlags = SWS_BICUBIC | SWS_FULL_CHR_H_INT | SWS_ACCURATE_RND | SWS_BITEXACT;
// The rows converted and interleaved at a time: their planes (a 4K
// frame's 16 rows, 360 KiB) stay in the thread's cache between the two.
constexpr int kConvertRows = 16;
// What a frame of FFmpeg's gives libswscale past its last row (16 bytes and
// its alignment), with room to spare, and that alignment (of AVX-512).
constexpr std::size_t kSwscaleReadsPast = 256;
constexpr std::size_t kFrameAlign = 64;

class FfmpegReader final : public VideoReader {
  public:
    FfmpegReader(const std::string& path, unsigned threads) : path_(path), threads_(threads) {
        quiet_logs();
        const AVCodec* decoder = open_file();
        packet_ = av_packet_alloc();
        frame_ = av_frame_alloc();
        if (packet_ == nullptr || frame_ == nullptr) throw std::bad_alloc();
        describe(format_->streams[stream_], decoder);
    }

    ~FfmpegReader() override {
        free_converters();
        av_frame_free(&planes_);
        av_frame_free(&frame_);
        av_packet_free(&packet_);
        avcodec_free_context(&codec_);
        avformat_close_input(&format_);
    }

    const VideoInfo& info() const override { return info_; }

    std::int64_t count_frames() override {
        if (counted_) return static_cast<std::int64_t>(shown_.size());
        // Packets only, from the start, in a reading of the file of its
        // own: the decoder's stays where it is (at the start, as opened).
        AVFormatContext* counting = nullptr;
        int e = avformat_open_input(&counting, path_.c_str(), nullptr, nullptr);
        if (e < 0) throw std::runtime_error("not a video FFmpeg reads: " + reason(e));
        AVPacket* packet = av_packet_alloc();
        try {
            if (packet == nullptr) throw std::bad_alloc();
            e = avformat_find_stream_info(counting, nullptr);
            if (e < 0) throw std::runtime_error("cannot read its streams: " + reason(e));
            if (stream_ >= static_cast<int>(counting->nb_streams)) throw std::runtime_error("its streams changed while read");
            for (unsigned i = 0; i < counting->nb_streams; ++i) {
                if (static_cast<int>(i) != stream_) counting->streams[i]->discard = AVDISCARD_ALL;
            }
            for (;;) {
                e = av_read_frame(counting, packet);
                if (e == AVERROR_EOF) break;
                if (e < 0) throw std::runtime_error("cannot read it: " + reason(e));
                if (packet->stream_index == stream_) {
                    const bool discard = (packet->flags & AV_PKT_FLAG_DISCARD) != 0;
                    if (!discard) shown_.push_back(packets_index_.size());
                    packets_index_.push_back(entry_of(*packet));
                }
                av_packet_unref(packet);
            }
        } catch (...) {
            av_packet_free(&packet);
            avformat_close_input(&counting);
            packets_index_.clear();
            shown_.clear();
            throw;
        }
        av_packet_free(&packet);
        avformat_close_input(&counting);
        // Presentation order: by time, packets of one time in decoding order.
        std::stable_sort(shown_.begin(), shown_.end(), [&](std::size_t a, std::size_t b) {
            return packets_index_[a].pts < packets_index_[b].pts;
        });
        counted_ = true;
        return static_cast<std::int64_t>(shown_.size());
    }

  private:
    // Opens the file and its decoder as a read from the start finds them;
    // a read that cannot be sure where a seek took it comes back here.
    const AVCodec* open_file() {
        int e = avformat_open_input(&format_, path_.c_str(), nullptr, nullptr);
        if (e < 0) throw std::runtime_error("not a video FFmpeg reads: " + reason(e));
        e = avformat_find_stream_info(format_, nullptr);
        if (e < 0) throw std::runtime_error("cannot read its streams: " + reason(e));
        const AVCodec* decoder = nullptr;
        stream_ = av_find_best_stream(format_, AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
        if (stream_ == AVERROR_STREAM_NOT_FOUND) throw std::runtime_error("no video stream in it");
        if (stream_ == AVERROR_DECODER_NOT_FOUND || (stream_ >= 0 && decoder == nullptr)) {
            // The stream is there; this FFmpeg has no decoder for it.
            std::string codec = "?";
            for (unsigned i = 0; i < format_->nb_streams; ++i) {
                const AVCodecParameters* p = format_->streams[i]->codecpar;
                if (p->codec_type != AVMEDIA_TYPE_VIDEO) continue;
                const char* name = avcodec_get_name(p->codec_id);
                codec = p->codec_id == AV_CODEC_ID_NONE ? std::string("not known to FFmpeg") : name ? name : "?";
                break;
            }
            throw std::runtime_error("unknown codec: this FFmpeg has no decoder for its video stream (codec " + codec + ")");
        }
        if (stream_ < 0) throw std::runtime_error("cannot choose its video stream: " + reason(stream_));
        AVStream* st = format_->streams[stream_];
        for (unsigned i = 0; i < format_->nb_streams; ++i) {
            if (static_cast<int>(i) != stream_) format_->streams[i]->discard = AVDISCARD_ALL;
        }
        codec_ = avcodec_alloc_context3(decoder);
        if (codec_ == nullptr) throw std::bad_alloc();
        e = avcodec_parameters_to_context(codec_, st->codecpar);
        if (e < 0) throw std::runtime_error("cannot set up its decoder: " + reason(e));
        codec_->pkt_timebase = st->time_base;
        codec_->thread_count = static_cast<int>(std::clamp(threads_, 1u, 16u));
        codec_->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
        // A damaged packet is an error, not a frame drawn from what was left.
        codec_->err_recognition |= AV_EF_CRCCHECK | AV_EF_BITSTREAM | AV_EF_BUFFER | AV_EF_EXPLODE;
        e = avcodec_open2(codec_, decoder, nullptr);
        if (e < 0) throw std::runtime_error(std::string("cannot open its ") + decoder->name + " decoder: " + reason(e));
        return decoder;
    }

  public:
    bool read(int number, const PixelAllocator& allocate, VideoFrameTime& time) override {
        if (number < 1) return false;
        if (counted_ && static_cast<std::size_t>(number) > shown_.size()) return false;
        if (number < next_ || next_ == 0) restart();
        if (counted_ && number > next_ && !seek_towards(number)) restart();
        for (;;) {
            const int at = next_ > 0 ? next_ : number;
            if (!decode_one(at)) {
                if (counted_ && static_cast<std::size_t>(at) <= shown_.size()) {
                    throw std::runtime_error("frame " + std::to_string(at) + ": the file ends before it (" +
                                             std::to_string(shown_.size()) + " frames counted in its packets)");
                }
                return false;
            }
            if (next_ == 0) {
                // After a seek: the frames before the one wanted come out
                // first (those shown before the key frame are left out
                // too, whole or not); the wanted one is told by its time.
                // Any other time, or none, and the seek is not trusted:
                // the frame is decoded from the start instead.
                const std::int64_t pts = frame_->pts;
                if (pts != AV_NOPTS_VALUE && pts < target_) {
                    av_frame_unref(frame_);
                    continue;
                }
                if (pts != target_) {
                    av_frame_unref(frame_);
                    restart();
                    continue;
                }
                next_ = number;
            }
            const int this_number = next_++;
            if (this_number < number) {
                av_frame_unref(frame_);
                continue;
            }
            if (frame_->decode_error_flags != 0 || (frame_->flags & AV_FRAME_FLAG_CORRUPT)) {
                throw std::runtime_error("frame " + std::to_string(this_number) + " (" +
                                         seconds_text(frame_pts(), format_->streams[stream_]->time_base) +
                                         "): damaged, the decoder could not decode it whole");
            }
            convert(this_number, allocate, time);
            av_frame_unref(frame_);
            return true;
        }
    }

  private:
    void describe(AVStream* st, const AVCodec* decoder) {
        const AVCodecParameters* p = st->codecpar;
        info_.stream_index = stream_;
        info_.width = p->width;
        info_.height = p->height;
        const AVPixelFormat format = static_cast<AVPixelFormat>(p->format);
        const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
        info_.bits = d != nullptr ? d->comp[0].depth : 8;
        info_.has_alpha = d != nullptr && (d->flags & AV_PIX_FMT_FLAG_ALPHA) != 0;
        info_.frames = st->nb_frames;
        AVRational rate = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
        if (rate.num <= 0 || rate.den <= 0) rate = AVRational{25, 1};
        info_.rate_num = rate.num;
        info_.rate_den = rate.den;
        if (info_.frames <= 0 && st->duration > 0 && st->duration != AV_NOPTS_VALUE) {
            info_.frames = av_rescale_q(st->duration, st->time_base, av_inv_q(rate));
        } else if (info_.frames <= 0 && format_->duration > 0) {
            info_.frames = av_rescale_q(format_->duration, kMicroseconds, av_inv_q(rate));
        }
        info_.time_base_num = st->time_base.num;
        info_.time_base_den = st->time_base.den;
        info_.primaries = p->color_primaries;
        info_.colour = transfer_tag(p->color_trc);
        info_.colour.has_chromaticities = primaries_xy(p->color_primaries, info_.colour.chromaticities);
        const YuvRule rule = yuv_rule(format, p->color_space, p->color_range, p->height);
        std::string assumed = rule.assumed;
        if (info_.colour.transfer == Transfer::unknown) {
            assumed += std::string(assumed.empty() ? "" : ", ") + "the sRGB curve";
            if (p->color_trc != AVCOL_TRC_UNSPECIFIED) assumed += " (" + info_.colour.name + " is not read)";
        }
        if (!info_.colour.has_chromaticities && p->color_primaries != AVCOL_PRI_UNSPECIFIED) {
            const char* name = av_color_primaries_name(p->color_primaries);
            assumed += std::string(assumed.empty() ? "" : ", ") + "Rec.709 primaries (" + (name ? name : "unknown") +
                       " are not converted)";
        }
        info_.assumed = assumed;
        const char* primaries = av_color_primaries_name(p->color_primaries);
        info_.description = std::string(decoder->name) + " " + (d ? d->name : "?") + " " + std::to_string(info_.bits) +
                            "-bit, " + (is_rgb(format) ? "RGB" : matrix_text(rule.matrix)) +
                            (is_rgb(format) ? "" : rule.full_range ? ", full range" : ", limited range") +
                            ", primaries " + (primaries ? primaries : "unknown") + ", " + info_.colour.name;
    }

    // Back to the first frame: the file and its decoder opened again, as
    // a read from the start finds them, rather than a seek to its start
    // (MPEG-TS, or any file without an index, is sought to a time by
    // searching its packets, which may end beside the first key frame).
    void restart() {
        avcodec_free_context(&codec_);
        avformat_close_input(&format_);
        const int stream = stream_;
        open_file();
        if (stream_ != stream) throw std::runtime_error("its streams changed while read");
        draining_ = false;
        next_ = 1;
        target_ = AV_NOPTS_VALUE;
        packets_ = 0;
        seeked_ = false;
    }

    FrameEntry entry_of(const AVPacket& packet) const {
        FrameEntry entry;
        entry.pts = packet.pts != AV_NOPTS_VALUE ? packet.pts : packet.dts;
        entry.dts = packet.dts;
        entry.pos = packet.pos;
        entry.key = (packet.flags & AV_PKT_FLAG_KEY) != 0;
        return entry;
    }

    // Whether a packet read is the one counted at `index`: its times, and
    // its place in the file where both know it.
    bool same_packet(const FrameEntry& read, std::size_t index) const {
        const FrameEntry& counted = packets_index_[index];
        if (read.pos >= 0 && counted.pos >= 0 && read.pos != counted.pos) return false;
        return read.pts == counted.pts && read.dts == counted.dts;
    }

    // Towards frame `number`, when that is past where the decoder is: a
    // seek to the last key packet (in decoding order) at or before the
    // frame, verified: the packets the demuxer then gives are found among
    // those counted, those before the key packet are passed over, and the
    // decoder starts at the key packet itself. A seek that lands after it
    // (an MPEG-TS is sought by a search of its packets' times) is tried
    // again from key packets further back. False where no seek is sure:
    // the caller decodes from the start.
    bool seek_towards(int number) {
        const std::size_t wanted = shown_[static_cast<std::size_t>(number) - 1];
        const std::int64_t want = packets_index_[wanted].pts;
        std::size_t key = wanted;
        while (key > 0 && !(packets_index_[key].key && packets_index_[key].pts <= want)) --key;
        // The key packet's frame number, in presentation order.
        const std::size_t key_number = static_cast<std::size_t>(
            std::find(shown_.begin(), shown_.end(), key) - shown_.begin() + 1);
        if (next_ > 0 && key_number <= static_cast<std::size_t>(next_)) return true; // decoding on is as near
        if (key == 0) return false; // from the start: opened again
        std::size_t from = key;
        for (int attempt = 0; attempt < 4; ++attempt) {
            const FrameEntry& k = packets_index_[from];
            const std::int64_t at = k.dts != AV_NOPTS_VALUE ? std::min(k.dts, k.pts) : k.pts;
            if (at == AV_NOPTS_VALUE || av_seek_frame(format_, stream_, at, AVSEEK_FLAG_BACKWARD) < 0) return false;
            avcodec_flush_buffers(codec_);
            draining_ = false;
            next_ = 0;
            target_ = want;
            seeked_ = true;
            const int found = find_after_seek(key);
            if (found > 0) return true;
            if (found < 0) return false;
            // Landed after the key packet: from the key packet before.
            if (from == 0) return false;
            --from;
            while (from > 0 && !packets_index_[from].key) --from;
        }
        return false;
    }

    // Reads on after a seek to the packet counted at `key` and sends it to
    // the decoder: 1 when it is reached, 0 when the demuxer is already past
    // it, -1 when the packets read are not the counted ones (or the file
    // ends first).
    int find_after_seek(std::size_t key) {
        std::size_t at = 0;
        bool placed = false;
        int unknown = 0;
        for (;;) {
            const int e = av_read_frame(format_, packet_);
            if (e < 0) return -1;
            if (packet_->stream_index != stream_) {
                av_packet_unref(packet_);
                continue;
            }
            const FrameEntry read = entry_of(*packet_);
            if (!placed) {
                // The first packet after a seek may be one cut in half by
                // it, whose times are not the counted ones: a few are
                // passed over before the demuxer is placed.
                std::size_t i = 0;
                while (i < packets_index_.size() && !same_packet(read, i)) ++i;
                if (i == packets_index_.size()) {
                    av_packet_unref(packet_);
                    if (++unknown > 16) return -1;
                    continue;
                }
                if (i > key) {
                    av_packet_unref(packet_);
                    return 0;
                }
                placed = true;
                at = i;
            } else if (++at >= packets_index_.size() || !same_packet(read, at)) {
                av_packet_unref(packet_);
                return -1;
            }
            if (at < key) {
                av_packet_unref(packet_);
                continue;
            }
            const int sent = avcodec_send_packet(codec_, packet_);
            av_packet_unref(packet_);
            if (sent < 0) return -1;
            return 1;
        }
    }

    // At the end of the frames: a file cut short ends before the frames
    // or the time its header gives.
    void check_whole(int number) {
        const AVStream* st = format_->streams[stream_];
        const int decoded = number - 1;
        // Packets, not frames: an edit list's packets before its start are
        // listed and read, and decode to nothing shown.
        if (!seeked_ && st->nb_frames > 0 && packets_ < st->nb_frames) {
            throw std::runtime_error("frame " + std::to_string(number) + ": the file ends after " + std::to_string(packets_) +
                                     " of the " + std::to_string(st->nb_frames) + " packets its header lists (cut short?)");
        }
        // The time the header gives the video: its stream's duration, a
        // Matroska track's DURATION tag, or the file's with nothing else in it.
        double expected = -1.0;
        const double start = st->start_time != AV_NOPTS_VALUE ? static_cast<double>(st->start_time) * av_q2d(st->time_base) : 0.0;
        if (st->duration > 0 && st->duration != AV_NOPTS_VALUE) {
            expected = start + static_cast<double>(st->duration) * av_q2d(st->time_base);
        } else if (const AVDictionaryEntry* tag = av_dict_get(st->metadata, "DURATION", nullptr, 0)) {
            int h = 0, m = 0;
            double sec = 0.0;
            if (std::sscanf(tag->value, "%d:%d:%lf", &h, &m, &sec) == 3) expected = h * 3600.0 + m * 60.0 + sec;
        } else if (format_->nb_streams == 1 && format_->duration > 0) {
            expected = static_cast<double>(format_->duration) / AV_TIME_BASE +
                       (format_->start_time != AV_NOPTS_VALUE ? static_cast<double>(format_->start_time) / AV_TIME_BASE : 0.0);
        }
        if (expected <= 0.0 || last_end_ == AV_NOPTS_VALUE || decoded == 0) return;
        const double ended = static_cast<double>(last_end_) * av_q2d(st->time_base);
        const double frame = static_cast<double>(info_.rate_den) / info_.rate_num;
        if (ended < expected - 1.5 * frame) {
            char text[160];
            std::snprintf(text, sizeof text, "the file ends after frame %d (%.3f s), before the %.3f s its header gives (cut short?)",
                          decoded, ended, expected);
            throw std::runtime_error(text);
        }
    }

    std::int64_t frame_pts() const {
        return frame_->pts != AV_NOPTS_VALUE ? frame_->pts : frame_->best_effort_timestamp;
    }

    // The next frame out of the decoder into frame_; false at the end.
    bool decode_one(int number) {
        AVStream* st = format_->streams[stream_];
        for (;;) {
            int e = avcodec_receive_frame(codec_, frame_);
            if (e == 0) return true; // whole or not: the caller tells whether it is wanted
            if (e == AVERROR_EOF) {
                if (format_->pb != nullptr && format_->pb->error < 0) {
                    throw std::runtime_error("frame " + std::to_string(number) + ": cannot read it: " +
                                             reason(format_->pb->error));
                }
                check_whole(number);
                return false;
            }
            if (e != AVERROR(EAGAIN)) {
                throw std::runtime_error("frame " + std::to_string(number) + ": damaged, cannot be decoded: " + reason(e));
            }
            if (draining_) return false;
            e = av_read_frame(format_, packet_);
            if (e == AVERROR_EOF) {
                draining_ = true;
                avcodec_send_packet(codec_, nullptr);
                continue;
            }
            if (e < 0) {
                throw std::runtime_error("frame " + std::to_string(number) + ": cannot read it: " + reason(e));
            }
            if (packet_->stream_index != stream_) {
                av_packet_unref(packet_);
                continue;
            }
            ++packets_;
            const std::int64_t when = packet_->pts != AV_NOPTS_VALUE ? packet_->pts : packet_->dts;
            e = avcodec_send_packet(codec_, packet_);
            av_packet_unref(packet_);
            if (e < 0 && e != AVERROR(EAGAIN)) {
                throw std::runtime_error("the packet at " + seconds_text(when, st->time_base) +
                                         " is damaged, cannot be decoded: " + reason(e));
            }
        }
    }

    // A converter of one band of rows: a context of its own, on one thread.
    SwsContext* make_converter(int number, AVPixelFormat format, const YuvRule& rule) const {
        SwsContext* c = sws_alloc_context();
        if (c == nullptr) throw std::bad_alloc();
        av_opt_set_int(c, "srcw", frame_->width, 0);
        av_opt_set_int(c, "srch", frame_->height, 0);
        av_opt_set_int(c, "src_format", format, 0);
        av_opt_set_int(c, "dstw", frame_->width, 0);
        av_opt_set_int(c, "dsth", frame_->height, 0);
        av_opt_set_int(c, "dst_format", planar_format(format), 0);
        av_opt_set_int(c, "sws_flags", kConvertFlags, 0);
        av_opt_set_int(c, "threads", 1, 0);
        if (sws_init_context(c, nullptr, nullptr) < 0) {
            sws_freeContext(c);
            throw std::runtime_error("frame " + std::to_string(number) + ": cannot convert its pixels (" +
                                     (av_get_pix_fmt_name(format) ? av_get_pix_fmt_name(format) : "?") + ")");
        }
        sws_setColorspaceDetails(c, sws_getCoefficients(rule.matrix), rule.full_range ? 1 : 0,
                                 sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
        return c;
    }

    void free_converters() {
        for (SwsContext*& c : converters_) sws_freeContext(c);
        converters_.clear();
    }

    // Rows `first` to `last` (exclusive) of planes_ interleaved into RGBA
    // at `out`, alpha 65535 where the stream has none (RGB of fewer bits
    // widened to 16 by repeating its bits).
    void interleave(unsigned char* out, int width, bool has_alpha, int first, int last) const {
        const std::size_t stride = static_cast<std::size_t>(width) * 8;
        const bool narrow = planes_->format == AV_PIX_FMT_GBRP || planes_->format == AV_PIX_FMT_GBRAP;
        const int depth = planar_depth(static_cast<AVPixelFormat>(planes_->format));
        for (int y = first; y < last; ++y) {
            const auto plane_row = [&](int plane) {
                return planes_->data[plane] + static_cast<std::size_t>(y) * planes_->linesize[plane];
            };
            std::uint16_t* row = reinterpret_cast<std::uint16_t*>(out + stride * static_cast<std::size_t>(y));
            if (narrow) {
                const std::uint8_t *g = plane_row(0), *b = plane_row(1), *r = plane_row(2);
                const std::uint8_t* a = has_alpha ? plane_row(3) : nullptr;
                for (int x = 0; x < width; ++x) {
                    row[4 * x] = static_cast<std::uint16_t>(r[x] * 257);
                    row[4 * x + 1] = static_cast<std::uint16_t>(g[x] * 257);
                    row[4 * x + 2] = static_cast<std::uint16_t>(b[x] * 257);
                    row[4 * x + 3] = a != nullptr ? static_cast<std::uint16_t>(a[x] * 257) : 65535;
                }
                continue;
            }
            const std::uint16_t* g = reinterpret_cast<const std::uint16_t*>(plane_row(0));
            const std::uint16_t* b = reinterpret_cast<const std::uint16_t*>(plane_row(1));
            const std::uint16_t* r = reinterpret_cast<const std::uint16_t*>(plane_row(2));
            const std::uint16_t* a = has_alpha ? reinterpret_cast<const std::uint16_t*>(plane_row(3)) : nullptr;
            if (depth < 16) {
                const int up = 16 - depth, down = 2 * depth - 16;
                const auto widen = [up, down](std::uint16_t v) {
                    return static_cast<std::uint16_t>(v << up | v >> down);
                };
                for (int x = 0; x < width; ++x) {
                    row[4 * x] = widen(r[x]);
                    row[4 * x + 1] = widen(g[x]);
                    row[4 * x + 2] = widen(b[x]);
                    row[4 * x + 3] = a != nullptr ? widen(a[x]) : 65535;
                }
                continue;
            }
            int x = 0;
#if defined(__SSE2__)
            // Eight pixels at a time: red with green and blue with alpha
            // paired, then the pairs paired.
            const __m128i opaque = _mm_set1_epi16(-1);
            for (; x + 8 <= width; x += 8) {
                const __m128i rv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + x));
                const __m128i gv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(g + x));
                const __m128i bv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + x));
                const __m128i av = a != nullptr ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + x)) : opaque;
                const __m128i rg_low = _mm_unpacklo_epi16(rv, gv), rg_high = _mm_unpackhi_epi16(rv, gv);
                const __m128i ba_low = _mm_unpacklo_epi16(bv, av), ba_high = _mm_unpackhi_epi16(bv, av);
                __m128i* to = reinterpret_cast<__m128i*>(row + 4 * x);
                _mm_storeu_si128(to, _mm_unpacklo_epi32(rg_low, ba_low));
                _mm_storeu_si128(to + 1, _mm_unpackhi_epi32(rg_low, ba_low));
                _mm_storeu_si128(to + 2, _mm_unpacklo_epi32(rg_high, ba_high));
                _mm_storeu_si128(to + 3, _mm_unpackhi_epi32(rg_high, ba_high));
            }
#endif
            for (; x < width; ++x) {
                row[4 * x] = r[x];
                row[4 * x + 1] = g[x];
                row[4 * x + 2] = b[x];
                row[4 * x + 3] = a != nullptr ? a[x] : 65535;
            }
        }
    }

    void convert(int number, const PixelAllocator& allocate, VideoFrameTime& time) {
        const AVPixelFormat format = static_cast<AVPixelFormat>(frame_->format);
        const YuvRule rule = yuv_rule(format, frame_->colorspace, frame_->color_range, frame_->height);
        // A band of rows a thread, each converted and interleaved a few rows
        // at a time, while the planar rows are still in the thread's cache.
        const int bands = static_cast<int>(std::clamp(threads_, 1u, 16u));
        if (converters_.size() != static_cast<std::size_t>(bands) || format != sws_format_ || frame_->width != sws_width_ ||
            frame_->height != sws_height_ || rule.matrix != sws_matrix_ || rule.full_range != sws_full_) {
            free_converters(); // all or none: a failure leaves none for the next frame to take as made
            try {
                converters_.reserve(static_cast<std::size_t>(bands));
                for (int band = 0; band < bands; ++band) converters_.push_back(make_converter(number, format, rule));
            } catch (...) {
                free_converters();
                throw;
            }
            sws_format_ = format;
            sws_width_ = frame_->width;
            sws_height_ = frame_->height;
            sws_matrix_ = rule.matrix;
            sws_full_ = rule.full_range;
        }
        ImageHeader header;
        header.width = frame_->width;
        header.height = frame_->height;
        const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
        header.has_alpha = d != nullptr && (d->flags & AV_PIX_FMT_FLAG_ALPHA) != 0;
        header.file_channels = header.has_alpha ? 4 : 3;
        header.type = SampleType::u16;
        header.colour = transfer_tag(frame_->color_trc);
        unsigned char* out = allocate(header);
        // Into planes first, then interleaved: libswscale's planar 16-bit
        // writer gives the very values of its packed one (RGBA64), at a
        // quarter of the cost.
        if (planes_ == nullptr || planes_->width != header.width || planes_->height != header.height ||
            planes_->format != planar_format(format)) {
            av_frame_free(&planes_);
            planes_ = av_frame_alloc();
            if (planes_ == nullptr) throw std::bad_alloc();
            planes_->format = planar_format(format);
            planes_->width = header.width;
            planes_->height = header.height;
            if (av_frame_get_buffer(planes_, 0) < 0) throw std::bad_alloc();
        }
        // Each band's rows from the whole frame, by a context of its own:
        // the rows libswscale's own slice threads give, value for value.
        std::vector<int> failed(static_cast<std::size_t>(bands), 0);
        const auto work = [&](int band) {
            SwsContext* c = converters_[static_cast<std::size_t>(band)];
            const int align = std::max(1, static_cast<int>(sws_receive_slice_alignment(c)));
            const auto edge = [&](int b) { return b >= bands ? header.height : header.height * b / bands / align * align; };
            const int first = edge(band), last = edge(band + 1);
            int e = sws_frame_start(c, planes_, frame_);
            if (e >= 0) e = sws_send_slice(c, 0, static_cast<unsigned>(header.height));
            for (int y = first; e >= 0 && y < last;) {
                const int rows = std::min(kConvertRows, last - y);
                e = sws_receive_slice(c, static_cast<unsigned>(y), static_cast<unsigned>(rows));
                if (e >= 0) interleave(out, header.width, header.has_alpha, y, y + rows);
                y += rows;
            }
            sws_frame_end(c);
            failed[static_cast<std::size_t>(band)] = std::min(e, 0);
        };
        std::vector<std::thread> helpers;
        for (int band = 1; band < bands; ++band) {
            try {
                helpers.emplace_back(work, band);
            } catch (const std::system_error&) {
                work(band); // no thread to be had: this one does it
            }
        }
        work(0);
        for (std::thread& t : helpers) t.join();
        for (const int e : failed) {
            if (e < 0) throw std::runtime_error("frame " + std::to_string(number) + ": cannot convert its pixels: " + reason(e));
        }
        time.pts = frame_pts();
        time.duration = frame_->pkt_duration;
        last_end_ = time.pts + std::max<std::int64_t>(time.duration, 0);
    }

    std::string path_;
    unsigned threads_;
    AVFormatContext* format_ = nullptr;
    AVCodecContext* codec_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
    std::vector<SwsContext*> converters_; // a band of rows each
    AVFrame* planes_ = nullptr;           // a frame converted, before it is interleaved
    AVPixelFormat sws_format_ = AV_PIX_FMT_NONE;
    int sws_width_ = 0, sws_height_ = 0, sws_matrix_ = 0;
    bool sws_full_ = false;
    int stream_ = -1;
    VideoInfo info_;
    std::vector<FrameEntry> packets_index_; // the video's packets, in decoding order, counted once
    std::vector<std::size_t> shown_;        // frame n's packet (shown_[n - 1]), in presentation order
    bool counted_ = false, draining_ = false;
    int next_ = 1; // the number of the decoder's next frame; 0 after a seek, until the frame is found
    std::int64_t target_ = AV_NOPTS_VALUE; // after a seek: the time of the frame wanted
    std::int64_t last_end_ = AV_NOPTS_VALUE; // the end of the last frame converted
    std::int64_t packets_ = 0;               // the video's packets read since the start
    bool seeked_ = false;                    // read from a key frame past the start
};

// ------------------------------------------------------------------ writing

struct CodecChoice {
    const char* encoder;
    AVPixelFormat format;
    VideoPixels pixels;
    bool rgb = false; // stored as RGB (no matrix)
};

CodecChoice codec_choice(const VideoSettings& settings, int source_bits) {
    const std::string& c = settings.codec;
    if (c == "h264") return {"libx264", AV_PIX_FMT_YUV420P, {SampleType::u8, 3}};
    if (c == "hevc") {
        return source_bits > 8 ? CodecChoice{"libx265", AV_PIX_FMT_YUV420P10LE, {SampleType::u16, 3}}
                               : CodecChoice{"libx265", AV_PIX_FMT_YUV420P, {SampleType::u8, 3}};
    }
    if (c == "prores") return {"prores_ks", AV_PIX_FMT_YUV422P10LE, {SampleType::u16, 3}};
    if (c == "prores4444") return {"prores_ks", AV_PIX_FMT_YUVA444P10LE, {SampleType::u16, 4}};
    if (c == "ffv1") return {"ffv1", AV_PIX_FMT_RGBA64LE, {SampleType::u16, 4}, true};
    throw std::runtime_error("unknown codec " + c + "; expected one of " + video_codec_names());
}

// Which containers each codec goes in.
void check_container(const std::string& extension, const std::string& codec) {
    const bool mov = extension == ".mov", mp4 = extension == ".mp4", mkv = extension == ".mkv";
    if (!mov && !mp4 && !mkv) throw std::runtime_error("a video is written as .mp4, .mov or .mkv");
    if ((codec == "prores" || codec == "prores4444") && !mov) {
        throw std::runtime_error("--video-codec " + codec + " is written in .mov");
    }
    if (codec == "ffv1" && !mkv) throw std::runtime_error("--video-codec ffv1 is written in .mkv");
}

int write_sink(void* opaque, std::uint8_t* data, int bytes);
std::int64_t seek_sink(void* opaque, std::int64_t offset, int whence);

class FfmpegWriter final : public VideoWriter {
  public:
    FfmpegWriter(const std::string& extension, const VideoSettings& settings, const std::string& source_path,
                 const VideoInfo& source, int width, int height, ByteSink& sink)
        : sink_(sink), settings_(settings), source_(source) {
        quiet_logs();
        check_container(extension, settings.codec);
        const CodecChoice choice = codec_choice(settings, source.bits);
        int e = avformat_alloc_output_context2(&out_, nullptr, nullptr, ("out" + extension).c_str());
        if (e < 0 || out_ == nullptr) throw std::runtime_error("cannot start the file: " + reason(e));
        const AVCodec* encoder = avcodec_find_encoder_by_name(choice.encoder);
        if (encoder == nullptr) throw std::runtime_error(std::string("this FFmpeg has no ") + choice.encoder + " encoder");
        video_tb_ = AVRational{source.time_base_num, source.time_base_den};
        const AVRational rate{source.rate_num, source.rate_den};

        enc_ = avcodec_alloc_context3(encoder);
        if (enc_ == nullptr) throw std::bad_alloc();
        enc_->width = width;
        enc_->height = height;
        enc_->pix_fmt = choice.format;
        enc_->time_base = video_tb_;
        enc_->framerate = rate;
        enc_->sample_aspect_ratio = AVRational{1, 1};
        enc_->color_primaries = static_cast<AVColorPrimaries>(settings.primaries);
        enc_->color_trc = static_cast<AVColorTransferCharacteristic>(settings.transfer);
        enc_->colorspace = choice.rgb ? AVCOL_SPC_RGB : AVCOL_SPC_BT709;
        enc_->color_range = choice.rgb ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
        // As many as the command's threads, not the encoder's own choice:
        // libx264 takes one and a half frames a core (22 on 15 cores), each
        // frame in flight some 15 MiB of its own that it faults in fresh;
        // on as many threads as render, the same shot spent 0.6-1 s less in
        // the kernel, 450 MiB less memory and no more wall time.
        enc_->thread_count = static_cast<int>(std::min(settings.threads, 64u));
        if (out_->oformat->flags & AVFMT_GLOBALHEADER) enc_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        AVDictionary* options = nullptr;
        const std::string& c = settings.codec;
        if (c == "h264" || c == "hevc") {
            const int crf = settings.crf >= 0 ? settings.crf : c == "h264" ? 16 : 20;
            av_dict_set_int(&options, "crf", crf, 0);
            if (c == "hevc") av_dict_set(&options, "x265-params", "log-level=error", 0);
        } else if (c == "prores") {
            av_dict_set(&options, "profile", "hq", 0);
        } else if (c == "prores4444") {
            av_dict_set(&options, "profile", "4444", 0);
            av_dict_set_int(&options, "alpha_bits", 16, 0);
        } else if (c == "ffv1") {
            av_dict_set_int(&options, "level", 3, 0);
            av_dict_set_int(&options, "slicecrc", 1, 0);
            av_dict_set_int(&options, "slices", 16, 0);
            enc_->gop_size = 1;
        }
        e = avcodec_open2(enc_, encoder, &options);
        av_dict_free(&options);
        if (e < 0) throw std::runtime_error(std::string("cannot open the ") + choice.encoder + " encoder: " + reason(e));

        video_ = avformat_new_stream(out_, nullptr);
        if (video_ == nullptr) throw std::bad_alloc();
        e = avcodec_parameters_from_context(video_->codecpar, enc_);
        if (e < 0) throw std::runtime_error("cannot describe the video stream: " + reason(e));
        if (c == "hevc" && extension != ".mkv") video_->codecpar->codec_tag = MKTAG('h', 'v', 'c', '1');
        video_->time_base = video_tb_;
        video_->avg_frame_rate = rate;
        video_->r_frame_rate = rate;

        open_source(source_path);

        io_buffer_ = static_cast<unsigned char*>(av_malloc(kIoBuffer));
        if (io_buffer_ == nullptr) throw std::bad_alloc();
        io_ = avio_alloc_context(io_buffer_, kIoBuffer, 1, this, nullptr, write_sink, seek_sink);
        if (io_ == nullptr) throw std::bad_alloc();
        io_->seekable = AVIO_SEEKABLE_NORMAL;
        out_->pb = io_;
        out_->flags |= AVFMT_FLAG_CUSTOM_IO;

        frame_ = av_frame_alloc();
        packet_ = av_packet_alloc();
        copy_ = av_packet_alloc();
        if (frame_ == nullptr || packet_ == nullptr || copy_ == nullptr) throw std::bad_alloc();
        rgb_ = choice.rgb;
        pixels_ = choice.pixels;
    }

    ~FfmpegWriter() override {
        sws_freeContext(sws_);
        av_frame_free(&frame_);
        av_frame_free(&rgb_frame_);
        av_packet_free(&packet_);
        av_packet_free(&copy_);
        avcodec_free_context(&enc_);
        avformat_close_input(&in_);
        if (out_ != nullptr) {
            out_->pb = nullptr;
            avformat_free_context(out_);
        }
        if (io_ != nullptr) {
            av_freep(&io_->buffer);
            avio_context_free(&io_);
        }
    }

    void write(const ImageView& picture, const VideoFrameTime& time) override {
        if (!started_) start(time);
        frame_->format = enc_->pix_fmt;
        frame_->width = enc_->width;
        frame_->height = enc_->height;
        int e = av_frame_get_buffer(frame_, 0);
        if (e < 0 || av_frame_make_writable(frame_) < 0) throw std::bad_alloc();
        const AVPixelFormat from = picture.type == SampleType::u8
                                       ? (picture.channels == 4 ? AV_PIX_FMT_RGBA : AV_PIX_FMT_RGB24)
                                       : (picture.channels == 4 ? AV_PIX_FMT_RGBA64LE : AV_PIX_FMT_RGB48LE);
        if (from == enc_->pix_fmt) {
            for (int y = 0; y < picture.height; ++y) {
                std::memcpy(frame_->data[0] + static_cast<std::size_t>(y) * frame_->linesize[0], picture.row(y),
                            static_cast<std::size_t>(picture.width) * picture.channels * sample_bytes(picture.type));
            }
        } else {
            convert(picture, from);
        }
        // Encoders that write the colours into each frame (ProRes) take them from it.
        frame_->color_primaries = enc_->color_primaries;
        frame_->color_trc = enc_->color_trc;
        frame_->colorspace = enc_->colorspace;
        frame_->color_range = enc_->color_range;
        frame_->pts = time.pts - offset_;
        std::int64_t duration = time.duration;
        if (duration <= 0) duration = av_rescale_q(1, AVRational{source_.rate_den, source_.rate_num}, video_tb_);
        durations_[frame_->pts] = duration;
        last_end_ = time.pts + duration;
        e = avcodec_send_frame(enc_, frame_);
        av_frame_unref(frame_);
        if (e < 0) throw std::runtime_error("cannot encode the frame: " + reason(e));
        drain(false);
        copy_until(time.pts);
    }

    void finish() override {
        if (!started_) throw std::runtime_error("no frame was written");
        int e = avcodec_send_frame(enc_, nullptr);
        if (e < 0) throw std::runtime_error("cannot end the encoding: " + reason(e));
        drain(true);
        copy_until(settings_.ranged ? last_end_ : AV_NOPTS_VALUE);
        e = av_interleaved_write_frame(out_, nullptr);
        if (e >= 0) e = av_write_trailer(out_);
        if (e >= 0) avio_flush(io_);
        check_io(e, "cannot end the file");
    }

    std::vector<std::string> notes() const override { return notes_; }
    void fail_io(const std::string& text) { io_error_ = text; }
    ByteSink& sink() { return sink_; }

  private:
    static constexpr int kIoBuffer = 1 << 16;

    void check_io(int e, const char* what) {
        if (!io_error_.empty()) throw std::runtime_error(io_error_);
        if (e < 0) throw std::runtime_error(std::string(what) + ": " + reason(e));
    }

    // The source again, for its other streams: each one the container can
    // hold is copied with its tags.
    void open_source(const std::string& path) {
        int e = avformat_open_input(&in_, path.c_str(), nullptr, nullptr);
        if (e >= 0) e = avformat_find_stream_info(in_, nullptr);
        if (e < 0) throw std::runtime_error("cannot read the source's streams again: " + reason(e));
        av_dict_copy(&out_->metadata, in_->metadata, 0);
        map_.assign(in_->nb_streams, -1);
        for (unsigned i = 0; i < in_->nb_streams; ++i) {
            AVStream* in = in_->streams[i];
            if (static_cast<int>(i) == source_.stream_index) {
                av_dict_copy(&video_->metadata, in->metadata, 0);
                video_->disposition = in->disposition;
                in->discard = AVDISCARD_ALL;
                continue;
            }
            const AVMediaType type = in->codecpar->codec_type;
            const char* codec = avcodec_get_name(in->codecpar->codec_id);
            const std::string what = "stream " + std::to_string(i) + " (" + av_get_media_type_string(type) + " " +
                                     (codec ? codec : "?") + ")";
            const bool copied_kind = type == AVMEDIA_TYPE_AUDIO || type == AVMEDIA_TYPE_SUBTITLE;
            if (!copied_kind || (in->disposition & AV_DISPOSITION_ATTACHED_PIC) ||
                avformat_query_codec(out_->oformat, in->codecpar->codec_id, FF_COMPLIANCE_NORMAL) != 1) {
                in->discard = AVDISCARD_ALL;
                if (type != AVMEDIA_TYPE_VIDEO || !(in->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
                    notes_.push_back(what + " is not copied: " + std::string(out_->oformat->name) + " cannot hold it");
                } else {
                    notes_.push_back(what + " is not copied: an attached picture");
                }
                continue;
            }
            AVStream* out = avformat_new_stream(out_, nullptr);
            if (out == nullptr) throw std::bad_alloc();
            e = avcodec_parameters_copy(out->codecpar, in->codecpar);
            if (e < 0) throw std::runtime_error("cannot copy " + what + ": " + reason(e));
            out->codecpar->codec_tag = 0;
            out->time_base = in->time_base;
            out->disposition = in->disposition;
            av_dict_copy(&out->metadata, in->metadata, 0);
            map_[i] = out->index;
        }
        for (AVDictionary** d : {&out_->metadata}) {
            av_dict_set(d, "encoder", nullptr, 0);
        }
        for (unsigned i = 0; i < out_->nb_streams; ++i) {
            for (const char* stale : {"DURATION", "encoder", "ENCODER", "BPS", "NUMBER_OF_FRAMES", "NUMBER_OF_BYTES",
                                      "_STATISTICS_WRITING_APP", "_STATISTICS_WRITING_DATE_UTC", "_STATISTICS_TAGS"}) {
                av_dict_set(&out_->streams[i]->metadata, stale, nullptr, 0);
            }
        }
    }

    // On the first frame: the offset of the timestamps, the chapters, the header.
    void start(const VideoFrameTime& first) {
        started_ = true;
        offset_ = settings_.ranged ? first.pts : 0;
        if (settings_.ranged) {
            const std::int64_t at = av_rescale_q(first.pts, video_tb_, kMicroseconds);
            if (avformat_seek_file(in_, -1, std::numeric_limits<std::int64_t>::min(), at, at, 0) < 0) {
                av_seek_frame(in_, -1, at, AVSEEK_FLAG_BACKWARD);
            }
        }
        copy_chapters();
        AVDictionary* options = nullptr;
        const int e = avformat_write_header(out_, &options);
        av_dict_free(&options);
        check_io(e, "cannot write the file's header");
    }

    void copy_chapters() {
        for (unsigned i = 0; i < in_->nb_chapters; ++i) {
            const AVChapter* in = in_->chapters[i];
            const std::int64_t shift = av_rescale_q(offset_, video_tb_, in->time_base);
            std::int64_t start = in->start - shift, end = in->end - shift;
            if (settings_.ranged && end <= 0) continue;
            start = std::max<std::int64_t>(start, 0);
            AVChapter* out = static_cast<AVChapter*>(av_mallocz(sizeof(AVChapter)));
            if (out == nullptr) throw std::bad_alloc();
            out->id = in->id;
            out->time_base = in->time_base;
            out->start = start;
            out->end = end;
            av_dict_copy(&out->metadata, in->metadata, 0);
            void* grown = av_realloc_array(out_->chapters, out_->nb_chapters + 1, sizeof(AVChapter*));
            if (grown == nullptr) {
                av_dict_free(&out->metadata);
                av_free(out);
                throw std::bad_alloc();
            }
            out_->chapters = static_cast<AVChapter**>(grown);
            out_->chapters[out_->nb_chapters++] = out;
        }
    }

    void convert(const ImageView& picture, AVPixelFormat from) {
        if (sws_ == nullptr) {
            sws_ = sws_alloc_context();
            if (sws_ == nullptr) throw std::bad_alloc();
            av_opt_set_int(sws_, "srcw", picture.width, 0);
            av_opt_set_int(sws_, "srch", picture.height, 0);
            av_opt_set_int(sws_, "src_format", from, 0);
            av_opt_set_int(sws_, "dstw", picture.width, 0);
            av_opt_set_int(sws_, "dsth", picture.height, 0);
            av_opt_set_int(sws_, "dst_format", enc_->pix_fmt, 0);
            av_opt_set_int(sws_, "sws_flags", SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INP, 0);
            av_opt_set_int(sws_, "threads", settings_.threads == 1 ? 1 : 0, 0); // 0: as many as the machine has
            if (sws_init_context(sws_, nullptr, nullptr) < 0) throw std::runtime_error("cannot convert the frames to YUV");
            sws_setColorspaceDetails(sws_, sws_getCoefficients(SWS_CS_DEFAULT), 1, sws_getCoefficients(SWS_CS_ITU709),
                                     0, 0, 1 << 16, 1 << 16);
        }
        // libswscale reads its rows in vectors past their last pixel: a
        // picture with room enough after its rows, on FFmpeg's alignment, is
        // read in place (a frame lent its memory); any other is copied into
        // a frame of FFmpeg's, padded as it expects.
        const bool in_place = picture.readable_after >= kSwscaleReadsPast &&
                              reinterpret_cast<std::uintptr_t>(picture.data) % kFrameAlign == 0 &&
                              picture.row_stride % kFrameAlign == 0 && picture.row_stride <= INT_MAX;
        if (in_place) {
            AVFrame* lent = av_frame_alloc();
            if (lent == nullptr) throw std::bad_alloc();
            const std::size_t bytes = picture.row_stride * static_cast<std::size_t>(picture.height) + picture.readable_after;
            lent->buf[0] = av_buffer_create(const_cast<std::uint8_t*>(picture.data), static_cast<std::size_t>(bytes),
                                            [](void*, std::uint8_t*) {}, nullptr, AV_BUFFER_FLAG_READONLY);
            if (lent->buf[0] == nullptr) {
                av_frame_free(&lent);
                throw std::bad_alloc();
            }
            lent->format = from;
            lent->width = picture.width;
            lent->height = picture.height;
            lent->data[0] = const_cast<std::uint8_t*>(picture.data);
            lent->linesize[0] = static_cast<int>(picture.row_stride);
            const int e = sws_scale_frame(sws_, frame_, lent);
            av_frame_free(&lent);
            if (e < 0) throw std::runtime_error("cannot convert the frame to YUV: " + reason(e));
            return;
        }
        if (rgb_frame_ == nullptr) {
            rgb_frame_ = av_frame_alloc();
            if (rgb_frame_ == nullptr) throw std::bad_alloc();
            rgb_frame_->format = from;
            rgb_frame_->width = picture.width;
            rgb_frame_->height = picture.height;
            if (av_frame_get_buffer(rgb_frame_, 0) < 0) throw std::bad_alloc();
        }
        const std::size_t row = static_cast<std::size_t>(picture.width) * picture.channels * sample_bytes(picture.type);
        for (int y = 0; y < picture.height; ++y) {
            std::memcpy(rgb_frame_->data[0] + static_cast<std::size_t>(y) * rgb_frame_->linesize[0], picture.row(y), row);
        }
        const int e = sws_scale_frame(sws_, frame_, rgb_frame_);
        if (e < 0) throw std::runtime_error("cannot convert the frame to YUV: " + reason(e));
    }

    void drain(bool to_end) {
        for (;;) {
            int e = avcodec_receive_packet(enc_, packet_);
            if (e == AVERROR(EAGAIN) || e == AVERROR_EOF) return;
            if (e < 0) throw std::runtime_error("cannot encode the frame: " + reason(e));
            const auto d = durations_.find(packet_->pts);
            if (d != durations_.end()) {
                packet_->duration = d->second;
                durations_.erase(d);
            }
            packet_->stream_index = video_->index;
            av_packet_rescale_ts(packet_, enc_->time_base, video_->time_base);
            // The other streams up to this packet first, interleaved.
            e = av_interleaved_write_frame(out_, packet_);
            check_io(e, "cannot write the video");
            (void)to_end;
        }
    }

    // Copies the other streams' packets up to the source time `until`
    // (the video's time base; AV_NOPTS_VALUE: all that is left).
    void copy_until(std::int64_t until) {
        if (copy_done_) return;
        for (;;) {
            if (!pending_) {
                const int e = av_read_frame(in_, copy_);
                if (e == AVERROR_EOF) {
                    copy_done_ = true;
                    return;
                }
                if (e < 0) throw std::runtime_error("cannot copy the source's other streams: " + reason(e));
                if (map_[copy_->stream_index] < 0) {
                    av_packet_unref(copy_);
                    continue;
                }
                pending_ = true;
            }
            AVStream* in = in_->streams[copy_->stream_index];
            const std::int64_t when = copy_->dts != AV_NOPTS_VALUE ? copy_->dts : copy_->pts;
            if (until != AV_NOPTS_VALUE && when != AV_NOPTS_VALUE && av_compare_ts(when, in->time_base, until, video_tb_) > 0) {
                if (settings_.ranged && until == last_end_) {
                    av_packet_unref(copy_);
                    pending_ = false;
                    copy_done_ = true; // past the range
                }
                return;
            }
            pending_ = false;
            const std::int64_t shift = av_rescale_q(offset_, video_tb_, in->time_base);
            const std::int64_t pts = copy_->pts != AV_NOPTS_VALUE ? copy_->pts : copy_->dts;
            if (settings_.ranged && pts != AV_NOPTS_VALUE && pts < shift) {
                av_packet_unref(copy_);
                continue; // before the range
            }
            if (copy_->pts != AV_NOPTS_VALUE) copy_->pts -= shift;
            if (copy_->dts != AV_NOPTS_VALUE) copy_->dts -= shift;
            AVStream* out = out_->streams[map_[copy_->stream_index]];
            av_packet_rescale_ts(copy_, in->time_base, out->time_base);
            copy_->stream_index = out->index;
            copy_->pos = -1;
            const int e = av_interleaved_write_frame(out_, copy_);
            check_io(e, "cannot copy the source's other streams");
        }
    }

    ByteSink& sink_;
    VideoSettings settings_;
    VideoInfo source_;
    AVFormatContext* out_ = nullptr;
    AVFormatContext* in_ = nullptr;
    AVIOContext* io_ = nullptr;
    unsigned char* io_buffer_ = nullptr;
    AVCodecContext* enc_ = nullptr;
    AVStream* video_ = nullptr;
    SwsContext* sws_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVFrame* rgb_frame_ = nullptr; // the picture, padded for libswscale
    AVPacket* packet_ = nullptr;
    AVPacket* copy_ = nullptr;
    AVRational video_tb_{1, 1};
    std::vector<int> map_;
    std::map<std::int64_t, std::int64_t> durations_;
    std::int64_t offset_ = 0, last_end_ = 0;
    bool started_ = false, pending_ = false, copy_done_ = false, rgb_ = false;
    VideoPixels pixels_;
    std::string io_error_;
    std::vector<std::string> notes_;
};

// The AVIO callbacks: into the command's sink; its errors become FFmpeg's
// and are thrown again, with their own text, once FFmpeg returns.
int write_sink(void* opaque, std::uint8_t* data, int bytes) {
    FfmpegWriter* writer = static_cast<FfmpegWriter*>(opaque);
    try {
        writer->sink().write(data, static_cast<std::size_t>(bytes));
        return bytes;
    } catch (const std::exception& e) {
        writer->fail_io(e.what());
        return AVERROR(EIO);
    }
}

std::int64_t seek_sink(void* opaque, std::int64_t offset, int whence) {
    FfmpegWriter* writer = static_cast<FfmpegWriter*>(opaque);
    try {
        ByteSink& sink = writer->sink();
        switch (whence & ~AVSEEK_FORCE) {
        case SEEK_SET: sink.seek(static_cast<std::uint64_t>(offset)); break;
        case SEEK_CUR: sink.seek(sink.tell() + static_cast<std::uint64_t>(offset)); break;
        default: return AVERROR(ENOSYS); // AVSEEK_SIZE, SEEK_END: not known
        }
        return static_cast<std::int64_t>(sink.tell());
    } catch (const std::exception& e) {
        writer->fail_io(e.what());
        return AVERROR(EIO);
    }
}

class FfmpegModule final : public VideoModule {
  public:
    std::unique_ptr<VideoReader> open(const std::string& path, unsigned threads) override {
        return std::make_unique<FfmpegReader>(path, threads);
    }
    VideoPixels pixels_for(const std::string& extension, const VideoSettings& settings, int source_bits) override {
        check_container(extension, settings.codec);
        return codec_choice(settings, source_bits).pixels;
    }
    std::unique_ptr<VideoWriter> create(const std::string& extension, const VideoSettings& settings,
                                        const std::string& source_path, const VideoInfo& source, int width, int height,
                                        ByteSink& sink) override {
        return std::make_unique<FfmpegWriter>(extension, settings, source_path, source, width, height, sink);
    }
};

} // namespace
} // namespace korvalx::render

extern "C" __attribute__((visibility("default"))) korvalx::render::VideoModule* korvalx_video_module_v1() {
    static korvalx::render::FfmpegModule module;
    return &module;
}
