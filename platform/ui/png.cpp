#include "platform/ui/png.hpp"

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "platform/errors/error.hpp"
#include "platform/ui/query.hpp"

namespace tamrel::ui {

Image::Pixel Image::at(int x, int y) const {
  if (x < 0 || y < 0 || x >= width || y >= height)
    throw std::out_of_range("pixel outside the image");
  const std::uint8_t* p = &rgba[(static_cast<std::size_t>(y) * width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

Image decodePNG(std::span<const std::uint8_t> png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size()))
    throw Error(std::string(uiErrorDomain), 5, std::string("Not a PNG image: ") + image.message);
  image.format = PNG_FORMAT_RGBA;
  Image out;
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    throw Error(std::string(uiErrorDomain), 5, "Not a PNG image: " + message);
  }
  return out;
}

namespace {

void appendBytes(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

}  // namespace

std::vector<std::uint8_t> encodePNG(const Image& source, PNGCompression compression) {
  if (source.width <= 0 || source.height <= 0 ||
      source.rgba.size() != static_cast<std::size_t>(source.width) * source.height * 4)
    throw Error(std::string(uiErrorDomain), 5,
                "Cannot encode the image: its size does not match its pixels.");
  // Held through a pointer: an automatic object changed between setjmp and a long jump has no
  // defined value after it.
  auto out = std::make_unique<std::vector<std::uint8_t>>();
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    throw Error(std::string(uiErrorDomain), 5, "Cannot encode the image: out of memory.");
  }
  // libpng reports failures by a long jump back here; nothing with a destructor is made between.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw Error(std::string(uiErrorDomain), 5, "Cannot encode the image.");
  }
  {
    png_set_write_fn(png, out.get(), appendBytes, nullptr);
    png_set_IHDR(png, info, static_cast<png_uint_32>(source.width),
                 static_cast<png_uint_32>(source.height), 8, PNG_COLOR_TYPE_RGBA,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (compression == PNGCompression::fast) {
      png_set_compression_level(png, 1);
      png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
    } else {
      png_set_compression_level(png, 9);
    }
    png_write_info(png, info);
    for (int row = 0; row < source.height; ++row)
      png_write_row(png, &source.rgba[static_cast<std::size_t>(row) * source.width * 4]);
    png_write_end(png, nullptr);
  }
  png_destroy_write_struct(&png, &info);
  return std::move(*out);
}

void writeFile(const std::string& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out)
    throw Error(std::string(uiErrorDomain), 6,
                "Cannot write " + path + ": " + std::strerror(errno));
}

}  // namespace tamrel::ui
