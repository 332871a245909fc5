#include "platform/ui/png.hpp"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csetjmp>
#include <cstdlib>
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
  // An opaque picture is written without its alpha channel: a quarter fewer bytes to compress,
  // and the same pixels read back.
  bool opaque = true;
  for (std::size_t i = 3; i < source.rgba.size() && opaque; i += 4) opaque = source.rgba[i] == 255;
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
                 static_cast<png_uint_32>(source.height), 8,
                 opaque ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (compression == PNGCompression::fast) {
      png_set_compression_level(png, 1);
      png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
    } else {
      // Unfiltered rows. The browser dithers its gradients, neighbours a step of one apart in a
      // fine pattern: filtered, they become runs of small differences in which zlib's thorough
      // search weighs many short matches, for seconds on a large picture; unfiltered, the same
      // few pixels recur as they are. On the 1956 x 1908 palettes picture: 0.85 MB in 0.3 s of
      // processor time, against 1.0 MB in 6 s with libpng's choice of filter row by row.
      png_set_compression_level(png, 9);
      png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    }
    png_write_info(png, info);
    if (opaque) png_set_filler(png, 0, PNG_FILLER_AFTER);  // drops each pixel's fourth byte
    for (int row = 0; row < source.height; ++row)
      png_write_row(png, &source.rgba[static_cast<std::size_t>(row) * source.width * 4]);
    png_write_end(png, nullptr);
  }
  png_destroy_write_struct(&png, &info);
  return std::move(*out);
}

namespace {

[[noreturn]] void failPNG(const std::string& message) {
  throw Error(std::string(uiErrorDomain), 5, message);
}

constexpr std::array<std::uint8_t, 8> signature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

std::uint32_t bigEndian(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

void putBigEndian(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v >> 24);
  p[1] = std::uint8_t(v >> 16);
  p[2] = std::uint8_t(v >> 8);
  p[3] = std::uint8_t(v);
}

// The predictor of PNG's "Paeth" filter: whichever of left, up and up-left is nearest to
// left + up - upLeft.
std::uint8_t paeth(int left, int up, int upLeft) {
  int p = left + up - upLeft;
  int pa = std::abs(p - left), pb = std::abs(p - up), pc = std::abs(p - upLeft);
  if (pa <= pb && pa <= pc) return std::uint8_t(left);
  if (pb <= pc) return std::uint8_t(up);
  return std::uint8_t(upLeft);
}

}  // namespace

struct PNGRowReader::State {
  Header header;
  Row row;
  // Where the reader is in the file: the signature, a chunk's length and type, its data, its
  // check value; then nothing more is read.
  enum class Phase { signature, chunkHead, chunkData, chunkCheck, done } phase = Phase::signature;
  std::vector<std::uint8_t> pending;  // bytes of the part being read (not the image data)
  std::uint32_t chunkLength = 0;
  std::array<char, 4> chunkType{};
  std::uint32_t chunkLeft = 0;
  bool headerRead = false;

  int width = 0, height = 0, channels = 0;
  std::size_t rowBytes = 0;  // one filter byte, then width * channels
  std::vector<std::uint8_t> current, previous, rgba;
  std::size_t filled = 0;
  int y = 0;
  z_stream zs{};
  bool inflating = false;

  ~State() {
    if (inflating) inflateEnd(&zs);
  }

  void readHeader(const std::uint8_t* d) {
    std::uint32_t w = bigEndian(d), h = bigEndian(d + 4);
    int depth = d[8], colour = d[9], interlace = d[12];
    if (w == 0 || h == 0 || w > (1u << 20) || h > (1u << 20))
      failPNG("The PNG image has an unusable size.");
    if (depth != 8 || (colour != 2 && colour != 6) || d[10] != 0 || d[11] != 0 || interlace != 0)
      failPNG("The PNG image is not 8-bit RGB or RGBA without interlacing.");
    width = int(w);
    height = int(h);
    channels = colour == 6 ? 4 : 3;
    rowBytes = 1 + std::size_t(width) * channels;
    current.assign(rowBytes, 0);
    previous.assign(rowBytes, 0);
    if (channels == 3) rgba.assign(std::size_t(width) * 4, 255);
    if (inflateInit(&zs) != Z_OK) failPNG("Cannot start reading the PNG image's data.");
    inflating = true;
    headerRead = true;
    header(width, height);
  }

  // Undoes the row's filter against the row above, then hands the pixels on.
  void emitRow() {
    std::uint8_t* x = current.data() + 1;
    const std::uint8_t* up = previous.data() + 1;
    std::size_t n = rowBytes - 1, bpp = std::size_t(channels);
    switch (current[0]) {
      case 0:
        break;
      case 1:
        for (std::size_t i = bpp; i < n; ++i) x[i] = std::uint8_t(x[i] + x[i - bpp]);
        break;
      case 2:
        for (std::size_t i = 0; i < n; ++i) x[i] = std::uint8_t(x[i] + up[i]);
        break;
      case 3:
        for (std::size_t i = 0; i < n; ++i)
          x[i] = std::uint8_t(x[i] + ((i >= bpp ? x[i - bpp] : 0) + up[i]) / 2);
        break;
      case 4:
        for (std::size_t i = 0; i < n; ++i)
          x[i] = std::uint8_t(x[i] +
                              paeth(i >= bpp ? x[i - bpp] : 0, up[i], i >= bpp ? up[i - bpp] : 0));
        break;
      default:
        failPNG("The PNG image has a row with an unknown filter.");
    }
    const std::uint8_t* pixels = x;
    if (channels == 3) {
      for (int i = 0; i < width; ++i) std::memcpy(&rgba[std::size_t(i) * 4], x + i * 3, 3);
      pixels = rgba.data();
    }
    row(y++, pixels);
    std::swap(current, previous);
  }

  void inflateData(const std::uint8_t* data, std::size_t size) {
    zs.next_in = const_cast<Bytef*>(data);
    zs.avail_in = static_cast<uInt>(size);
    while (zs.avail_in > 0 && y < height) {
      zs.next_out = current.data() + filled;
      zs.avail_out = static_cast<uInt>(rowBytes - filled);
      int rc = inflate(&zs, Z_NO_FLUSH);
      filled = rowBytes - zs.avail_out;
      if (filled == rowBytes) {
        emitRow();
        filled = 0;
      }
      if (rc == Z_STREAM_END) break;
      if (rc != Z_OK && rc != Z_BUF_ERROR) failPNG("The PNG image's data is corrupt.");
    }
  }

  void feed(const std::uint8_t* p, std::size_t size) {
    while (size > 0 && phase != Phase::done) {
      if (phase == Phase::chunkData && !(chunkType == std::array<char, 4>{'I', 'H', 'D', 'R'})) {
        // Image data is inflated as it comes; other chunks' data is skipped.
        std::size_t take = std::min<std::size_t>(size, chunkLeft);
        if (chunkType == std::array<char, 4>{'I', 'D', 'A', 'T'}) {
          if (!headerRead) failPNG("The PNG image has data before its header.");
          inflateData(p, take);
        }
        p += take;
        size -= take;
        chunkLeft -= std::uint32_t(take);
        if (chunkLeft == 0) phase = Phase::chunkCheck;
        continue;
      }
      std::size_t want = phase == Phase::signature    ? signature.size()
                         : phase == Phase::chunkHead  ? 8
                         : phase == Phase::chunkCheck ? 4
                                                      : chunkLength;
      std::size_t take = std::min(size, want - pending.size());
      pending.insert(pending.end(), p, p + take);
      p += take;
      size -= take;
      if (pending.size() < want) return;
      switch (phase) {
        case Phase::signature:
          if (!std::equal(signature.begin(), signature.end(), pending.begin()))
            failPNG("Not a PNG image.");
          phase = Phase::chunkHead;
          break;
        case Phase::chunkHead:
          chunkLength = bigEndian(pending.data());
          std::memcpy(chunkType.data(), pending.data() + 4, 4);
          chunkLeft = chunkLength;
          if (chunkType == std::array<char, 4>{'I', 'H', 'D', 'R'} && chunkLength != 13)
            failPNG("The PNG image's header is malformed.");
          phase = chunkLength > 0 ? Phase::chunkData : Phase::chunkCheck;
          break;
        case Phase::chunkData:  // the header's data
          readHeader(pending.data());
          phase = Phase::chunkCheck;
          break;
        case Phase::chunkCheck:
          // The image data carries zlib's own check; the end chunk ends the file.
          phase =
              chunkType == std::array<char, 4>{'I', 'E', 'N', 'D'} ? Phase::done : Phase::chunkHead;
          break;
        case Phase::done:
          break;
      }
      pending.clear();
    }
  }
};

PNGRowReader::PNGRowReader(Header header, Row row) : state_(std::make_unique<State>()) {
  state_->header = std::move(header);
  state_->row = std::move(row);
}

PNGRowReader::~PNGRowReader() = default;

void PNGRowReader::feed(std::span<const std::uint8_t> bytes) {
  state_->feed(bytes.data(), bytes.size());
}

void PNGRowReader::finish() {
  if (!state_->headerRead || state_->y < state_->height)
    failPNG("The PNG image ended before its last row.");
}

struct PNGRowWriter::State {
  int width = 0, height = 0, rows = 0;
  // The file so far. It grows by appending, so that its spare capacity is never written and
  // costs no memory until used.
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> filtered;
  std::size_t dataStart = 0;  // where the image data chunk's length goes
  z_stream zs{};
  bool deflating = false;

  ~State() {
    if (deflating) deflateEnd(&zs);
  }

  void append(const void* bytes, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    out.insert(out.end(), p, p + n);
  }

  void chunk(const char* type, const std::uint8_t* data, std::uint32_t length) {
    std::uint8_t head[8];
    putBigEndian(head, length);
    std::memcpy(head + 4, type, 4);
    append(head, 8);
    if (length) append(data, length);
    std::uint32_t crc = crc32(0, head + 4, 4);
    if (length) crc = crc32(crc, data, length);  // (zlib answers 0 for no buffer)
    std::uint8_t check[4];
    putBigEndian(check, crc);
    append(check, 4);
  }

  void deflateInto(int flush) {
    std::uint8_t buffer[16384];
    for (;;) {
      zs.next_out = buffer;
      zs.avail_out = sizeof buffer;
      int rc = deflate(&zs, flush);
      append(buffer, sizeof buffer - zs.avail_out);
      if (rc == Z_STREAM_END) return;
      if (rc != Z_OK && rc != Z_BUF_ERROR) failPNG("Cannot encode the image.");
      if (zs.avail_in == 0 && zs.avail_out > 0 && flush == Z_NO_FLUSH) return;
    }
  }
};

PNGRowWriter::PNGRowWriter(int width, int height) : state_(std::make_unique<State>()) {
  State& s = *state_;
  if (width <= 0 || height <= 0 || width > (1 << 20) || height > (1 << 20))
    failPNG("Cannot encode an image of " + std::to_string(width) + " x " + std::to_string(height) +
            " pixels.");
  s.width = width;
  s.height = height;
  s.filtered.resize(1 + std::size_t(width) * 4);
  s.filtered[0] = 1;  // "sub": each byte less the one a pixel to its left
  // A 16 KB window holds several rows of a widget at the render scale; memory level 7 keeps the
  // compressor's state near 100 KB.
  if (deflateInit2(&s.zs, 1, Z_DEFLATED, 14, 7, Z_DEFAULT_STRATEGY) != Z_OK)
    failPNG("Cannot encode the image: out of memory.");
  s.deflating = true;
  s.append(signature.data(), signature.size());
  std::uint8_t header[13];
  putBigEndian(header, std::uint32_t(width));
  putBigEndian(header + 4, std::uint32_t(height));
  header[8] = 8;   // bits per channel
  header[9] = 6;   // RGBA
  header[10] = 0;  // deflate
  header[11] = 0;  // adaptive filtering
  header[12] = 0;  // not interlaced
  s.chunk("IHDR", header, sizeof header);
  s.dataStart = s.out.size();
  std::uint8_t placeholder[8] = {0, 0, 0, 0, 'I', 'D', 'A', 'T'};
  s.append(placeholder, 8);
}

PNGRowWriter::~PNGRowWriter() = default;

void PNGRowWriter::row(const std::uint8_t* rgba) {
  State& s = *state_;
  if (s.rows >= s.height) failPNG("Cannot encode the image: more rows than its height.");
  std::uint8_t* f = s.filtered.data() + 1;
  std::size_t n = std::size_t(s.width) * 4;
  std::memcpy(f, rgba, std::min<std::size_t>(4, n));
  for (std::size_t i = 4; i < n; ++i) f[i] = std::uint8_t(rgba[i] - rgba[i - 4]);
  s.zs.next_in = s.filtered.data();
  s.zs.avail_in = static_cast<uInt>(s.filtered.size());
  s.deflateInto(Z_NO_FLUSH);
  ++s.rows;
}

std::vector<std::uint8_t> PNGRowWriter::finish() {
  State& s = *state_;
  if (s.rows != s.height) failPNG("Cannot encode the image: rows are missing.");
  s.zs.next_in = nullptr;
  s.zs.avail_in = 0;
  s.deflateInto(Z_FINISH);
  std::size_t dataBegin = s.dataStart + 8;
  std::uint32_t length = std::uint32_t(s.out.size() - dataBegin);
  putBigEndian(s.out.data() + s.dataStart, length);
  std::uint32_t crc = crc32(0, s.out.data() + s.dataStart + 4, length + 4);
  std::uint8_t check[4];
  putBigEndian(check, crc);
  s.append(check, 4);
  s.chunk("IEND", nullptr, 0);
  return std::move(s.out);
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
