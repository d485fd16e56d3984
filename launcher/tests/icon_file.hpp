/*
 * icon_image walks the icon directory until it finds an entry of the requested side. It then sends
 * the entry's bytes to decode_png when they start with the PNG signature, and to
 * decode_icon_bitmap otherwise. le and be32 read little-endian and big-endian integers and throw
 * when a read would run past the end, which is how a truncated file becomes an error. decode_png
 * gathers the IDAT chunks, inflates them with zlib's uncompress into filtered rows, and undoes
 * each row's filter against the rows already rebuilt.
 */
#pragma once
// Reads one image out of a Windows icon file for tests: the directory, then the image as the
// icon format allows it, a PNG (8-bit RGB or RGBA, not interlaced) or a 32-bit bitmap. Pixels
// come out as RGBA, top row first. Errors are thrown with what was not understood.

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vh::test {

// The common result of both decoders; icon_image checks its size against the directory entry.
struct RgbaImage {
    std::size_t width = 0, height = 0;
    std::vector<std::uint8_t> pixels;  // width * height * 4
};

namespace icon_detail {

// Reads n bytes from the highest down, so the first byte ends up lowest: bytes 01 02 with n = 2
// give 0x0201, which is 513.
inline std::uint32_t le(std::string_view b, std::size_t at, std::size_t n) {
    if (at + n > b.size()) throw std::runtime_error("icon file ends early");
    std::uint32_t v = 0;
    for (std::size_t i = n; i-- > 0;) v = v << 8 | static_cast<std::uint8_t>(b[at + i]);
    return v;
}

// Reads the four-byte big-endian fields that PNG uses for lengths and sizes.
inline std::uint32_t be32(std::string_view b, std::size_t at) {
    if (at + 4 > b.size()) throw std::runtime_error("PNG ends early");
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<std::uint8_t>(b[at + i]);
    return v;
}

// The Paeth predictor picks whichever of left, above and upper-left is closest to a + b - c, with
// ties going to a and then b. For a = 10, b = 20, c = 15, p = 15 and c wins with distance 0.
inline int paeth(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

inline RgbaImage decode_png(std::string_view png) {
    if (png.substr(0, 8) != std::string_view("\x89PNG\r\n\x1a\n", 8)) throw std::runtime_error("not a PNG");
    RgbaImage image;
    std::size_t channels = 0;
    std::string idat;
    // Each chunk is a 4-byte length, a 4-byte type, the body and a 4-byte CRC, hence the step of
    // 12 + length; the CRC is not checked.
    for (std::size_t at = 8; at < png.size();) {
        const std::uint32_t length = be32(png, at);
        const std::string_view type = png.substr(at + 4, 4);
        if (at + 12 + length > png.size()) throw std::runtime_error("PNG chunk overruns the file");
        const std::string_view body = png.substr(at + 8, length);
        if (type == "IHDR") {
            image.width = be32(body, 0);
            image.height = be32(body, 4);
            const auto depth = static_cast<std::uint8_t>(body[8]), colour = static_cast<std::uint8_t>(body[9]);
            // Byte 12 of IHDR is the interlace method, and only 0 (none) is read here.
            if (depth != 8 || (colour != 2 && colour != 6) || body[12] != 0)
                throw std::runtime_error("PNG form not read here: depth " + std::to_string(depth) + ", colour type " +
                                         std::to_string(colour) + ", interlace " + std::to_string(body[12]));
            channels = colour == 6 ? 4 : 3;
        } else if (type == "IDAT") {
            idat.append(body);
        } else if (type == "IEND") {
            break;
        }
        at += 12 + length;
    }
    if (channels == 0) throw std::runtime_error("PNG without a header");

    const std::size_t stride = image.width * channels;
    // Each row starts with one filter byte. Width 16 in RGBA gives a stride of 64 and 65 * 16 =
    // 1040 inflated bytes.
    std::vector<std::uint8_t> raw((stride + 1) * image.height);
    uLongf raw_size = static_cast<uLongf>(raw.size());
    // The data must inflate to exactly the expected size; a shorter result is also an error.
    if (uncompress(raw.data(), &raw_size, reinterpret_cast<const Bytef*>(idat.data()), static_cast<uLong>(idat.size())) !=
            Z_OK ||
        raw_size != raw.size())
        throw std::runtime_error("PNG image data does not inflate to its size");

    std::vector<std::uint8_t> rows(stride * image.height);
    for (std::size_t y = 0; y < image.height; ++y) {
        const std::uint8_t filter = raw[y * (stride + 1)];
        const std::uint8_t* in = &raw[y * (stride + 1) + 1];
        std::uint8_t* out = &rows[y * stride];
        // Filters predict from rebuilt bytes, so the row above is taken from rows, not from raw.
        const std::uint8_t* up = y > 0 ? out - stride : nullptr;
        for (std::size_t x = 0; x < stride; ++x) {
            // a is the same channel of the pixel to the left, channels bytes back, and is 0 in the
            // first pixel.
            const int a = x >= channels ? out[x - channels] : 0;
            const int b = up ? up[x] : 0;
            const int c = up && x >= channels ? up[x - channels] : 0;
            int predicted = 0;
            switch (filter) {
                case 0: predicted = 0; break;
                case 1: predicted = a; break;
                case 2: predicted = b; break;
                case 3: predicted = (a + b) / 2; break;
                case 4: predicted = paeth(a, b, c); break;
                default: throw std::runtime_error("PNG row filter " + std::to_string(filter));
            }
            // The cast wraps modulo 256, as PNG's byte arithmetic requires.
            out[x] = static_cast<std::uint8_t>(in[x] + predicted);
        }
    }
    image.pixels.resize(image.width * image.height * 4);
    for (std::size_t i = 0; i < image.width * image.height; ++i) {
        for (std::size_t k = 0; k < 3; ++k) image.pixels[i * 4 + k] = rows[i * channels + k];
        // RGB images get full opacity.
        image.pixels[i * 4 + 3] = channels == 4 ? rows[i * channels + 3] : 0xff;
    }
    return image;
}

// A bitmap in an icon: its header declares twice the height (colour rows, then the mask rows);
// 32-bit rows are blue, green, red, alpha, bottom row first.
inline RgbaImage decode_icon_bitmap(std::string_view bmp, std::size_t width, std::size_t height) {
    // The first field is the size of the bitmap header, which is also where the pixels start.
    const std::uint32_t header = le(bmp, 0, 4);
    // Offset 14 holds the bits per pixel and offset 16 the compression, which must be 0.
    if (le(bmp, 14, 2) != 32 || le(bmp, 16, 4) != 0) throw std::runtime_error("icon bitmap is not 32-bit uncompressed");
    RgbaImage image{width, height, std::vector<std::uint8_t>(width * height * 4)};
    for (std::size_t y = 0; y < height; ++y)
        for (std::size_t x = 0; x < width; ++x) {
            // Rows are stored bottom-first, so output row y reads stored row height - 1 - y. The
            // mask rows after the colour rows are never read.
            const std::size_t at = header + ((height - 1 - y) * width + x) * 4;
            std::uint8_t* p = &image.pixels[(y * width + x) * 4];
            // Stored order is blue, green, red, alpha; these four lines reorder it to RGBA.
            p[0] = static_cast<std::uint8_t>(le(bmp, at + 2, 1));
            p[1] = static_cast<std::uint8_t>(le(bmp, at + 1, 1));
            p[2] = static_cast<std::uint8_t>(le(bmp, at, 1));
            p[3] = static_cast<std::uint8_t>(le(bmp, at + 3, 1));
        }
    return image;
}

}  // namespace icon_detail

// The image of `side` x `side` pixels in an icon file's bytes.
inline RgbaImage icon_image(std::string_view ico, std::size_t side) {
    using namespace icon_detail;
    // The reserved field must be 0 and the type 1.
    if (le(ico, 0, 2) != 0 || le(ico, 2, 2) != 1) throw std::runtime_error("not an icon file");
    const std::uint32_t count = le(ico, 4, 2);
    for (std::uint32_t i = 0; i < count; ++i) {
        // A 6-byte header is followed by 16-byte entries.
        const std::size_t entry = 6 + 16 * std::size_t{i};
        // A size byte of 0 means 256 pixels.
        const std::size_t width = le(ico, entry, 1) == 0 ? 256 : le(ico, entry, 1);
        const std::size_t height = le(ico, entry + 1, 1) == 0 ? 256 : le(ico, entry + 1, 1);
        if (width != side || height != side) continue;
        const std::uint32_t size = le(ico, entry + 8, 4), offset = le(ico, entry + 12, 4);
        // The sum is done in size_t so that offset + size cannot wrap in 32 bits.
        if (std::size_t{offset} + size > ico.size()) throw std::runtime_error("icon image overruns the file");
        const std::string_view data = ico.substr(offset, size);
        RgbaImage image = data.substr(0, 4) == "\x89PNG" ? decode_png(data) : decode_icon_bitmap(data, width, height);
        if (image.width != side || image.height != side) throw std::runtime_error("icon image size differs from its entry");
        return image;
    }
    // No entry had the requested side.
    throw std::runtime_error("no " + std::to_string(side) + " px image in the icon file");
}

}  // namespace vh::test
