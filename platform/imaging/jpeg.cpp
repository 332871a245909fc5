#include "platform/imaging/jpeg.hpp"

#include <csetjmp>
#include <cstdio>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>

#include <jpeglib.h>
#include <turbojpeg.h>

namespace tamrel {
namespace {

struct HandleCloser {
  void operator()(void* handle) const { tjDestroy(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

}  // namespace

// The library's compressor, kept from one picture to the next. Its errors jump back to the
// call that ran it (the library cannot return them): between the jump's set-up and the library's
// calls nothing that needs destroying is made, and no C++ exception crosses the library.
struct JPEGEncoder::State {
  struct ErrorManager {
    jpeg_error_mgr base;
    std::jmp_buf jump;
  };
  // Writes into `out`, growing it as the library fills it, up to `capacity` bytes.
  struct Destination {
    jpeg_destination_mgr base;
    std::vector<std::uint8_t>* out = nullptr;
    std::size_t capacity = 0;
  };

  jpeg_compress_struct compressor{};
  ErrorManager errors{};
  Destination destination{};
  std::vector<std::uint8_t> band;  // rows written for the library, one band at a time
  std::vector<JSAMPROW> rows;

  // Rows of the library's own band: one row of 4:2:0 blocks.
  static constexpr std::size_t bandRows = 16;
  static constexpr std::size_t firstOutput = 64 * 1024;

  State() {
    compressor.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = [](j_common_ptr common) {
      std::longjmp(reinterpret_cast<ErrorManager*>(common->err)->jump, 1);
    };
    errors.base.output_message = [](j_common_ptr) {};
    jpeg_create_compress(&compressor);
    destination.base.init_destination = [](j_compress_ptr c) {
      auto& d = *reinterpret_cast<Destination*>(c->dest);
      grow(c, 0, std::min(firstOutput, d.capacity));
    };
    destination.base.empty_output_buffer = [](j_compress_ptr c) -> boolean {
      auto& d = *reinterpret_cast<Destination*>(c->dest);
      // The library calls this when the whole buffer is full, whatever free_in_buffer says.
      const std::size_t used = d.out->size();
      if (used >= d.capacity) (*c->err->error_exit)(reinterpret_cast<j_common_ptr>(c));
      grow(c, used, used + std::min(used, d.capacity - used));
      return TRUE;
    };
    destination.base.term_destination = [](j_compress_ptr c) {
      auto& d = *reinterpret_cast<Destination*>(c->dest);
      d.out->resize(d.out->size() - d.base.free_in_buffer);
    };
    compressor.dest = &destination.base;
  }
  ~State() { jpeg_destroy_compress(&compressor); }

  // Makes the output `size` bytes long and hands the library the bytes past the `used` ones
  // it wrote.
  static void grow(j_compress_ptr c, std::size_t used, std::size_t size) {
    auto& d = *reinterpret_cast<Destination*>(c->dest);
    bool grown = true;
    try {
      d.out->resize(size);
    } catch (const std::bad_alloc&) {
      grown = false;
    }
    if (!grown) (*c->err->error_exit)(reinterpret_cast<j_common_ptr>(c));
    d.base.next_output_byte = d.out->data() + used;
    d.base.free_in_buffer = size - used;
  }

  // Encodes into `out`; `nextRows(first, count)` gives the library's row pointers for rows
  // [first, first + count). False when the library failed or the output reached `capacity`.
  template <class NextRows>
  bool compress(std::size_t width, std::size_t height, int quality, std::size_t capacity,
                std::vector<std::uint8_t>& out, NextRows& nextRows) {
    destination.out = &out;
    destination.capacity = capacity;
    if (setjmp(errors.jump) != 0) {
      jpeg_abort_compress(&compressor);
      return false;
    }
    compressor.image_width = static_cast<JDIMENSION>(width);
    compressor.image_height = static_cast<JDIMENSION>(height);
    compressor.input_components = 4;
    compressor.in_color_space = JCS_EXT_BGRA;
    jpeg_set_defaults(&compressor);
    jpeg_set_quality(&compressor, quality, TRUE);
    compressor.dct_method = quality >= 96 ? JDCT_ISLOW : JDCT_IFAST;
    compressor.comp_info[0].h_samp_factor = 2;
    compressor.comp_info[0].v_samp_factor = 2;
    for (int c = 1; c < 3; ++c)
      compressor.comp_info[c].h_samp_factor = compressor.comp_info[c].v_samp_factor = 1;
    jpeg_start_compress(&compressor, TRUE);
    while (compressor.next_scanline < compressor.image_height) {
      const std::size_t first = compressor.next_scanline;
      const std::size_t count = std::min(bandRows, height - first);
      JSAMPARRAY pointers = nextRows(first, count);
      if (!pointers) {
        jpeg_abort_compress(&compressor);
        return false;
      }
      jpeg_write_scanlines(&compressor, pointers, static_cast<JDIMENSION>(count));
    }
    jpeg_finish_compress(&compressor);
    return true;
  }
};

int jpegQuality(double compressionQuality) {
  if (!(compressionQuality > 0)) return 1;
  if (compressionQuality >= 1) return 100;
  return std::max(1, static_cast<int>(std::lround(compressionQuality * 100)));
}

JPEGEncoder::JPEGEncoder() : state_(std::make_unique<State>()) {}

JPEGEncoder::~JPEGEncoder() = default;

std::optional<std::vector<std::uint8_t>> JPEGEncoder::encode(const PixelBuffer& bitmap,
                                                             double compressionQuality) {
  if (bitmap.empty()) return std::nullopt;
  State& s = *state_;
  try {
    s.rows.resize(State::bandRows);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  // The library reads the bitmap's own rows.
  auto nextRows = [&](std::size_t first, std::size_t count) -> JSAMPARRAY {
    for (std::size_t i = 0; i < count; ++i)
      s.rows[i] = const_cast<JSAMPROW>(bitmap.row(first + i));
    return s.rows.data();
  };
  std::vector<std::uint8_t> out;
  if (!s.compress(bitmap.width(), bitmap.height(), jpegQuality(compressionQuality),
                  std::numeric_limits<std::size_t>::max(), out, nextRows))
    return std::nullopt;
  return out;
}

std::optional<std::vector<std::uint8_t>> JPEGEncoder::encode(std::size_t width,
                                                             std::size_t height,
                                                             const RowWriter& write,
                                                             double compressionQuality,
                                                             std::size_t maximumBytes) {
  if (width == 0 || height == 0 || width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION)
    return std::nullopt;
  State& s = *state_;
  try {
    s.band.resize(State::bandRows * 4 * width);
    s.rows.resize(State::bandRows);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  // Each band is written into the encoder's band buffer; a writer's exception goes on to the
  // caller once the library has been stopped.
  std::exception_ptr failure;
  auto nextRows = [&](std::size_t, std::size_t count) -> JSAMPARRAY {
    try {
      write(s.band.data(), 4 * width, count);
    } catch (...) {
      failure = std::current_exception();
      return nullptr;
    }
    for (std::size_t i = 0; i < count; ++i) s.rows[i] = s.band.data() + i * 4 * width;
    return s.rows.data();
  };
  // One byte over the limit is enough to know the JPEG is too long.
  const std::size_t capacity =
      maximumBytes == std::numeric_limits<std::size_t>::max() ? maximumBytes : maximumBytes + 1;
  std::vector<std::uint8_t> out;
  const bool encoded =
      s.compress(width, height, jpegQuality(compressionQuality), capacity, out, nextRows);
  if (failure) std::rethrow_exception(failure);
  if (!encoded || out.size() > maximumBytes) return std::nullopt;
  return out;
}

std::optional<JPEGInfo> readJPEGInfo(std::span<const std::uint8_t> jpeg) {
  if (jpeg.empty()) return std::nullopt;
  Handle handle(tjInitDecompress());
  if (!handle) return std::nullopt;
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(handle.get(), jpeg.data(), static_cast<unsigned long>(jpeg.size()),
                          &width, &height, &subsampling, &colorspace) != 0 ||
      width <= 0 || height <= 0)
    return std::nullopt;
  return JPEGInfo{static_cast<std::size_t>(width), static_cast<std::size_t>(height),
                  colorspace == TJCS_CMYK || colorspace == TJCS_YCCK};
}

std::optional<PixelBuffer> decodeJPEG(std::span<const std::uint8_t> jpeg, std::size_t maximumSide,
                                      PixelStorage storage) {
  std::optional<JPEGInfo> info = readJPEGInfo(jpeg);
  if (!info || info->cmyk || info->width > maximumSide || info->height > maximumSide)
    return std::nullopt;
  Handle handle(tjInitDecompress());
  if (!handle) return std::nullopt;
  try {
    PixelBuffer picture = PixelBuffer::uninitialized(info->width, info->height, storage);
    // A stream cut short or corrupt fails here: warnings count as failures.
    if (tjDecompress2(handle.get(), jpeg.data(), static_cast<unsigned long>(jpeg.size()),
                      picture.data(), static_cast<int>(info->width),
                      static_cast<int>(picture.bytesPerRow()), static_cast<int>(info->height),
                      TJPF_BGRA, TJFLAG_STOPONWARNING) != 0)
      return std::nullopt;
    return picture;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace tamrel
