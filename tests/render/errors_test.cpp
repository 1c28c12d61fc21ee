// SPDX-License-Identifier: Apache-2.0
// korvalx-render refusing what it cannot do: each bad input ends with one
// line naming the flag or file and why, a non-zero exit, no file left
// behind and the picture already there kept; and the files it writes
// replace the old ones only whole.
// Usage: errors_test KORVALX_RENDER KORVALX_SO SOURCE_DIR
#include "command_runner.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace korvalx::test {
namespace {

// One row of the refusal table. TEST_P below turns a row into a command: an argument that starts
// with "@IN/" becomes a path in the inputs folder, while "@LIBM" and "@OUT" are replaced only when
// they are the whole argument, by the C maths library and by the picture already in the output
// folder. A placeholder in the middle of an argument stays as it is.
struct BadInput {
    const char* name;
    std::vector<std::string> args; // "@IN/x": x in the inputs folder; "@LIB": the built library
    // Looked for as a substring of stderr, so a row can leave out the temporary folder's changing
    // path and start at the file's own name, as "text.png: " does.
    const char* message;           // part of the one line expected
    // Must never be null, because the test reads its first character. The limits use ulimit -v,
    // which counts units of 1024 bytes. For example, 400 threads with the usual 8 MB stack ask for
    // about 3.2 GB of address space, twice what 1500000 units allow, and one 65535x65535 frame of
    // three 32-bit floats needs about 51 GB against a limit of about 4 GB.
    const char* before = "";       // shell words before the command (a limit)
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the same namespace as BadInput. Without it a failing row is shown as raw bytes.
void PrintTo(const BadInput& c, std::ostream* os) {
    *os << c.name << ":";
    // The cut at 100 characters keeps the row with the 100000-byte name from flooding the log.
    for (const std::string& a : c.args) *os << " " << a.substr(0, 100);
}

// The real file of the C library's libm, which exports no lens shader.
std::string libm_path() {
    // Zeroed first, so that if dladdr finds nothing, dli_fname is still null and the bare library
    // name is returned instead.
    Dl_info info{};
    // std::cos is overloaded, so the cast to double (*)(double) is what picks one function whose
    // address can be taken. dladdr then tells which loaded file holds that address.
    dladdr(reinterpret_cast<void*>(static_cast<double (*)(double)>(&std::cos)), &info);
    return info.dli_fname ? info.dli_fname : "libm.so.6";
}

// Builds the whole set of damaged and odd files afresh for each row. The function returns void
// because the ASSERT macros need it, and a failed ASSERT leaves only this function: the calling
// test is marked failed but still goes on to run its command. The order matters where one file is
// cut from another, as truncated.png and signature.png are from good.png.
void make_inputs(const TempDir& in) {
    write_file(in / "text.png", "this is not an image\n");
    write_file(in / "text.so", "not a library\n");
    write_file(in / "empty.png", "");
    // The fault sits on the third line, after four spaces, the word "scalar" and one more space,
    // which puts the unquoted name at column 12. The row expects exactly syntax.mi:3:12, so
    // changing the indentation here changes the expected message.
    write_file(in / "syntax.mi", "declare shader\n  color \"korvaLX_FOV\" (\n    scalar fov\n  )\nend declare\n");
    // Parses without error but says version 2, where the row expects the library to report 1. The
    // same file serves the libm row, which needs a readable declaration to get as far as looking
    // for the export.
    write_file(in / "v2.mi", "declare shader color \"korvaLX_FOV\" (scalar \"fov\", vector \"dir_offset\",\n"
                             "boolean \"flip_x\", boolean \"flip_y\") version 2 apply lens end declare\n");
    // This declaration keeps "apply lens" and drops the version, and the next keeps the version
    // and drops "apply lens", so each one should fail for its own reason and not for the other's.
    write_file(in / "noversion.mi", "declare shader color \"korvaLX_FOV\" (scalar \"fov\") apply lens end declare\n");
    write_file(in / "nolens.mi", "declare shader color \"korvaLX_FOV\" () version 1 end declare\n");
    // The explicit length of 15 carries the text past the NUL: 7 letters, the NUL, then 7 more
    // characters. Built from the literal alone, the string would end after "declare". The NUL is
    // the eighth byte, hence 1:8 in the expected message.
    write_file(in / "nul.mi", std::string("declare\0 shader", 15));
    write_quadrant_environment(in / "good.png");
    const std::string good = read_file(in / "good.png");
    // Keeps the first third of a good picture, so the file starts as a real PNG and runs out of
    // data later.
    write_file(in / "truncated.png", good.substr(0, good.size() / 3));
    // A valid PNG header that claims 100000 x 100000 pixels, and no pixels.
    const unsigned char bomb[] = {
        0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x01,
        0x86, 0xa0, 0x00, 0x01, 0x86, 0xa0, 0x08, 0x02, 0x00, 0x00, 0x00, 0x27, 0x30, 0x9c, 0x9f, 0x00, 0x00, 0x00,
        0x0c, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x60, 0xa0, 0x0c, 0x00, 0x00, 0x00, 0x40, 0x00, 0x01, 0xb7,
        0x34, 0x7c, 0xef, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
    // The size is passed because the bytes contain zeros, at which a plain C string would end.
    write_file(in / "bomb.png", std::string(reinterpret_cast<const char*>(bomb), sizeof bomb));
    // The same header (of 16 x 8 pixels) followed by a text chunk that
    // claims 200 MB, all of it there (a sparse file): more than such a
    // picture's PNG can hold before its end chunk.
    std::string small(reinterpret_cast<const char*>(bomb), 33);
    // In a PNG, width and height are two big-endian 32-bit numbers starting at byte 16, after the
    // 8-byte signature and the first chunk's length and type. They become 0x10 and 0x08, that is
    // 16 and 8.
    small.replace(16, 8, std::string("\0\0\0\x10\0\0\0\x08", 8));
    // A chunk's CRC covers its data, so the new size needs a new CRC. With the old one a reader
    // could refuse the header and never come to the long chunk this file is about.
    small.replace(29, 4, "\x7f\x14\xe8\xc0"); // its CRC
    // The length 0x0bebc200 is 200000000 in big-endian order. The explicit count of 8 keeps the
    // zero byte and the four letters of the chunk type after it.
    write_file(in / "long_chunk.png", small + std::string("\x0b\xeb\xc2\x00tEXt", 8));
    // truncate lengthens the file here. The added part is a hole that reads as zeros, so a file of
    // 200 MB takes hardly any disk space.
    ASSERT_EQ(truncate((in / "long_chunk.png").c_str(), 200000000), 0);
    const std::string library = read_file(paths().library);
    // The first 5000 bytes still begin with the library's ELF header, so the row expects
    // "truncated" where text.so gives "not an ELF shared object".
    write_file(in / "truncated.so", library.substr(0, 5000));
    // Nothing ever writes to this FIFO, so a plain blocking open for reading would wait for ever.
    // The rows that name it pass only if the program looks at the file's type before it opens it
    // that way.
    mkfifo((in / "fifo").c_str(), 0600);
    // A tiled EXR damaged in the middle.
    {
        // 256 x 128 pixels in tiles of 32 make 8 x 4 tiles, so the middle of the file falls among
        // tile data and not in the header.
        OIIO::ImageSpec layout(256, 128, 3, OIIO::TypeDesc::HALF);
        layout.tile_width = layout.tile_height = 32;
        std::vector<float> px(256 * 128 * 3);
        for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<float>(i % 17) / 17.0f;
        auto out = OIIO::ImageOutput::create(in / "tiled.exr");
        // The chain stops at the first failure, so a null writer is never used. close() comes last
        // because the file is read back just below and has to be complete by then.
        ASSERT_TRUE(out && out->open(in / "tiled.exr", layout) && out->write_image(OIIO::TypeDesc::FLOAT, px.data()) &&
                    out->close());
    }
    std::string tiled = read_file(in / "tiled.exr");
    // Overwrites up to 2000 bytes from the middle on and stops at the end of a shorter file. The
    // length stays the same, so the file's size alone does not show the damage.
    for (std::size_t i = tiled.size() / 2; i < tiled.size() / 2 + 2000 && i < tiled.size(); ++i) {
        tiled[i] = static_cast<char>(0xa5);
    }
    write_file(in / "damaged.exr", tiled);

    // A PNG whose signature's last byte is damaged: not ours to read, so it
    // goes to OpenImageIO's reader.
    const std::string png = read_file(in / "good.png");
    // Puts one byte in place of the byte at index 7, the last of the 8-byte signature. Everything
    // after it keeps its offset, so the rest is still the good picture.
    write_file(in / "signature.png", png.substr(0, 7) + '\x02' + png.substr(8));
    // A GIF whose screen and image claim 65535 x 65535 pixels, and no pixels.
    write_file(in / "claims.gif", std::string("GIF89a\xff\xff\xff\xff\0\0\0,\0\0\0\0\xff\xff\xff\xff\0\x08\x02L\x01\0;", 29));
    // An icon cut off in its header.
    write_quadrant_environment(in / "icon.ico");
    write_file(in / "cut.ico", read_file(in / "icon.ico").substr(0, 200));
    // An EXR whose Software attribute claims 2 GiB of text.
    {
        OIIO::ImageSpec layout(64, 32, 3, OIIO::TypeDesc::HALF);
        // The text itself is of no interest; the attribute has to be present so that the search
        // below finds its header entry.
        layout.attribute("Software", "korvalx errors_test");
        std::vector<float> px(64 * 32 * 3, 0.5f);
        auto out = OIIO::ImageOutput::create(in / "attribute.exr");
        ASSERT_TRUE(out && out->open(in / "attribute.exr", layout) && out->write_image(OIIO::TypeDesc::FLOAT, px.data()) &&
                    out->close());
    }
    std::string exr = read_file(in / "attribute.exr");
    // An EXR header stores an attribute as its name, a NUL, its type, a NUL, a 4-byte length and
    // then the value. These 16 bytes are the name and type with both NULs, so the length field
    // starts right after the match.
    const std::string software("Software\0string\0", 16);
    const std::size_t at = exr.find(software);
    // Without this stop, npos plus 16 would wrap round to a small offset and the replacement would
    // damage some other part of the header.
    ASSERT_NE(at, std::string::npos);
    // Little-endian 0x7fffffff, which is 2147483647, the largest signed 32-bit length. The row's
    // limit of 2000000 units is 2048000000 bytes, less than the claim, so room for the whole text
    // cannot be reserved.
    exr.replace(at + software.size(), 4, "\xff\xff\xff\x7f");
    write_file(in / "attribute.exr", exr);
    // A ZIP EXR of 4 lines, whose one block claims more bytes than 4 lines
    // hold (and the file has them): OpenEXR reads what the block claims, up
    // to a whole block of 16 lines.
    {
        // ZIP compression in EXR packs 16 lines to a block, so 4 lines give a single short block,
        // which is also the last thing in the file.
        OIIO::ImageSpec layout(64, 4, 3, OIIO::TypeDesc::HALF);
        layout.attribute("compression", "zip");
        std::vector<float> px(64 * 4 * 3);
        // Scatters the values, so that neighbouring pixels differ and the block holds real data.
        for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<float>((i * 7919) % 101) / 101.0f;
        auto out = OIIO::ImageOutput::create(in / "lines.exr");
        ASSERT_TRUE(out && out->open(in / "lines.exr", layout) && out->write_image(OIIO::TypeDesc::FLOAT, px.data()) &&
                    out->close());
    }
    std::string lines = read_file(in / "lines.exr");
    std::size_t last_block = std::string::npos;
    // Looks for the block's header from the end of the file backwards. The header is two 32-bit
    // numbers, the first line (0 here) and the data size, and a position is accepted only if its
    // size reaches exactly to the end of the file. The decrement in the condition makes the first
    // position tried size - 9 and the last one 0.
    for (std::size_t at = lines.size() - 8; at-- > 0 && last_block == std::string::npos;) {
        std::int32_t y = 0, size = 0;
        // Copied with memcpy because the header can lie at an unaligned offset. The values are
        // used as they come, which fits EXR's little-endian numbers on a little-endian machine.
        std::memcpy(&y, lines.data() + at, 4);
        std::memcpy(&size, lines.data() + at + 4, 4);
        if (y == 0 && size > 0 && at + 8 + static_cast<std::size_t>(size) == lines.size()) last_block = at;
    }
    ASSERT_NE(last_block, std::string::npos);
    // 4 lines of 64 pixels with 3 channels of 2 bytes are 1536 bytes. The claim is 512 more, 2048,
    // which is still below the 6144 bytes of a full block of 16 lines.
    const std::int32_t claim = 4 * 64 * 3 * 2 + 512;
    std::memcpy(lines.data() + last_block + 4, &claim, 4);
    // Makes the data as long as the claim, so the file does not end early and only the mismatch
    // with the number of lines is left to notice. Resizing before the claim was written would
    // change nothing, but both must use the same number.
    lines.resize(last_block + 8 + static_cast<std::size_t>(claim), '\x5a');
    write_file(in / "lines.exr", lines);
    // A remap map and the declaration, under the names --aov remap writes.
    write_file(in / "m_x.pgm", std::string("P5\n4 2\n65535\n") + std::string(16, '\x10'));
    // With -o d.pgm the second remap map is called d_y.pgm. This file holds the real declaration
    // under that name, so --declare can read it and the only thing left to refuse is writing over
    // it.
    write_file(in / "d_y.pgm", read_file(paths().source + "/../shader/korvaLX.mi"));
}

class BadInputs : public ::testing::TestWithParam<BadInput> {};

// Runs one row and checks every promise about a refusal: the exit code, the single line on stderr,
// the contents of the output folder and the old picture. The row's arguments follow a working
// --size and -o, so a row states only what it changes, and the expected messages show that a
// second -o or --size is the one that counts.
TEST_P(BadInputs, EndWithOneLineNamingTheFlagOrFileAndLeaveNoFile) {
    const BadInput& c = GetParam();
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's shadow memory needs far more address space than any
    // limit that stops thread creation leaves.
    if (*c.before != '\0') GTEST_SKIP() << "a limit on the address space under AddressSanitizer";
#endif
    // Inputs and output live in separate folders, so the output folder can be compared with an
    // exact list that holds one name.
    TempDir in, out;
    make_inputs(in);
    write_file(out / "out.png", "previous picture");
    std::vector<std::string> args = {"--size", "32x32", "-o", out / "out.png"};
    // Each argument is copied because its placeholder is replaced in place; the table itself is
    // shared and stays unchanged.
    for (std::string a : c.args) {
        // "@IN/" with nothing after it gives the inputs folder itself, which the rows about
        // folders rely on.
        if (a.rfind("@IN/", 0) == 0) a = in / a.substr(4);
        if (a == "@LIBM") a = libm_path();
        if (a == "@OUT") a = out / "out.png";
        args.push_back(a);
    }
    const CommandResult run = render(args, out, c.before);
    EXPECT_NE(run.exit_code, 0) << run.describe();
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("korvalx-render: "), 0u) << run.err;
    // The first newline must also be the last character. With empty output both sides would be
    // npos and agree, but the check for the program's prefix just above fails in that case.
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "not one line: " << run.err;
    // This matters most for the row with the 100000-byte name, which must come back shortened to a
    // few letters and dots.
    EXPECT_LT(run.err.size(), 400u) << "a message that echoes too much";
    // A temporary file left by a picture that was begun and given up would show up here as a
    // second name.
    EXPECT_EQ(out.files(), std::vector<std::string>{"out.png"});
    EXPECT_EQ(read_file(out / "out.png"), "previous picture");
}

// Far over the 255 bytes that common file systems allow in a name, so the system answers "File
// name too long". It must stay below 131072 bytes, Linux's limit for one argument, or the command
// could not be started at all.
const std::string kLongName(100000, 'n');

// A row's name becomes part of the test's name, so it must be unique and use only letters, digits
// and underscores. Some rows pin down an order of checks: output_folder_checked_before_env has
// both a bad picture and a missing folder and expects the folder to be named. Sizes split at the
// first x, so 64x0x40 is blamed on '0x40', while 0x40x32 is read as 0 by 40x32 and blamed on '0'
// being out of range.
INSTANTIATE_TEST_SUITE_P(
    Errors, BadInputs,
    ::testing::Values(
        BadInput{"missing_env", {"--env", "@IN/none.exr"}, "--env "},
        BadInput{"env_not_an_image", {"--env", "@IN/text.png"}, "text.png: "},
        BadInput{"env_empty_file", {"--env", "@IN/empty.png"}, "empty.png: is empty"},
        BadInput{"env_truncated", {"--env", "@IN/truncated.png"}, "truncated.png: "},
        BadInput{"env_tiled_exr_damaged", {"--env", "@IN/damaged.exr", "--mip", "off"}, "damaged.exr: "},
        BadInput{"env_device", {"--env", "/dev/zero"}, "--env /dev/zero: is a character device, not a regular file"},
        BadInput{"env_fifo", {"--env", "@IN/fifo"}, "fifo: is a FIFO, not a regular file"},
        BadInput{"env_claims_100000_squared", {"--env", "@IN/bomb.png"}, "bomb.png: claims 100000x100000 pixels"},
        BadInput{"env_png_chunks_beyond_its_size", {"--env", "@IN/long_chunk.png"}, "long_chunk.png: holds more than a 16x8 PNG can before its end chunk (IEND)"},
        BadInput{"env_missing_its_value", {"--env", "-o", "x.png"}, "--env: missing its value (found the option -o)"},
        BadInput{"env_name_echoed_cut", {"--env", kLongName}, "nnn...: File name too long"},
        BadInput{"size_zero", {"--size", "0x10"}, "--size 0x10: '0' is out of range; expected a whole number from 1 to 32768"},
        BadInput{"size_negative", {"--size", "-5x5"}, "--size -5x5"},
        BadInput{"size_unparsable", {"--size", "wide"}, "--size wide: expected WxH"},
        BadInput{"size_too_large", {"--size", "40000x8"}, "--size 40000x8"},
        BadInput{"spp_zero", {"--spp", "0"}, "--spp 0"},
        BadInput{"rim_samples_zero", {"--rim-samples", "0"}, "--rim-samples 0"},
        BadInput{"rotate_infinite", {"--rotate", "inf,0,0"}, "--rotate inf,0,0: 'inf' is not a finite number"},
        BadInput{"rotate_overflowing", {"--rotate", "1e400,0,0"}, "--rotate 1e400,0,0: '1e400' is not a finite number"},
        BadInput{"fov_overflowing", {"--fov", "1e39"}, "'1e39' is out of range for a single-precision float"},
        BadInput{"fov_with_a_unit", {"--fov", "90deg"}, "--fov: parameter 'fov' (scalar): '90deg' is not a number"},
        // Every number option: hexadecimal (which strtod reads), NaN and
        // infinities where they mean nothing, and trailing characters.
        BadInput{"env_fov_hexadecimal", {"--env-fov", "0x10"}, "--env-fov 0x10: '0x10' is not a decimal number"},
        BadInput{"env_fov_not_a_number", {"--env-fov", "nan"}, "--env-fov nan: 'nan' is not a finite number"},
        BadInput{"env_fov_with_a_unit", {"--env-fov", "180deg"}, "--env-fov 180deg: '180deg' is not a number"},
        BadInput{"pinhole_fov_hexadecimal_float", {"--pinhole-fov", "0x1.68p6"}, "--pinhole-fov 0x1.68p6: '0x1.68p6' is not a decimal number"},
        BadInput{"pinhole_fov_infinite", {"--pinhole-fov", "inf"}, "--pinhole-fov inf: 'inf' is not a finite number"},
        BadInput{"rotate_hexadecimal", {"--rotate", "0,0x5a,0"}, "--rotate 0,0x5a,0: '0x5a' is not a decimal number"},
        BadInput{"rotate_not_a_number", {"--rotate", "0,nan,0"}, "--rotate 0,nan,0: 'nan' is not a finite number"},
        BadInput{"rotate_trailing", {"--rotate", "0,90,0,"}, "--rotate 0,90,0,: expected YAW,PITCH,ROLL in degrees"},
        BadInput{"fov_hexadecimal", {"--fov", "0x10"}, "--fov: parameter 'fov' (scalar): '0x10' is not a decimal number"},
        BadInput{"dir_offset_hexadecimal", {"--dir-offset", "0,0X1,0"}, "--dir-offset: parameter 'dir_offset' (vector): '0X1' is not a decimal number"},
        BadInput{"param_hexadecimal", {"--param", "fov=0x1p7"}, "--param: parameter 'fov' (scalar): '0x1p7' is not a decimal number"},
        BadInput{"spp_hexadecimal", {"--spp", "0x4"}, "--spp 0x4: '0x4' is not a whole number from 1 to 65536"},
        BadInput{"threads_trailing", {"--threads", "4 "}, "--threads 4 : '4 ' is not a whole number"},
        BadInput{"rim_samples_exponent", {"--rim-samples", "1e2"}, "--rim-samples 1e2: '1e2' is not a whole number"},
        BadInput{"size_hexadecimal", {"--size", "64x0x40"}, "--size 64x0x40: '0x40' is not a whole number"},
        BadInput{"max_env_pixels_exponent", {"--max-env-pixels", "1e9"}, "--max-env-pixels 1e9: '1e9' is not a whole number"},
        BadInput{"remap_source_hexadecimal", {"--remap-source", "0x40x32"}, "--remap-source 0x40x32: '0' is out of range"},
        BadInput{"threads_cannot_start", {"--threads", "400"}, "--threads 400: cannot start that many threads", "ulimit -v 1500000; "},
        BadInput{"output_folder_missing", {"-o", "/nonexistent-korvalx/out.png"}, "the folder /nonexistent-korvalx does not exist"},
        BadInput{"output_folder_checked_before_env", {"--env", "@IN/text.png", "-o", "/nonexistent-korvalx/o.png"}, "-o /nonexistent-korvalx/o.png"},
        BadInput{"output_folder_read_only", {"-o", "/proc/korvalx-out.png"}, "-o /proc/korvalx-out.png: cannot write in /proc"},
        BadInput{"output_format_unknown", {"-o", "@IN/out.bmpx"}, "unknown picture format"},
        BadInput{"preview_page_of_16_bits", {"--bits", "16", "-o", "@IN/out.html"}, "is 8-bit; --bits 16 is for PNG"},
        BadInput{"output_name_empty", {"-o", "@IN/.png"}, "the file name is empty"},
        BadInput{"output_is_a_folder", {"-o", "@IN/"}, "names a folder, not a file"},
        BadInput{"output_is_a_directory", {"-o", "/tmp"}, "-o /tmp: is a directory, not a regular file"},
        BadInput{"output_is_the_env", {"--env", "@OUT"}, "is the same file as --env"},
        BadInput{"aov_needs_float", {"--aov", "direction"}, "--aov direction needs a float picture"},
        BadInput{"stmap_needs_one_sample", {"--aov", "stmap", "--spp", "4", "-o", "@IN/s.exr"}, "--aov stmap: needs --spp 1"},
        BadInput{"shader_not_a_library", {"--shader", "@IN/text.so"}, "text.so: cannot load: not an ELF shared object"},
        BadInput{"shader_truncated", {"--shader", "@IN/truncated.so"}, "truncated.so: cannot load: truncated"},
        BadInput{"shader_fifo", {"--shader", "@IN/fifo"}, "fifo: is a FIFO"},
        BadInput{"shader_is_a_folder", {"--shader", "@IN/"}, "is a directory, not a regular file"},
        BadInput{"shader_without_exports", {"--shader", "@LIBM", "--declare", "@IN/v2.mi"}, "does not export korvaLX_FOV"},
        BadInput{"declaration_syntax", {"--declare", "@IN/syntax.mi"}, "syntax.mi:3:12: expected the parameter's name in quotes"},
        BadInput{"declaration_nul_byte", {"--declare", "@IN/nul.mi"}, "nul.mi:1:8: unexpected byte 0x00"},
        BadInput{"declaration_missing", {"--declare", "@IN/none.mi"}, "none.mi: No such file or directory"},
        BadInput{"declaration_is_a_folder", {"--declare", "@IN/"}, "--declare "},
        BadInput{"declaration_device", {"--declare", "/dev/urandom"}, "/dev/urandom: is a character device"},
        BadInput{"declaration_version", {"--declare", "@IN/v2.mi"}, "reports version 1 but"},
        BadInput{"declaration_without_version", {"--declare", "@IN/noversion.mi"}, "korvaLX_FOV declares no version"},
        BadInput{"declaration_without_lens", {"--declare", "@IN/nolens.mi"}, "declares no lens shader"},
        BadInput{"unknown_parameter", {"--param", "zoom=2"}, "unknown parameter 'zoom'; korvaLX_FOV declares fov (scalar)"},
        BadInput{"unparsable_parameter", {"--fov", "wide"}, "--fov: parameter 'fov' (scalar): 'wide' is not a number"},
        BadInput{"unknown_connection", {"--connect", "zoom=2"}, "--connect: unknown parameter 'zoom'"},
        BadInput{"unknown_option", {"--zoom"}, "unknown option '--zoom'"},
        BadInput{"unknown_colour_space", {"--colorspace-in", "ACEScg"}, "--colorspace-in ACEScg: unknown colour space"},
        BadInput{"frames_without_pattern", {"--frames", "1-3"}, "--frames: needs a frame pattern"},
        BadInput{"pattern_without_frames", {"--env", "@IN/p.%04d.png", "-o", "@IN/d.%04d.png"}, "no file of the frame pattern exists (in "},
        BadInput{"env_png_signature_damaged", {"--env", "@IN/signature.png"}, "signature.png: "},
        BadInput{"env_gif_claims_65535_squared", {"--env", "@IN/claims.gif"}, "claims.gif: "},
        BadInput{"env_ico_truncated", {"--env", "@IN/cut.ico"}, "cut.ico: "},
        BadInput{"env_exr_block_claims_more_than_its_lines", {"--env", "@IN/lines.exr"}, "lines.exr: "},
        BadInput{"env_exr_attribute_claims_2gib", {"--env", "@IN/attribute.exr"}, "attribute.exr: ", "ulimit -v 2000000; "},
        BadInput{"env_raw_frame_too_large", {"--env", "-", "--env-raw", "65535x65535:gbrpf32le", "-o", "@IN/d.%04d.png"}, "--env-raw ", "ulimit -v 4000000; "},
        BadInput{"raw_frames_into_one_file", {"--env", "-", "--env-raw", "64x32:rgb24"}, "--env - reads frame after frame, so -o needs a frame number"},
        BadInput{"remap_output_not_pgm", {"--aov", "remap", "--remap-source", "64x32", "-o", "@IN/dome.png"}, "--aov remap writes two maps, NAME_x.pgm and NAME_y.pgm; name them with -o NAME.pgm (-o "},
        BadInput{"remap_output_without_extension", {"--aov", "remap", "--remap-source", "64x32", "-o", "@IN/dome"}, "dome_x.pgm and "},
        BadInput{"bits_unknown", {"--bits", "12"}, "--bits 12: expected 8 or 16"},
        BadInput{"bits_16_jpeg", {"--bits", "16", "-o", "@IN/o.jpg"}, "--bits 16: -o "},
        BadInput{"bits_float_exr", {"--bits", "16", "-o", "@IN/o.exr"}, "is float; --bits 16 is for PNG"},
        BadInput{"bits_raw_frames", {"--bits", "16", "-o", "-", "--out-raw", "rgb48le"}, "--bits: for picture files"},
        BadInput{"remap_map_is_the_env", {"--env", "@IN/m_x.pgm", "--aov", "remap", "--remap-source", "64x32", "-o", "@IN/m.pgm"}, "is the same file as --env"},
        BadInput{"remap_map_is_the_declaration", {"--declare", "@IN/d_y.pgm", "--aov", "remap", "--remap-source", "64x32", "-o", "@IN/d.pgm"}, "is the same file as --declare"},
        BadInput{"shader_name_empty", {"--shader", ""}, "--shader "},
        BadInput{"declaration_name_empty", {"--declare", ""}, "--declare "},
        BadInput{"option_misspelt", {"--sizee", "8x8"}, "unknown option '--sizee'; did you mean --size? (see --help)"},
        BadInput{"option_with_underscore", {"--flip_y"}, "unknown option '--flip_y'; did you mean --flip-y?"},
        BadInput{"option_with_one_dash", {"-dome"}, "unknown option '-dome'; did you mean --dome?"},
        BadInput{"option_value_after_equals", {"--spp=4"}, "unknown option '--spp=4'; write the value as the next word: --spp 4"},
        BadInput{"option_far_from_any", {"--zoom"}, "unknown option '--zoom' (see --help)"},
        BadInput{"dome_tilt_not_a_number", {"--dome", "20deg"}, "--dome 20deg: '20deg' is not a number"},
        BadInput{"dome_tilt_past_90", {"--dome", "95"}, "--dome 95: expected the dome's tilt in degrees, -90 to 90"},
        BadInput{"dome_with_rotate", {"--rotate", "10,90,0", "--dome"}, "--rotate: --dome sets the rotation"},
        BadInput{"dome_with_lens_none", {"--dome", "--lens", "none"}, "--dome: a dome master is made through the lens shader"},
        BadInput{"keep_going_on_a_still", {"--keep-going"}, "--keep-going: for a sequence of files"}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------- replacing files

// The old picture is replaced by renaming a complete new file over it, so
// another name for the old file (a hard link) still holds the old bytes.
// --check is the run's own checks on the first and last frame: for each
// case, --check and the run agree (both go on, or both stop with the same
// one line), and --check writes nothing.
struct CheckCase {
    const char* name;
    std::vector<std::string> args; // "@DIR/x": x in the test's folder
    // True if both the check and the run must exit with 0, false if both must fail. There is no
    // expected message here, because the two are compared with each other.
    bool sound;
};

// As for BadInput, GoogleTest needs this overload in the type's own namespace to print a readable
// row.
void PrintTo(const CheckCase& c, std::ostream* os) {
    *os << c.name << ":";
    for (const std::string& a : c.args) *os << " " << a;
}

// Writes one folder of pictures from which every check row takes what it needs. It calls oiiotool
// through the shell, so that tool must be on the PATH; if it is missing, the ASSERT on its exit
// status stops the set-up.
void make_check_inputs(const TempDir& dir) {
    // 64 x 32 is 2048 pixels. The row with --max-env-pixels 2047 is therefore over its limit by a
    // single pixel, and a change of size here needs the same change there.
    write_quadrant_environment(dir / "good.png", 64, 32);
    const std::string good = read_file(dir / "good.png");
    write_file(dir / "cut.png", good.substr(0, good.size() / 2));
    for (int n = 1; n <= 3; ++n) {
        write_file(dir / ("p.000" + std::to_string(n) + ".png"), good);
        // The p frames are all good. In the q frames only the third and last is cut in half, so
        // looking at the first frame alone would not find it. The names pad the number by hand
        // with "000", which matches %04d only for numbers of one digit.
        write_file(dir / ("q.000" + std::to_string(n) + ".png"), n == 3 ? good.substr(0, good.size() / 2) : good);
    }
    const std::string resize = "oiiotool " + quote(dir / "good.png") + " --resize ";
    ASSERT_EQ(std::system((resize + "16x16 -o " + quote(dir / "face.png")).c_str()), 0);
    // A layout of three faces by two needs a width divisible by 3. 300 x 200 gives faces of 100 x
    // 100, while 301 leaves one column over, which both the c3x2 and the eac row must refuse.
    ASSERT_EQ(std::system((resize + "301x200 -o " + quote(dir / "c301.png")).c_str()), 0);
    ASSERT_EQ(std::system((resize + "300x200 -o " + quote(dir / "c300.png")).c_str()), 0);
    for (const char* face : {"px", "nx", "py", "ny", "pz", "nz"}) {
        write_file(dir / ("f_" + std::string(face) + ".png"), read_file(dir / "face.png"));
        // The g set lacks the ny face and is otherwise the same as the f set, so the two cube rows
        // differ only in that one missing file.
        if (std::string(face) != "ny") write_file(dir / ("g_" + std::string(face) + ".png"), read_file(dir / "face.png"));
        for (int n = 1; n <= 3; ++n) {
            write_file(dir / ("s_" + std::string(face) + ".000" + std::to_string(n) + ".png"), read_file(dir / "face.png"));
        }
    }
}

class CheckAndRun : public ::testing::TestWithParam<CheckCase> {};

// Runs the same arguments twice in one folder, first with --check and then without. The order is
// needed: the run writes its pictures there, and after it the list of files could no longer show
// that --check wrote nothing.
TEST_P(CheckAndRun, Agree) {
    const CheckCase& c = GetParam();
    TempDir dir;
    make_check_inputs(dir);
    std::vector<std::string> args = {"--size", "16x16"};
    for (std::string a : c.args) {
        if (a.rfind("@DIR/", 0) == 0) a = dir / a.substr(5);
        args.push_back(a);
    }
    // A list of names, taken after the inputs are made, so that only what --check adds or removes
    // can make a difference.
    const std::vector<std::string> before = dir.files();
    std::vector<std::string> checking = args;
    checking.push_back("--check");
    const CommandResult check = render(checking, dir);
    EXPECT_EQ(dir.files(), before) << "--check wrote something\n" << check.describe();
    const CommandResult run = render(args, dir);
    EXPECT_EQ(check.exit_code == 0, c.sound) << "--check\n" << check.describe();
    EXPECT_EQ(run.exit_code == 0, c.sound) << "the run\n" << run.describe();
    if (!c.sound) {
        // The whole text is compared, not just the exit code, so the two must name the same file
        // and give the same reason.
        EXPECT_EQ(check.err, run.err) << "--check and the run stop with other lines";
        EXPECT_EQ(std::count(check.err.begin(), check.err.end(), '\n'), 1) << check.err;
    }
}

// The sequence rows fail at opposite ends: frames 0-3 of the p set start at a p.0000.png that does
// not exist, and frames 1-3 of the q set end at the cut picture. The frames between the ends are
// sound in both, in line with --check looking only at the first and last.
INSTANTIATE_TEST_SUITE_P(
    Check, CheckAndRun,
    ::testing::Values(
        CheckCase{"panorama", {"--env", "@DIR/good.png", "-o", "@DIR/out.png"}, true},
        CheckCase{"panorama_truncated", {"--env", "@DIR/cut.png", "-o", "@DIR/out.png"}, false},
        CheckCase{"header_over_max_env_pixels", {"--env", "@DIR/good.png", "--max-env-pixels", "2047", "-o", "@DIR/out.png"}, false},
        CheckCase{"cube_of_six_files", {"--env", "@DIR/f_{face}.png", "--env-projection", "cube", "-o", "@DIR/out.png"}, true},
        CheckCase{"cube_face_missing", {"--env", "@DIR/g_{face}.png", "--env-projection", "cube", "-o", "@DIR/out.png"}, false},
        CheckCase{"cube_shot", {"--env", "@DIR/s_{face}.%04d.png", "--env-projection", "cube", "--frames", "1-3", "-o", "@DIR/d.%04d.png"}, true},
        CheckCase{"c3x2_of_300x200", {"--env", "@DIR/c300.png", "--env-projection", "c3x2", "-o", "@DIR/out.png"}, true},
        CheckCase{"c3x2_of_301x200", {"--env", "@DIR/c301.png", "--env-projection", "c3x2", "-o", "@DIR/out.png"}, false},
        CheckCase{"eac_of_301x200", {"--env", "@DIR/c301.png", "--env-projection", "eac", "-o", "@DIR/out.png"}, false},
        CheckCase{"fisheye", {"--env", "@DIR/face.png", "--env-projection", "fisheye", "-o", "@DIR/out.png"}, true},
        CheckCase{"sequence", {"--env", "@DIR/p.%04d.png", "--frames", "1-3", "-o", "@DIR/d.%04d.png"}, true},
        CheckCase{"sequence_last_frame_truncated", {"--env", "@DIR/q.%04d.png", "--frames", "1-3", "-o", "@DIR/d.%04d.png"}, false},
        CheckCase{"sequence_first_frame_missing", {"--env", "@DIR/p.%04d.png", "--frames", "0-3", "-o", "@DIR/d.%04d.png"}, false}),
    [](const ::testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

// Overwriting in place would change the bytes under both names, since a hard link shares the
// file's data. A rename gives out.png a new file and leaves kept.png with the old one, but the new
// file does not inherit the old mode by itself, so that is checked separately.
TEST(Output, ReplacesTheOldFileWholeAndKeepsItsModeAndHardLinks) {
    TempDir dir;
    write_file(dir / "out.png", "previous picture");
    ASSERT_EQ(link((dir / "out.png").c_str(), (dir / "kept.png").c_str()), 0);
    // 0640 differs from the 0644 that a new file gets under the common umask of 022, so a mode
    // that was not carried over is noticed.
    ASSERT_EQ(chmod((dir / "out.png").c_str(), 0640), 0);
    const CommandResult run = render({"--size", "16x16", "-o", dir / "out.png"}, dir);
    ASSERT_EQ(run.exit_code, 0) << run.describe();
    EXPECT_EQ(read_file(dir / "kept.png"), "previous picture");
    // The first byte of a PNG is not a letter; the three after it spell the format's name.
    EXPECT_EQ(read_file(dir / "out.png").substr(1, 3), "PNG");
    struct stat st {};
    ASSERT_EQ(stat((dir / "out.png").c_str(), &st), 0);
    // The mask drops the file type, which st_mode also holds, and keeps the permission bits with
    // setuid, setgid and sticky.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(dir.files(), (std::vector<std::string>{"kept.png", "out.png"}));
}

// Every file a run writes at a name in its folder (a picture, a frame, a
// remap map, a kept plan, a frame's claim) that is a symbolic link to a file
// elsewhere: the write never goes through it. A picture's name is refused
// with one line; a plan is then not kept, and a claim is made without a
// lock, the run converting its frames.
struct LinkedName {
    const char* name;
    const char* link; // in the output folder, pointing at the victim elsewhere
    // "@DIR/" is handed to render() as it stands, together with the folder; unlike CheckAndRun,
    // this test does not replace it itself.
    std::vector<std::string> args;
    // True where the whole run must stop, false where it must finish with exit code 0 in spite of
    // the link.
    bool refused;
    // May be empty: an empty text is found in any output, so such a row makes no demand on stderr.
    const char* message; // in stderr
};

void PrintTo(const LinkedName& c, std::ostream* os) {
    *os << c.name << ": " << c.link << " ->";
    for (const std::string& a : c.args) *os << " " << a;
}

class LinkedNames : public ::testing::TestWithParam<LinkedName> {};

// Plants a link at a name the run would write, then checks both ends of it: the file it points at
// keeps its bytes, and the name is still a link. The second check is needed because a rename over
// the link would spare the victim and yet replace the link, which the first check alone would
// miss.
TEST_P(LinkedNames, AreNeverWrittenThrough) {
    const LinkedName& c = GetParam();
    TempDir dir, elsewhere;
    write_file(elsewhere / "victim", "previous picture");
    // Made for every row, including those that read no sequence, so all rows start from the same
    // folder.
    for (const char* frame : {"pano.0001.png", "pano.0002.png"}) write_quadrant_environment(dir / frame, 64, 32);
    ASSERT_EQ(symlink((elsewhere / "victim").c_str(), (dir / c.link).c_str()), 0);
    const CommandResult run = render(c.args, dir);
    if (c.refused) {
        EXPECT_NE(run.exit_code, 0) << run.describe();
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << "not one line: " << run.err;
    } else {
        EXPECT_EQ(run.exit_code, 0) << run.describe();
    }
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.describe();
    EXPECT_EQ(read_file(elsewhere / "victim"), "previous picture") << "written through the link " << c.link;
    struct stat st {};
    // lstat looks at the link itself; stat would follow it and report the regular file behind it.
    ASSERT_EQ(lstat((dir / c.link).c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << c.link << " is no longer the link";
    // Only the ending of unfinished files is looked for, not an exact list, because the rows that
    // go on leave pictures of their own.
    for (const std::string& f : dir.files()) EXPECT_EQ(f.find(".tmp"), std::string::npos) << f;
}

const std::vector<std::string> kTwoFrames = {"--env", "@DIR/pano.%04d.png", "--frames", "1-2", "--size", "16x16",
                                             "-o", "@DIR/d.%04d.png"};
// Puts the common arguments first and the row's extra ones after them. The parameter is taken by
// value, so the caller's list is not touched.
std::vector<std::string> two_frames_and(std::vector<std::string> more) {
    more.insert(more.begin(), kTwoFrames.begin(), kTwoFrames.end());
    return more;
}

// The links sit where a single early look at the -o name would not find them: on the second frame,
// on the second of two remap maps, and on hidden side files. The plan's name keeps the pattern
// %04d, as there is one plan for the sequence, while a claim carries the number of its frame.
INSTANTIATE_TEST_SUITE_P(
    Links, LinkedNames,
    ::testing::Values(
        LinkedName{"picture", "out.png", {"--size", "16x16", "-o", "@DIR/out.png"}, true,
                   "out.png: is a symbolic link, which a run never writes through"},
        LinkedName{"later_frame", "d.0002.png", two_frames_and({}), true, "d.0002.png: is a symbolic link"},
        LinkedName{"remap_map", "m_y.pgm", {"--aov", "remap", "--remap-source", "64x32", "--size", "16x16", "-o", "@DIR/m.pgm"},
                   true, "m_y.pgm: is a symbolic link"},
        LinkedName{"kept_plan", ".d.%04d.png.kx-plan", two_frames_and({"--keep-plan"}), false,
                   "is not kept (is a symbolic link, which a run never writes through)"},
        LinkedName{"frame_claim", ".d.0001.png.kx-claim", two_frames_and({"--skip-existing"}), false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A name of 252 bytes is valid; the temporary file beside it must fit too.
TEST(Output, TakesTheLongestNameAFileSystemAllows) {
    TempDir dir;
    // 248 letters and the 4 of ".png" make 252 bytes, 3 short of the usual limit of 255. A
    // temporary name formed by adding a longer ending to this one would be refused by the system,
    // and the picture could not be written.
    const std::string name = std::string(248, 'p') + ".png";
    const CommandResult run = render({"--size", "8x8", "-o", dir / name}, dir);
    ASSERT_EQ(run.exit_code, 0) << run.describe();
    // The exact list also shows that the temporary file is gone and that the picture has its full
    // name, not a shortened one.
    EXPECT_EQ(dir.files(), std::vector<std::string>{name});
}

} // namespace
} // namespace korvalx::test

// GoogleTest registers the tests through static objects before main starts, so none of them has to
// be listed here.
int main(int argc, char** argv) { return korvalx::test::run_command_tests(argc, argv); }
