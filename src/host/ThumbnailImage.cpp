#include "host/ThumbnailImage.hpp"

// libjpeg's header needs these declared first.
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <vector>

#include "host/PngText.hpp"

namespace tarnix::host {
namespace {

// Larger images are not thumbnails; their pixels would only cost memory.
constexpr std::uint32_t kLargestSide = 16384;

struct Pixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int components = 0;  // 1 (grey) or 3 (RGB)
  std::vector<unsigned char> data;
};

struct JpegErrors {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void jpegFailed(j_common_ptr info) {
  auto* errors = reinterpret_cast<JpegErrors*>(info->err);
  (*info->err->format_message)(info, errors->message);
  std::longjmp(errors->jump, 1);
}

// Warnings (level -1) say the data is damaged (cut short, say): such an image is refused, not
// shown grey where its data ended. Trace messages (levels >= 0) are ignored.
void jpegMessage(j_common_ptr info, int level) {
  if (level < 0) jpegFailed(info);
}

// Decodes `jpeg`, letting libjpeg scale it down by up to 8 on the way, to no less than `side`.
// Nothing with a destructor lives across the setjmp: longjmp must not skip one.
bool decodeJpeg(std::string_view jpeg, int side, Pixels& out, std::string& error) {
  jpeg_decompress_struct info{};
  JpegErrors errors{};
  info.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = jpegFailed;
  errors.manager.emit_message = jpegMessage;
  if (setjmp(errors.jump)) {
    jpeg_destroy_decompress(&info);
    error = std::string("the JPEG image cannot be decoded: ") + errors.message;
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(jpeg.data()),
               static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&info, TRUE);
  if (info.image_width == 0 || info.image_height == 0 || info.image_width > kLargestSide ||
      info.image_height > kLargestSide) {
    jpeg_destroy_decompress(&info);
    error = "the JPEG image has an unusable size";
    return false;
  }
  info.out_color_space = info.jpeg_color_space == JCS_GRAYSCALE ? JCS_GRAYSCALE : JCS_RGB;
  const auto larger = std::max(info.image_width, info.image_height);
  unsigned denominator = 1;
  while (denominator < 8 && larger / (denominator * 2) >= static_cast<unsigned>(side))
    denominator *= 2;
  info.scale_num = 1;
  info.scale_denom = denominator;
  jpeg_start_decompress(&info);
  out.width = info.output_width;
  out.height = info.output_height;
  out.components = info.output_components;
  out.data.resize(std::size_t{out.width} * out.height * static_cast<std::size_t>(out.components));
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = out.data.data() + std::size_t{info.output_scanline} * out.width *
                                         static_cast<std::size_t>(out.components);
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

// `in` fitted into a `side` x `side` box (proportions kept; each pixel the mean of the pixels
// it covers). Images already inside the box stay as they are.
Pixels fitted(Pixels in, int side) {
  const auto box = static_cast<std::uint32_t>(side);
  if (in.width <= box && in.height <= box) return in;
  const double scale = static_cast<double>(box) / std::max(in.width, in.height);
  Pixels out;
  out.width = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(in.width * scale));
  out.height = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(in.height * scale));
  out.components = in.components;
  const auto c = static_cast<std::size_t>(in.components);
  out.data.resize(std::size_t{out.width} * out.height * c);
  for (std::uint32_t y = 0; y < out.height; ++y) {
    const std::uint32_t y0 = y * in.height / out.height;
    const std::uint32_t y1 = std::max(y0 + 1, (y + 1) * in.height / out.height);
    for (std::uint32_t x = 0; x < out.width; ++x) {
      const std::uint32_t x0 = x * in.width / out.width;
      const std::uint32_t x1 = std::max(x0 + 1, (x + 1) * in.width / out.width);
      for (std::size_t k = 0; k < c; ++k) {
        std::uint64_t sum = 0;
        for (std::uint32_t sy = y0; sy < y1; ++sy)
          for (std::uint32_t sx = x0; sx < x1; ++sx)
            sum += in.data[(std::size_t{sy} * in.width + sx) * c + k];
        out.data[(std::size_t{y} * out.width + x) * c + k] =
            static_cast<unsigned char>(sum / (std::uint64_t{y1 - y0} * (x1 - x0)));
      }
    }
  }
  return out;
}

void appendPng(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))
      ->append(reinterpret_cast<const char*>(data), length);
}

void pngFailed(png_structp png, png_const_charp) {
  png_longjmp(png, 1);
}

void pngWarning(png_structp, png_const_charp) {}

bool encodePng(const Pixels& pixels, std::string& out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, pngFailed, pngWarning);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return false;
  }
  png_set_write_fn(png, &out, appendPng, nullptr);
  png_set_IHDR(png, info, pixels.width, pixels.height, 8,
               pixels.components == 1 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const auto stride = std::size_t{pixels.width} * static_cast<std::size_t>(pixels.components);
  for (std::uint32_t y = 0; y < pixels.height; ++y)
    png_write_row(png, const_cast<png_bytep>(pixels.data.data() + y * stride));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

bool isJpeg(std::string_view data) {
  return data.size() >= 3 && static_cast<unsigned char>(data[0]) == 0xFF &&
         static_cast<unsigned char>(data[1]) == 0xD8 && static_cast<unsigned char>(data[2]) == 0xFF;
}

std::expected<std::string, std::string> thumbnailPng(std::string_view image, int maxSide) {
  if (isPng(image)) return std::string(image);
  if (!isJpeg(image)) return std::unexpected("the thumbnail is neither PNG nor JPEG");
  Pixels pixels;
  std::string error;
  if (!decodeJpeg(image, std::max(1, maxSide), pixels, error)) return std::unexpected(error);
  std::string png;
  if (!encodePng(fitted(std::move(pixels), std::max(1, maxSide)), png))
    return std::unexpected("the thumbnail cannot be written as PNG");
  return png;
}

}  // namespace tarnix::host
