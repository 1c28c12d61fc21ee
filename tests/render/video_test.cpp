// SPDX-License-Identifier: Apache-2.0
// Video files in and out through the video module (korvalx-video.so),
// checked with ffmpeg and ffprobe, which we did not write: the sources are
// made by ffmpeg at test time (testsrc2 with sine tones), the results read
// back by ffprobe (frames, timestamps, duration, colour tags, chapters),
// the copied sound compared packet for packet, and frames compared with
// the conversion of ffmpeg's own 16-bit stills of the same frames.
#include "command_runner.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace korvalx::test {
namespace {

std::string output_of(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char block[1 << 16];
    for (std::size_t n; (n = std::fread(block, 1, sizeof block, pipe)) > 0;) out.append(block, n);
    pclose(pipe);
    return out;
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

void make(const std::string& command) {
    ASSERT_EQ(std::system(("ffmpeg -loglevel error -y " + command).c_str()), 0) << command;
}

// The sources. Each is made once per test in its folder.
struct Source {
    const char* name;
    const char* file;
    const char* make; // ffmpeg's arguments after -y; OUT stands for the file, DIR for the folder
    int frames;
    int audio_streams;
    bool tagged;       // says its matrix, range and transfer
    const char* codec; // --video-codec for its conversion, and what ffprobe then says of the video
    const char* coded;
    const char* then = ""; // ffmpeg's arguments making the source from the first file, made as first.mp4
};

const Source kTwoAudio{"mp4_two_audio_streams", "show.mp4",
                       "-f lavfi -i testsrc2=size=320x160:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 "
                       "-f lavfi -i sine=frequency=660:sample_rate=44100 -map 0:v -map 1:a -map 2:a -t 2 -g 12 "
                       "-c:v libx264 -pix_fmt yuv420p -colorspace bt709 -color_primaries bt709 -color_trc bt709 "
                       "-color_range tv -c:a aac -metadata:s:a:0 language=eng -metadata:s:a:1 language=fra OUT",
                       50, 2, true, "h264", "h264,yuv420p"};
// Chapters come from an ffmetadata file the test writes beside it.
const Source kTenBit{"hevc_10_bit_mkv", "show.mkv",
                     "-f lavfi -i testsrc2=size=320x160:rate=24 -f lavfi -i sine=frequency=330:sample_rate=48000 "
                     "-i DIR/chapters.txt -map 0:v -map 1:a -map_chapters 2 -t 2 -c:v libx265 -x265-params "
                     "log-level=error:keyint=8:min-keyint=8 -pix_fmt yuv420p10le -colorspace bt709 -color_primaries "
                     "bt709 -color_trc bt709 -color_range tv -c:a flac -metadata:s:a:0 language=deu OUT",
                     48, 1, true, "hevc", "hevc,yuv420p10le"};
// Twelve frames 40 ms apart, then 120 ms apart; nothing said of its colours.
const Source kVariableRate{"variable_frame_rate_mp4", "vfr.mp4",
                           "-f lavfi -i testsrc2=size=320x160:rate=25 -f lavfi -i sine=frequency=550 -t 1 -vf "
                           "setpts='if(lt(N\\,12)\\,N\\,12+(N-12)*3)*0.04/TB' -fps_mode passthrough -g 10 -c:v libx264 "
                           "-pix_fmt yuv420p -c:a aac OUT",
                           17, 1, false, "h264", "h264,yuv420p"};

// Cut from a 4 s video by stream copy from 1.3 s: an edit list starts it
// inside a group of pictures, whose frames before the cut are read and not shown.
const Source kEditList{"mp4_with_an_edit_list", "cut.mp4",
                       "-f lavfi -i testsrc2=size=320x160:rate=25 -f lavfi -i sine=frequency=500 -t 4 -g 25 -c:v libx264 "
                       "-pix_fmt yuv420p -c:a aac OUT",
                       67, 1, false, "h264", "h264,yuv420p", "-ss 1.3 -i IN -c copy OUT"};

std::string make_source(const TempDir& dir, const Source& s) {
    write_file(dir / "chapters.txt", ";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=800\ntitle=Opening\n"
                                     "[CHAPTER]\nTIMEBASE=1/1000\nSTART=800\nEND=2000\ntitle=Sky\n");
    const bool two_steps = *s.then != '\0';
    std::string command = s.make;
    for (std::size_t at; (at = command.find("OUT")) != std::string::npos;) {
        command.replace(at, 3, quote(dir / (two_steps ? "first.mp4" : s.file)));
    }
    for (std::size_t at; (at = command.find("DIR/")) != std::string::npos;) command.replace(at, 4, dir.path() + "/");
    make(command);
    if (two_steps) {
        std::string then = s.then;
        then.replace(then.find("IN"), 2, quote(dir / "first.mp4"));
        then.replace(then.find("OUT"), 3, quote(dir / s.file));
        make(then);
        std::remove((dir / "first.mp4").c_str());
    }
    return dir / s.file;
}

const std::vector<std::string> kDome = {"--size", "96x96", "--rotate", "0,90,0", "--flip-y"};

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string probe(const std::string& what, const std::string& file) {
    return trimmed(output_of("ffprobe -v error " + what + " " + quote(file)));
}

// The times of the frames shown, in presentation order (an edit list's
// frames before its start are decoded and not shown).
std::string video_times(const std::string& file) {
    return trimmed(output_of("ffprobe -v error -select_streams v:0 -show_entries frame=pts_time -of csv=p=0 " +
                             quote(file) + " | tr -d ', ' | grep ."));
}

int frame_count(const std::string& file) {
    return std::atoi(probe("-count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0", file).c_str());
}

std::string packets_md5(const std::string& file, const std::string& map) {
    return trimmed(output_of("ffmpeg -loglevel error -i " + quote(file) + " -map " + map + " -c copy -f md5 -"));
}

// 16-bit RGBA samples of a picture or a video's frames, as ffmpeg decodes them.
std::vector<std::uint16_t> rgba64(const std::string& file, const std::string& options = "") {
    const std::string bytes =
        output_of("ffmpeg -loglevel error -i " + quote(file) + " " + options + " -f rawvideo -pix_fmt rgba64le -");
    std::vector<std::uint16_t> out(bytes.size() / 2);
    std::memcpy(out.data(), bytes.data(), out.size() * 2);
    return out;
}

int largest_difference(const std::vector<std::uint16_t>& a, const std::vector<std::uint16_t>& b) {
    if (a.size() != b.size() || a.empty()) return 1 << 20;
    int most = 0;
    for (std::size_t i = 0; i < a.size(); ++i) most = std::max(most, std::abs(static_cast<int>(a[i]) - static_cast<int>(b[i])));
    return most;
}

class VideoSource : public ::testing::TestWithParam<Source> {};

// The whole video out in its own container: every frame at its time, the
// same duration, BT.709 tagged, every audio stream copied packet for packet
// with its language, the chapters kept.
TEST_P(VideoSource, OutKeepsFramesTimesSoundTagsAndChapters) {
    const Source& s = GetParam();
    TempDir dir;
    const std::string source = make_source(dir, s);
    const std::string extension = std::string(s.file).substr(std::string(s.file).rfind('.'));
    const std::string out = dir / ("dome" + extension);
    const CommandResult run = render(with(kDome, {"--env", source, "--video-codec", s.codec, "-o", out}), dir);
    ASSERT_EQ(run.exit_code, 0) << s.name << ": " << run.describe();
    EXPECT_EQ(frame_count(out), s.frames) << s.name;
    EXPECT_EQ(frame_count(source), s.frames) << s.name << ": the source";
    EXPECT_EQ(video_times(out), video_times(source)) << s.name;
    const std::string duration = "-show_entries format=duration -of csv=p=0";
    EXPECT_EQ(probe(duration, out), probe(duration, source)) << s.name;
    const std::string rate = "-select_streams v:0 -show_entries stream=r_frame_rate -of csv=p=0";
    EXPECT_EQ(probe(rate, out), probe(rate, source)) << s.name;
    EXPECT_EQ(probe("-select_streams v:0 -show_entries stream=width,height,color_space,color_primaries,color_transfer,"
                    "color_range -of csv=p=0",
                    out),
              "96,96,tv,bt709,bt709,bt709")
        << s.name;
    // A 10-bit source stays 10-bit in HEVC; H.264 is the yuv420p every player plays.
    EXPECT_EQ(probe("-select_streams v:0 -show_entries stream=codec_name,pix_fmt -of csv=p=0", out), s.coded) << s.name;
    for (int a = 0; a < s.audio_streams; ++a) {
        const std::string map = "0:a:" + std::to_string(a);
        EXPECT_EQ(packets_md5(out, map), packets_md5(source, map)) << s.name << ": audio stream " << a;
        const std::string language = "-select_streams a:" + std::to_string(a) + " -show_entries stream_tags=language -of csv=p=0";
        EXPECT_EQ(probe(language, out), probe(language, source)) << s.name << ": audio stream " << a;
    }
    EXPECT_EQ(probe("-show_entries stream=codec_type -of csv=p=0", out),
              probe("-show_entries stream=codec_type -of csv=p=0", source))
        << s.name;
    const std::string chapters = "-show_entries chapter=start_time,end_time:chapter_tags=title -of csv=p=0";
    EXPECT_EQ(probe(chapters, out), probe(chapters, source)) << s.name;
    if (extension == ".mkv") {
        EXPECT_NE(probe(chapters, out), "") << s.name << ": the source has chapters";
    }
}

// Three frames (the first, one inside, the last) of the whole video's
// conversion, and the same frames picked with --frames, against the
// conversions of ffmpeg's 16-bit stills of them, made with the conversion
// the module uses (full chroma interpolation, accurate rounding, bit-exact):
// within 16-bit rounding. The one note on what the stream leaves unsaid
// comes once, and only where it leaves something unsaid.
TEST_P(VideoSource, FramesAreTheStillsOfTheSameFrames) {
    const Source& s = GetParam();
    TempDir dir;
    const std::string source = make_source(dir, s);
    const CommandResult whole = render(with(kDome, {"--env", source, "--bits", "16", "-o", dir / "w.%03d.png"}), dir);
    ASSERT_EQ(whole.exit_code, 0) << s.name << ": " << whole.describe();
    std::size_t notes = 0;
    for (std::size_t at = 0; (at = whole.err.find("does not say", at)) != std::string::npos; ++at) ++notes;
    EXPECT_EQ(notes, s.tagged ? 0u : 1u) << s.name << ": " << whole.err;
    const int inside = s.frames / 2 + 1;
    const std::string picked = std::to_string(inside) + "-" + std::to_string(inside + 1);
    const CommandResult range = render(with(kDome, {"--env", source, "--frames", picked, "--bits", "16", "-o", dir / "r.%03d.png"}), dir);
    ASSERT_EQ(range.exit_code, 0) << s.name << ": " << range.describe();
    for (const int n : {1, inside, s.frames}) {
        char name[32];
        std::snprintf(name, sizeof name, "%03d", n);
        const std::string still = dir / ("still" + std::string(name) + ".png");
        make("-i " + quote(source) + " -vf " + quote("select=eq(n\\," + std::to_string(n - 1) + ")") +
             " -fps_mode passthrough -sws_flags bicubic+full_chroma_int+accurate_rnd+bitexact -pix_fmt rgb48be -frames:v 1 " +
             quote(still));
        const CommandResult converted = render(with(kDome, {"--env", still, "--bits", "16", "-o", dir / "s.png"}), dir);
        ASSERT_EQ(converted.exit_code, 0) << s.name << ": " << converted.describe();
        const std::vector<std::uint16_t> want = rgba64(dir / "s.png");
        EXPECT_LE(largest_difference(rgba64(dir / ("w." + std::string(name) + ".png")), want), 1)
            << s.name << ": frame " << n << " of the whole video";
        if (n == inside) {
            EXPECT_LE(largest_difference(rgba64(dir / ("r." + std::string(name) + ".png")), want), 1)
                << s.name << ": frame " << n << " picked with --frames " << picked;
        }
    }
    EXPECT_EQ(dir.files().size(), static_cast<std::size_t>(s.frames + 2 + 3 + 2 + 1)) << s.name << ": frames, range, stills";
}

INSTANTIATE_TEST_SUITE_P(Video, VideoSource, ::testing::Values(kTwoAudio, kTenBit, kVariableRate, kEditList),
                         [](const auto& info) { return std::string(info.param.name); });

// A range of frames of a video into a video: exactly those frames, from
// time 0, each the frame the whole conversion gives (FFV1: lossless), the
// sound of the range alone.
TEST(Video, ARangeConvertsExactlyThoseFrames) {
    TempDir dir;
    const std::string source = make_source(dir, kTenBit);
    CommandResult run = render(with(kDome, {"--env", source, "--video-codec", "ffv1", "-o", dir / "whole.mkv"}), dir);
    ASSERT_EQ(run.exit_code, 0) << run.describe();
    // Frames 13 to 20: after a key frame (every 8th), into the next group.
    run = render(with(kDome, {"--env", source, "--frames", "13-20", "--video-codec", "ffv1", "-o", dir / "part.mkv"}), dir);
    ASSERT_EQ(run.exit_code, 0) << run.describe();
    EXPECT_EQ(frame_count(dir / "part.mkv"), 8);
    const std::vector<std::uint16_t> part = rgba64(dir / "part.mkv");
    const std::vector<std::uint16_t> frames =
        rgba64(dir / "whole.mkv", "-vf " + quote("select=between(n\\,12\\,19)") + " -fps_mode passthrough");
    ASSERT_EQ(part.size(), 8u * 96 * 96 * 4);
    EXPECT_TRUE(part == frames) << "largest difference " << largest_difference(part, frames);
    const std::string times = video_times(dir / "part.mkv");
    const std::string first = times.substr(0, times.find('\n'));
    EXPECT_EQ(std::atof(first.c_str()), 0.0) << first;
    const double audio = std::atof(probe("-select_streams a:0 -show_entries stream=duration -of csv=p=0", dir / "part.mkv").c_str());
    const std::string tag = probe("-select_streams a:0 -show_entries stream_tags=DURATION -of csv=p=0", dir / "part.mkv");
    EXPECT_TRUE(audio == 0.0 || audio < 0.5) << audio;
    EXPECT_EQ(tag.rfind("00:00:00.", 0), 0u) << "the sound of 8 frames at 24 fps: " << tag;
    EXPECT_GT(std::atof(tag.substr(6).c_str()), 0.25) << tag;
    EXPECT_LT(std::atof(tag.substr(6).c_str()), 0.45) << tag;
}

// --frames A-B in containers whose seeks are exact (MP4's and Matroska's
// indexes) and in MPEG-TS, which FFmpeg seeks by searching its packets'
// times and may leave beside the key frame: long groups of pictures with
// B-frames (H.264 closed, HEVC open, MPEG-2), and each range's frames the
// whole conversion's frames A to B byte for byte (FFV1: lossless). The
// ranges: inside the first group, across a key frame, from a key frame,
// far in, and to the last frame.
struct SeekCase {
    const char* name;
    const char* file;
    const char* make; // ffmpeg's arguments after the source (testsrc2, 25 fps, 6 s), before the file
};

void PrintTo(const SeekCase& c, std::ostream* os) { *os << c.name << " {" << c.file << ": " << c.make << "}"; }

class VideoSeek : public ::testing::TestWithParam<SeekCase> {};

TEST_P(VideoSeek, ARangeIsTheWholeConversionsFrames) {
    const SeekCase& c = GetParam();
    TempDir dir;
    const std::string source = dir / c.file;
    make("-f lavfi -i testsrc2=size=160x80:rate=25 -t 6 " + std::string(c.make) + " " + quote(source));
    CommandResult run = render(with(kDome, {"--env", source, "--video-codec", "ffv1", "-o", dir / "whole.mkv"}), dir);
    ASSERT_EQ(run.exit_code, 0) << c.name << ": " << run.describe();
    ASSERT_EQ(frame_count(dir / "whole.mkv"), 150) << c.name;
    const std::vector<std::uint16_t> whole = rgba64(dir / "whole.mkv");
    ASSERT_EQ(whole.size(), 150u * 96 * 96 * 4) << c.name;
    const std::size_t frame = 96 * 96 * 4;
    for (const auto& [first, last] : std::vector<std::pair<int, int>>{{3, 8}, {58, 63}, {61, 64}, {97, 99}, {140, 150}}) {
        const std::string range = std::to_string(first) + "-" + std::to_string(last);
        run = render(with(kDome, {"--env", source, "--frames", range, "--video-codec", "ffv1", "-o", dir / "part.mkv"}), dir);
        ASSERT_EQ(run.exit_code, 0) << c.name << " --frames " << range << ": " << run.describe();
        const std::vector<std::uint16_t> part = rgba64(dir / "part.mkv");
        ASSERT_EQ(part.size(), static_cast<std::size_t>(last - first + 1) * frame) << c.name << " --frames " << range;
        for (int n = first; n <= last; ++n) {
            const auto got = part.begin() + static_cast<std::ptrdiff_t>((n - first) * frame);
            const auto want = whole.begin() + static_cast<std::ptrdiff_t>((n - 1) * frame);
            EXPECT_TRUE(std::equal(got, got + static_cast<std::ptrdiff_t>(frame), want))
                << c.name << " --frames " << range << ": frame " << n << " is not the whole conversion's";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Video, VideoSeek,
    ::testing::Values(
        SeekCase{"h264_mp4", "s.mp4", "-g 60 -bf 3 -c:v libx264 -pix_fmt yuv420p"},
        SeekCase{"h264_mkv", "s.mkv", "-g 60 -bf 3 -c:v libx264 -pix_fmt yuv420p"},
        SeekCase{"h264_ts", "s.ts", "-g 60 -bf 3 -c:v libx264 -pix_fmt yuv420p"},
        SeekCase{"hevc_open_gop_ts", "s.ts",
                 "-c:v libx265 -x265-params log-level=error:keyint=48:min-keyint=48:bframes=4:open-gop=1 -pix_fmt yuv420p10le"},
        SeekCase{"mpeg2_ts", "s.ts", "-g 45 -bf 2 -c:v mpeg2video -q:v 4"}),
    [](const auto& info) { return std::string(info.param.name); });

// The HDR curves as their standards define them, in the renderer's linear
// light: PQ's display light over 203 cd/m² (BT.2408's reference white),
// HLG's scene light (its OETF inverted, no OOTF) over that of 75% signal.
double pq_light(double e) {
    const double m1 = 2610.0 / 16384, m2 = 2523.0 / 4096 * 128, c1 = 3424.0 / 4096, c2 = 2413.0 / 4096 * 32,
                 c3 = 2392.0 / 4096 * 32;
    const double p = std::pow(e, 1 / m2);
    return 10000.0 * std::pow(std::max(p - c1, 0.0) / (c2 - c3 * p), 1 / m1) / 203.0;
}

double hlg_light(double e) {
    const double a = 0.17883277, b = 0.28466892, c = 0.55991073;
    const auto scene = [&](double v) { return v <= 0.5 ? v * v / 3 : (std::exp((v - c) / a) + b) / 12; };
    return scene(e) / scene(0.75);
}

double bt709_light(double e) { return std::pow(e, 100000.0 / 50994.0); } // the power a still of it is tagged with

// Video of other primaries and of the HDR curves: FFV1 frames of known
// 16-bit code values (gbrp16le, which the module takes as they are), each
// frame one flat colour, tagged by ffmpeg with each primaries and curve.
// The dome's float EXR holds the linear values: the curve's formula of each
// code, through the published matrix to Rec.709, out-of-gamut components
// kept (negative, or above 1), and one note saying what was done.
struct ColourCase {
    const char* name;
    const char* primaries; // ffmpeg's -color_primaries
    const char* transfer;  // -color_trc
    double (*light)(double);
    std::array<double, 9> to_rec709; // rows; published (BT.2087, SMPTE RP 177's method)
    const char* note;                // what the note says ("" none)
};

void PrintTo(const ColourCase& c, std::ostream* os) {
    *os << c.name << " {-color_primaries " << c.primaries << " -color_trc " << c.transfer << "}";
}

class VideoColour : public ::testing::TestWithParam<ColourCase> {};

TEST_P(VideoColour, CodeValuesBecomeTheirLinearLightInRec709) {
    const ColourCase& c = GetParam();
    TempDir dir;
    const int width = 32, height = 16;
    const std::vector<std::array<int, 3>> codes = {
        {65535, 0, 0}, {0, 65535, 0}, {0, 0, 65535}, {37997, 37997, 37997}, {20000, 45000, 57000}, {1000, 64, 3}};
    std::string raw;
    for (const auto& rgb : codes) {
        for (const int plane : {1, 2, 0}) { // gbrp: green, blue, red
            for (int i = 0; i < width * height; ++i) {
                raw.push_back(static_cast<char>(rgb[plane] & 0xff));
                raw.push_back(static_cast<char>(rgb[plane] >> 8));
            }
        }
    }
    write_file(dir / "codes.raw", raw);
    make("-f rawvideo -pix_fmt gbrp16le -s " + std::to_string(width) + "x" + std::to_string(height) + " -r 25 -i " +
         quote(dir / "codes.raw") + " -c:v ffv1 -colorspace rgb -color_primaries " + c.primaries + " -color_trc " +
         c.transfer + " " + quote(dir / "hdr.mkv"));
    const CommandResult run = render(with(kDome, {"--env", dir / "hdr.mkv", "-o", dir / "d.%d.exr"}), dir);
    ASSERT_EQ(run.exit_code, 0) << c.name << ": " << run.describe();
    std::size_t notes = 0;
    for (std::size_t at = 0; (at = run.err.find("note:", at)) != std::string::npos; ++at) ++notes;
    EXPECT_EQ(notes, *c.note ? 1u : 0u) << c.name << ": " << run.err;
    EXPECT_NE(run.err.find(c.note), std::string::npos) << c.name << ": " << run.err;
    for (std::size_t f = 0; f < codes.size(); ++f) {
        const std::string exr = dir / ("d." + std::to_string(f + 1) + ".exr");
        const std::string bytes = output_of("ffmpeg -loglevel error -i " + quote(exr) + " -f rawvideo -pix_fmt gbrapf32le -");
        const std::size_t plane = 96 * 96, centre = 48 * 96 + 48;
        ASSERT_EQ(bytes.size(), plane * 16) << c.name << ": " << exr;
        const auto sample = [&](int k) { // planes g, b, r, a
            float v;
            std::memcpy(&v, bytes.data() + 4 * (k * plane + centre), 4);
            return static_cast<double>(v);
        };
        const double got[3] = {sample(2), sample(0), sample(1)};
        double light[3];
        for (int k = 0; k < 3; ++k) light[k] = c.light(codes[f][k] / 65535.0);
        for (int row = 0; row < 3; ++row) {
            const double want = c.to_rec709[3 * row] * light[0] + c.to_rec709[3 * row + 1] * light[1] +
                                c.to_rec709[3 * row + 2] * light[2];
            // Float's rounding, and the published matrices' five decimals.
            const double rounding = 1e-4 * std::max(1.0, std::fabs(want)) + 6e-6 * (light[0] + light[1] + light[2]);
            EXPECT_NEAR(got[row], want, rounding)
                << c.name << ": codes " << codes[f][0] << "," << codes[f][1] << "," << codes[f][2] << ", channel " << row;
        }
        EXPECT_EQ(sample(3), 1.0) << c.name << ": alpha";
    }
}

constexpr std::array<double, 9> kSame = {1, 0, 0, 0, 1, 0, 0, 0, 1};
constexpr std::array<double, 9> kFrom2020 = {1.66049, -0.58764, -0.07285, -0.12455, 1.13290, -0.00835, -0.01815, -0.10058, 1.11873};
constexpr std::array<double, 9> kFromP3D65 = {1.22494, -0.22494, 0, -0.04206, 1.04206, 0, -0.01964, -0.07864, 1.09828};

INSTANTIATE_TEST_SUITE_P(
    Video, VideoColour,
    ::testing::Values(
        ColourCase{"bt2020_pq", "bt2020", "smpte2084", pq_light, kFrom2020,
                   "Rec.2020 primaries converted to Rec.709 in linear light (colours outside it keep their values); PQ "
                   "(SMPTE ST 2084) read as display light, 203 cd/m² (BT.2408's reference white) as 1.0"},
        ColourCase{"bt2020_hlg", "bt2020", "arib-std-b67", hlg_light, kFrom2020,
                   "HLG (ARIB STD-B67) read as scene light by the inverse of its OETF (no OOTF), its reference white "
                   "(75% of the signal) as 1.0"},
        ColourCase{"display_p3_pq", "smpte432", "smpte2084", pq_light, kFromP3D65, "Display P3 primaries converted"},
        ColourCase{"bt709_pq", "bt709", "smpte2084", pq_light, kSame, "frame 1: PQ (SMPTE ST 2084) read as display light"},
        ColourCase{"bt601_525", "smpte170m", "bt709", bt709_light,
                   {0.939542, 0.050181, 0.010277, 0.017772, 0.965793, 0.016435, -0.001622, -0.004370, 1.005991},
                   "BT.601 525 (SMPTE 170M) primaries converted to Rec.709 in linear light"},
        ColourCase{"bt601_625", "bt470bg", "bt709", bt709_light,
                   {1.044043, -0.044043, 0, 0, 1, 0, 0, 0.011793, 0.988207},
                   "BT.601 625 (BT.470 BG) primaries converted to Rec.709 in linear light"},
        ColourCase{"bt709", "bt709", "bt709", bt709_light, kSame, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A BT.709 stream and the same stream saying no primaries are converted
// alike, byte for byte, as they were before primaries were converted: no
// float copy, no note; the output tagged BT.709. A BT.2020 stream's output
// is tagged BT.709 too: its colours were converted.
TEST(Video, Bt709AndUntaggedPrimariesAreLeftAsTheyAre) {
    TempDir dir;
    const std::string base = "-f lavfi -i testsrc2=size=320x160:rate=25 -frames:v 3 -c:v libx265 -x265-params log-level=error "
                             "-pix_fmt yuv420p10le -colorspace bt709 -color_trc bt709 -color_range tv ";
    make(base + "-color_primaries bt709 " + quote(dir / "tagged.mkv"));
    make(base + quote(dir / "untagged.mkv"));
    make(base + "-color_primaries bt2020 " + quote(dir / "wide.mkv"));
    std::map<std::string, std::string> pictures;
    for (const char* name : {"tagged", "untagged", "wide"}) {
        const std::string source = dir / (std::string(name) + ".mkv");
        CommandResult run = render(with(kDome, {"--env", source, "--bits", "16", "-o", dir / (std::string(name) + ".%d.png")}), dir);
        ASSERT_EQ(run.exit_code, 0) << name << ": " << run.describe();
        EXPECT_EQ(run.err.find("note:") != std::string::npos, std::string(name) == "wide") << name << ": " << run.err;
        EXPECT_EQ(run.err.find("Rec.2020 primaries converted to Rec.709") != std::string::npos, std::string(name) == "wide")
            << name << ": " << run.err;
        for (int n = 1; n <= 3; ++n) pictures[name] += read_file(dir / (std::string(name) + "." + std::to_string(n) + ".png"));
        run = render(with(kDome, {"--env", source, "--frames", "1-2", "-o", dir / (std::string(name) + ".mp4")}), dir);
        ASSERT_EQ(run.exit_code, 0) << name << ": " << run.describe();
        EXPECT_EQ(probe("-select_streams v:0 -show_entries stream=color_primaries -of csv=p=0", dir / (std::string(name) + ".mp4")),
                  "bt709")
            << name;
    }
    ASSERT_FALSE(pictures["tagged"].empty());
    EXPECT_TRUE(pictures["tagged"] == pictures["untagged"]) << "BT.709 primaries and none said";
    EXPECT_FALSE(pictures["tagged"] == pictures["wide"]) << "BT.2020 primaries are converted";
}

// Pictures whose last row ends where a page ends (2048 x 2048 RGB, 12 MiB,
// mapped on its own): the encoder's conversion reads past a row's end, in
// the room the film keeps after its rows (a film without it would end on
// the mapping's last page); and one thread of work throughout.
TEST(Video, APictureEndingAtAPageEndAndOneThread) {
    TempDir dir;
    const std::string source = make_source(dir, kTwoAudio);
    for (const char* threads : {"0", "1"}) {
        std::vector<std::string> args = {"--env", source, "--frames", "1-2", "--size", "2048x2048", "-o", dir / "big.mp4"};
        if (std::string(threads) == "1") args.insert(args.end(), {"--threads", "1"});
        const CommandResult run = render(args, dir);
        ASSERT_EQ(run.exit_code, 0) << "--threads " << threads << ": " << run.describe();
        EXPECT_EQ(frame_count(dir / "big.mp4"), 2) << "--threads " << threads;
    }
}

// A frame is converted in bands of rows, one a thread, a few rows at a
// time: whatever the bands, the frame is the one a single band gives, value
// for value. Heights where some of 16 bands have one row or none, and
// bands of uneven rows; each frame seen whole, by a fisheye of 360 degrees.
TEST(Video, FramesConvertedInBandsAreTheWholeFrame) {
    TempDir dir;
    for (const char* size : {"64x18", "320x162"}) {
        const std::string source = dir / ("bands" + std::string(size) + ".mp4");
        make("-f lavfi -i testsrc2=size=" + std::string(size) + ":rate=25 -frames:v 3 -c:v libx264 -pix_fmt yuv420p " +
             quote(source));
        std::vector<std::uint16_t> one;
        for (const char* threads : {"1", "3", "7", "16"}) {
            const std::string out = dir / ("bands" + std::string(size) + "-" + threads + ".png");
            const CommandResult run = render({"--env", source, "--frames", "3", "--fov", "360", "--size", "128x128",
                                              "--bits", "16", "--threads", threads, "-o", out},
                                             dir);
            ASSERT_EQ(run.exit_code, 0) << size << " --threads " << threads << ": " << run.describe();
            const std::vector<std::uint16_t> frame = rgba64(out);
            ASSERT_FALSE(frame.empty()) << size << " --threads " << threads;
            if (one.empty()) one = frame;
            EXPECT_TRUE(frame == one) << size << " --threads " << threads << " against --threads 1: largest difference "
                                      << largest_difference(frame, one);
        }
    }
}

// A flat bright green through the conversion, decoded as players decode
// the two videos (each by its own tags): the same colour, which encoding
// with BT.601's matrix and tagging nothing would shift (254 shown as 214).
TEST(Video, AFlatColourComesBackAsItWent) {
    TempDir dir;
    make("-f lavfi -i color=c=0x00FE00:size=320x160:rate=25 -t 1 -vf scale=out_color_matrix=bt709:out_range=tv "
         "-c:v libx264 -pix_fmt yuv420p -colorspace bt709 -color_primaries bt709 -color_trc bt709 -color_range tv " +
         quote(dir / "green.mp4"));
    const CommandResult run = render(with(kDome, {"--env", dir / "green.mp4", "-o", dir / "dome.mp4"}), dir);
    ASSERT_EQ(run.exit_code, 0) << run.describe();
    const auto centre = [&](const std::string& file, int width, int height) {
        const std::string rgb = output_of("ffmpeg -loglevel error -i " + quote(file) + " -frames:v 1 -f rawvideo -pix_fmt rgb24 -");
        const std::size_t at = 3 * (static_cast<std::size_t>(height / 2) * width + width / 2);
        std::vector<int> c;
        for (int k = 0; k < 3 && at + 2 < rgb.size(); ++k) c.push_back(static_cast<unsigned char>(rgb[at + k]));
        return c;
    };
    const std::vector<int> source = centre(dir / "green.mp4", 320, 160), dome = centre(dir / "dome.mp4", 96, 96);
    ASSERT_EQ(source.size(), 3u);
    ASSERT_EQ(dome.size(), 3u);
    EXPECT_GT(source[1], 240) << "the source as made: a bright green";
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(dome[k], source[k], 2) << "channel " << k;
}

// Sources coded as RGB (no matrix): each frame is the frame's pixels as
// they are, the still of the same frame (a PNG of the very bytes) converted
// alike, within 16-bit rounding. A flat pure green goes through whole too;
// RGB once went through libswscale's YUV by two matrices (253 came out 212)
// and was widened by 256 (255 came out 65280), and 10 and 12-bit RGB by
// libswscale's scaling (10-bit 1023 came out 65489, not 65535).
struct RgbCase {
    const char* name;
    const char* codec; // ffmpeg's arguments coding the source
    const char* still_format;
};

class VideoRgbSource : public ::testing::TestWithParam<RgbCase> {};

TEST_P(VideoRgbSource, FramesAreTheirStills) {
    const RgbCase& c = GetParam();
    TempDir dir;
    const std::string source = dir / "rgb.mkv";
    make("-f lavfi -i " + quote("testsrc2=size=320x160:rate=25,drawbox=x=0:y=0:w=320:h=40:color=0x00FF00:t=fill") +
         " -frames:v 3 " + c.codec + " " + quote(source));
    make("-i " + quote(source) + " -vf " + quote("select=eq(n\\,1)") + " -fps_mode passthrough -pix_fmt " +
         c.still_format + " -frames:v 1 " + quote(dir / "still.png"));
    CommandResult run = render(with(kDome, {"--env", source, "--frames", "2", "--bits", "16", "-o", dir / "frame.png"}), dir);
    ASSERT_EQ(run.exit_code, 0) << c.name << ": " << run.describe();
    run = render(with(kDome, {"--env", dir / "still.png", "--bits", "16", "-o", dir / "still-dome.png"}), dir);
    ASSERT_EQ(run.exit_code, 0) << c.name << ": " << run.describe();
    const std::vector<std::uint16_t> frame = rgba64(dir / "frame.png"), still = rgba64(dir / "still-dome.png");
    EXPECT_LE(largest_difference(frame, still), 1) << c.name << ": frame 2 against its still";
    // The zenith, in the disc's centre: the band's green as the still has it.
    ASSERT_EQ(frame.size(), 96u * 96 * 4) << c.name;
    const std::size_t centre = 4 * (48 * 96 + 48);
    EXPECT_EQ(frame[centre + 0], still[centre + 0]) << c.name;
    EXPECT_GT(frame[centre + 1], 64500) << c.name << ": green " << frame[centre + 1] << " at the zenith";
    EXPECT_EQ(frame[centre + 2], still[centre + 2]) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Video, VideoRgbSource,
                         ::testing::Values(RgbCase{"ffv1_bgr0", "-c:v ffv1 -pix_fmt bgr0", "rgb24"},
                                           RgbCase{"ffv1_gbrp", "-c:v ffv1 -pix_fmt gbrp", "rgb24"},
                                           RgbCase{"ffv1_gbrp10", "-c:v ffv1 -pix_fmt gbrp10le", "rgb48be"},
                                           RgbCase{"ffv1_gbrap12", "-c:v ffv1 -pix_fmt gbrap12le", "rgba64be"},
                                           RgbCase{"png_rgba", "-c:v png -pix_fmt rgba", "rgba"},
                                           RgbCase{"x264_rgb", "-c:v libx264rgb -qp 0 -pix_fmt bgr24", "rgb24"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A video into picture files with --skip-existing, as a retried farm
// chunk runs: the frames that exist are left, the missing ones made again
// as they were, whole or in a range.
TEST(Video, SkipExistingMakesOnlyTheMissingFrames) {
    TempDir dir;
    const std::string source = make_source(dir, kTenBit);
    for (const bool ranged : {false, true}) {
        std::vector<std::string> args = with(kDome, {"--env", source, "--skip-existing", "-o", dir / "d.%02d.png"});
        if (ranged) args.insert(args.end(), {"--frames", "5-30"});
        CommandResult run = render(args, dir);
        ASSERT_EQ(run.exit_code, 0) << "ranged " << ranged << ": " << run.describe();
        const std::string kept = read_file(dir / "d.09.png"), made = read_file(dir / "d.17.png");
        ASSERT_FALSE(made.empty());
        std::remove((dir / "d.17.png").c_str());
        std::remove((dir / "d.18.png").c_str());
        write_file(dir / "d.09.png", "left alone");
        run = render(args, dir);
        ASSERT_EQ(run.exit_code, 0) << "ranged " << ranged << ": " << run.describe();
        const int frames = ranged ? 26 : 48;
        EXPECT_NE(run.err.find(std::to_string(frames - 2) + " frames already existed"), std::string::npos)
            << "ranged " << ranged << ": " << run.err;
        EXPECT_EQ(read_file(dir / "d.09.png"), "left alone") << "ranged " << ranged;
        EXPECT_EQ(read_file(dir / "d.17.png"), made) << "ranged " << ranged << ": frame 17 made again as it was";
        write_file(dir / "d.09.png", kept);
    }
}

struct CodecCase {
    const char* name;
    const char* codec;
    const char* file;
    const char* stream; // codec_name,profile,pix_fmt as ffprobe gives them (the decoder's format)
    bool alpha;         // the disc's outside transparent
};

class VideoCodec : public ::testing::TestWithParam<CodecCase> {};

TEST_P(VideoCodec, WritesItsFormatTaggedWithItsAlpha) {
    const CodecCase& c = GetParam();
    TempDir dir;
    const std::string source = make_source(dir, kTwoAudio);
    const CommandResult run = render(with(kDome, {"--env", source, "--frames", "1-3", "--video-codec", c.codec, "-o", dir / c.file}), dir);
    ASSERT_EQ(run.exit_code, 0) << c.name << ": " << run.describe();
    EXPECT_EQ(probe("-select_streams v:0 -show_entries stream=codec_name,pix_fmt,profile -of csv=p=0", dir / c.file), c.stream)
        << c.name;
    EXPECT_EQ(probe("-select_streams v:0 -show_entries stream=color_primaries,color_transfer -of csv=p=0", dir / c.file),
              "bt709,bt709")
        << c.name;
    EXPECT_EQ(frame_count(dir / c.file), 3) << c.name;
    const std::vector<std::uint16_t> first = rgba64(dir / c.file, "-frames:v 1");
    ASSERT_EQ(first.size(), 96u * 96 * 4) << c.name;
    EXPECT_EQ(first[3], c.alpha ? 0 : 65535) << c.name << ": the corner's alpha";
    // Opaque as the codec's depth holds it (ProRes 4444's 10-bit alpha decodes to 65520).
    EXPECT_GE(first[(48 * 96 + 48) * 4 + 3], 65520) << c.name << ": the centre's alpha";
}

INSTANTIATE_TEST_SUITE_P(
    Video, VideoCodec,
    ::testing::Values(CodecCase{"h264", "h264", "d.mp4", "h264,High,yuv420p", false},
                      CodecCase{"hevc_of_an_8_bit_source", "hevc", "d.mp4", "hevc,Main,yuv420p", false},
                      CodecCase{"prores_422_hq", "prores", "d.mov", "prores,HQ,yuv422p10le", false},
                      CodecCase{"prores_4444_with_alpha", "prores4444", "d.mov", "prores,4444,yuva444p12le", true},
                      CodecCase{"ffv1_lossless_with_alpha", "ffv1", "d.mkv", "ffv1,unknown,gbrap16le", true}),
    [](const auto& info) { return std::string(info.param.name); });

// Damaged and wrong inputs, and options that do not go together: one line
// naming the file (and the frame or time where there is one), a non-zero
// exit, the output that was there before left as it was, no temporary file.
struct BadCase {
    const char* name;
    const char* damage;  // how the input is made from show.mkv / show.mp4 (a shell line; "" none)
    const char* env;     // --env
    const char* output;  // -o
    const char* extra;   // one more option and its value ("" none)
    const char* message; // what the line says
};

class VideoRefusal : public ::testing::TestWithParam<BadCase> {};

TEST_P(VideoRefusal, OneLineNoOutputChanged) {
    const BadCase& c = GetParam();
    TempDir dir;
    make("-f lavfi -i testsrc2=size=256x128:rate=25 -t 2 -g 10 -c:v libx264 -pix_fmt yuv420p " + quote(dir / "show.mkv"));
    make("-f lavfi -i testsrc2=size=256x128:rate=25 -t 2 -g 10 -c:v libx264 -pix_fmt yuv420p -movflags +faststart " +
         quote(dir / "show.mp4"));
    make("-f lavfi -i testsrc2=size=256x128 -frames:v 1 " + quote(dir / "pano.png"));
    if (*c.damage) {
        ASSERT_EQ(std::system(("cd " + quote(dir.path()) + " && " + c.damage).c_str()), 0) << c.damage;
    }
    write_file(dir / c.output, "before");
    std::vector<std::string> args = with(kDome, {"--env", dir / c.env, "-o", dir / c.output});
    if (*c.extra) {
        const std::string extra = c.extra;
        args.push_back(extra.substr(0, extra.find(' ')));
        args.push_back(extra.substr(extra.find(' ') + 1));
    }
    const CommandResult run = render(args, dir);
    EXPECT_NE(run.exit_code, 0) << c.name << ": " << run.describe();
    std::string lines;
    int count = 0;
    for (std::size_t start = 0; start < run.err.size();) {
        const std::size_t end = run.err.find('\n', start);
        const std::string line = run.err.substr(start, end - start);
        if (line.find("note:") == std::string::npos) {
            ++count;
            lines += line;
        }
        start = end == std::string::npos ? run.err.size() : end + 1;
    }
    EXPECT_EQ(count, 1) << c.name << ": " << run.err;
    EXPECT_NE(lines.find(c.message), std::string::npos) << c.name << ": " << run.err;
    EXPECT_EQ(read_file(dir / c.output), "before") << c.name;
    for (const std::string& f : dir.files()) EXPECT_EQ(f.find(".tmp"), std::string::npos) << c.name << ": " << f;
}

INSTANTIATE_TEST_SUITE_P(
    Video, VideoRefusal,
    ::testing::Values(
        BadCase{"truncated_mkv", "head -c $(( $(stat -c %s show.mkv) * 6 / 10 )) show.mkv > cut.mkv", "cut.mkv", "d.mp4", "",
                "cut.mkv: the file ends after frame"},
        BadCase{"truncated_mp4", "head -c $(( $(stat -c %s show.mp4) * 6 / 10 )) show.mp4 > cut.mp4", "cut.mp4", "d.mp4", "",
                "cut.mp4: frame "},
        BadCase{"damaged_packet",
                "python3 -c \"d=bytearray(open('show.mkv','rb').read()); n=len(d)//2; d[n:n+400]=bytes(b^90 for b in "
                "d[n:n+400]); open('bad.mkv','wb').write(d)\"",
                "bad.mkv", "d.mp4", "", "bad.mkv: the packet at "},
        BadCase{"unknown_codec",
                "python3 -c \"d=open('show.mkv','rb').read().replace(b'V_MPEG4/ISO/AVC', b'V_QQQQQ/ISO/AVC'); "
                "open('odd.mkv','wb').write(d)\"",
                "odd.mkv", "d.mp4", "", "odd.mkv: unknown codec"},
        BadCase{"no_video_stream", "ffmpeg -loglevel error -f lavfi -i sine=duration=1 sound.mp4", "sound.mp4", "d.mp4", "",
                "sound.mp4: no video stream"},
        BadCase{"frames_past_the_end", "", "show.mkv", "d.mp4", "--frames 40-60", "holds frames 1 to 50, not 40 to 60"},
        BadCase{"video_from_a_picture", "", "pano.png", "d.mp4", "", "a video is written from a video"},
        BadCase{"webm_out", "", "show.mkv", "d.webm", "", "a video is written as .mp4, .mov or .mkv"},
        BadCase{"prores_in_mp4", "", "show.mkv", "d.mp4", "--video-codec prores", "prores is written in .mov"},
        BadCase{"ffv1_in_mp4", "", "show.mkv", "d.mp4", "--video-codec ffv1", "ffv1 is written in .mkv"},
        BadCase{"one_picture_of_many_frames", "", "show.mkv", "d.png", "", "is a video, so -o is a video"},
        BadCase{"crf_without_a_video_out", "", "pano.png", "d.png", "--crf 20", "--crf: only for a video written"},
        BadCase{"a_fifo_named_as_a_video", "mkfifo pipe.mp4", "pipe.mp4", "d.mp4", "", "pipe.mp4: "}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace korvalx::test

int main(int argc, char** argv) { return korvalx::test::run_command_tests(argc, argv); }
