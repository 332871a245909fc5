#include <gtest/gtest.h>

#include <png.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/errors/error.hpp"
#include "platform/ui/png.hpp"

namespace tamrel::ui {
namespace {

// A picture with what PNG's filters each do best on: flat runs, a gradient in both directions,
// noise, and transparent and half-transparent pixels.
Image sample(int width, int height) {
  Image image;
  image.width = width;
  image.height = height;
  image.rgba.resize(std::size_t(width) * height * 4);
  std::uint32_t noise = 12345;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = &image.rgba[(std::size_t(y) * width + x) * 4];
      noise = noise * 1103515245u + 12345u;
      p[0] = std::uint8_t(x * 5 + y);
      p[1] = x < width / 3 ? 200 : std::uint8_t(y * 3);
      p[2] = std::uint8_t(noise >> 16);
      p[3] = y % 7 == 0 ? 0 : (x % 5 == 0 ? 128 : 255);
    }
  return image;
}

// The picture written by libpng in the given form (every filter on, chosen row by row).
std::vector<std::uint8_t> libpngFile(const Image& image, bool rgb) {
  png_image out{};
  out.version = PNG_IMAGE_VERSION;
  out.width = png_uint_32(image.width);
  out.height = png_uint_32(image.height);
  out.format = rgb ? PNG_FORMAT_RGB : PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> pixels;
  for (std::size_t i = 0; i < image.rgba.size(); i += 4)
    pixels.insert(pixels.end(), image.rgba.begin() + long(i),
                  image.rgba.begin() + long(i) + (rgb ? 3 : 4));
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_to_memory(&out, nullptr, &size, 0, pixels.data(), 0, nullptr));
  std::vector<std::uint8_t> file(size);
  EXPECT_TRUE(png_image_write_to_memory(&out, file.data(), &size, 0, pixels.data(), 0, nullptr));
  file.resize(size);
  return file;
}

// Reads a file through the row reader, `step` bytes at a time.
Image readRows(const std::vector<std::uint8_t>& file, std::size_t step) {
  Image image;
  int rows = 0;
  PNGRowReader reader(
      [&](int width, int height) {
        image.width = width;
        image.height = height;
        image.rgba.resize(std::size_t(width) * height * 4);
      },
      [&](int y, const std::uint8_t* rgba) {
        EXPECT_EQ(y, rows++);
        std::copy_n(rgba, image.width * 4, &image.rgba[std::size_t(y) * image.width * 4]);
      });
  for (std::size_t at = 0; at < file.size(); at += step)
    reader.feed(std::span(file).subspan(at, std::min(step, file.size() - at)));
  reader.finish();
  return image;
}

// The reader gives the pixels libpng reads, for RGBA and RGB files whose rows use every filter,
// however the file's bytes are split as they arrive; the writer's files read back as written.
TEST(PNGRows, ReadAndWriteRowByRowAsLibpngDoes) {
  Image image = sample(61, 37);
  std::vector<std::uint8_t> rgba = libpngFile(image, false);
  std::vector<std::uint8_t> rgb = libpngFile(image, true);
  Image opaque = decodePNG(rgb);
  for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{100000}}) {
    EXPECT_EQ(readRows(rgba, step).rgba, image.rgba) << step;
    EXPECT_EQ(readRows(rgb, step).rgba, opaque.rgba) << step;
  }
  PNGRowWriter writer(image.width, image.height);
  for (int y = 0; y < image.height; ++y) writer.row(&image.rgba[std::size_t(y) * image.width * 4]);
  std::vector<std::uint8_t> written = writer.finish();
  Image back = decodePNG(written);
  EXPECT_EQ(back.width, image.width);
  EXPECT_EQ(back.height, image.height);
  EXPECT_EQ(back.rgba, image.rgba);
}

// Pictures written in either form read back to the pixels given, through libpng and through the
// row reader; an opaque picture is written as RGB, one with any pixel not opaque as RGBA.
TEST(PNGFiles, ReadBackAsWrittenAndOpaquePicturesLoseOnlyTheirAlphaChannel) {
  Image transparent = sample(61, 37);
  Image opaque = transparent;
  for (std::size_t i = 3; i < opaque.rgba.size(); i += 4) opaque.rgba[i] = 255;
  Image lastPixelSeeThrough = opaque;
  lastPixelSeeThrough.rgba.back() = 254;
  struct Case {
    std::string name;
    const Image& image;
    int colourType;  // the header's: 2 RGB, 6 RGBA
  };
  const std::vector<Case> cases = {
      {"with transparent and half-transparent pixels", transparent, 6},
      {"opaque", opaque, 2},
      {"opaque but for its last pixel", lastPixelSeeThrough, 6},
  };
  for (const Case& c : cases)
    for (PNGCompression compression : {PNGCompression::fast, PNGCompression::small}) {
      SCOPED_TRACE(c.name + (compression == PNGCompression::fast ? ", fast" : ", small"));
      std::vector<std::uint8_t> file = encodePNG(c.image, compression);
      ASSERT_GT(file.size(), 8u + 8 + 13);
      EXPECT_EQ(file[8 + 8 + 9], c.colourType);  // after the signature and the header's head
      Image back = decodePNG(file);
      EXPECT_EQ(back.width, c.image.width);
      EXPECT_EQ(back.height, c.image.height);
      EXPECT_EQ(back.rgba, c.image.rgba);
      EXPECT_EQ(readRows(file, 4096).rgba, c.image.rgba);
    }
}

TEST(PNGRows, RefuseWhatTheyCannotReadOrWrite) {
  auto refused = [](const std::vector<std::uint8_t>& file) {
    try {
      readRows(file, 64);
      return std::string("read");
    } catch (const Error& e) {
      EXPECT_EQ(e.domain(), "TamrelUI");
      return std::string(e.what());
    }
  };
  std::vector<std::uint8_t> file = libpngFile(sample(20, 10), false);
  EXPECT_EQ(refused({file.begin(), file.begin() + long(file.size()) - 40}),
            "The PNG image ended before its last row.");
  std::vector<std::uint8_t> notPNG(file);
  notPNG[1] = 'Q';
  EXPECT_EQ(refused(notPNG), "Not a PNG image.");
  std::vector<std::uint8_t> interlaced(file);
  interlaced[8 + 8 + 12] = 1;  // the header's interlace method
  EXPECT_EQ(refused(interlaced), "The PNG image is not 8-bit RGB or RGBA without interlacing.");
  std::vector<std::uint8_t> corrupt(file);
  for (std::size_t i = 50; i < 60; ++i) corrupt[i] ^= 0x5A;
  EXPECT_NE(refused(corrupt), "read");

  PNGRowWriter writer(3, 2);
  std::vector<std::uint8_t> row(12, 9);
  writer.row(row.data());
  EXPECT_THROW(writer.finish(), Error) << "a row is missing";
  writer.row(row.data());
  EXPECT_THROW(writer.row(row.data()), Error) << "a row too many";
  EXPECT_THROW(PNGRowWriter(0, 5), Error);
}

}  // namespace
}  // namespace tamrel::ui
