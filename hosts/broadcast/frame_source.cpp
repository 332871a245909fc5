#include "hosts/broadcast/frame_source.hpp"

#include <png.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "platform/imaging/jpeg.hpp"
#include "testing/test_card/test_card.hpp"

namespace tamrel {

namespace {

// Files above this size are not pictures we show.
constexpr std::uintmax_t maximumFileBytes = 64u << 20;

std::string lowerExtension(const std::filesystem::path& file) {
  std::string extension = file.extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension;
}

bool isPictureName(const std::filesystem::path& file) {
  std::string extension = lowerExtension(file);
  return extension == ".jpg" || extension == ".jpeg" || extension == ".png";
}

std::optional<std::vector<std::uint8_t>> readBytes(const std::filesystem::path& file) {
  std::error_code ec;
  std::uintmax_t size = std::filesystem::file_size(file, ec);
  if (ec || size > maximumFileBytes) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (static_cast<std::uintmax_t>(in.gcount()) != size) return std::nullopt;
  return bytes;
}

std::optional<PixelBuffer> decodePNGPicture(const std::vector<std::uint8_t>& png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return std::nullopt;
  if (image.width == 0 || image.height == 0 || image.width > maximumPictureSide ||
      image.height > maximumPictureSide) {
    png_image_free(&image);
    return std::nullopt;
  }
  image.format = PNG_FORMAT_BGRA;
  PixelBuffer picture = PixelBuffer::uninitialized(image.width, image.height);
  if (!png_image_finish_read(&image, nullptr, picture.data(),
                             static_cast<png_int_32>(picture.bytesPerRow()), nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  // A screen is opaque: whatever a picture's alpha says, its colours are shown as they are.
  for (std::size_t y = 0; y < picture.height(); ++y) {
    std::uint8_t* row = picture.row(y);
    for (std::size_t x = 0; x < picture.width(); ++x) row[4 * x + 3] = 255;
  }
  return picture;
}

}  // namespace

std::optional<PixelBuffer> readPicture(const std::filesystem::path& file) {
  std::optional<std::vector<std::uint8_t>> bytes = readBytes(file);
  if (!bytes) return std::nullopt;
  if (lowerExtension(file) == ".png") return decodePNGPicture(*bytes);
  return decodeJPEG(*bytes, maximumPictureSide);
}

std::optional<std::string> pictureProblem(const std::filesystem::path& file) {
  std::optional<std::vector<std::uint8_t>> bytes = readBytes(file);
  if (!bytes) return "cannot be read (or is larger than 64 MB)";
  const std::string tooLarge =
      "is larger than " + std::to_string(maximumPictureSide) + " pixels on a side";
  if (lowerExtension(file) == ".png") {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_memory(&image, bytes->data(), bytes->size())) {
      const bool large = image.width > maximumPictureSide || image.height > maximumPictureSide;
      png_image_free(&image);
      if (large) return tooLarge;
    }
    if (!decodePNGPicture(*bytes)) return "is not a PNG picture that decodes";
    return std::nullopt;
  }
  const std::optional<JPEGInfo> info = readJPEGInfo(*bytes);
  if (info && info->cmyk) return "is a CMYK JPEG (print colours), which a screen does not show";
  if (info && (info->width > maximumPictureSide || info->height > maximumPictureSide))
    return tooLarge;
  if (!decodeJPEG(*bytes, maximumPictureSide)) return "is not a JPEG picture that decodes";
  return std::nullopt;
}

FrameSource FrameSource::testCard(std::size_t width, std::size_t height) {
  if (width == 0 || height == 0 || width > maximumPictureSide || height > maximumPictureSide)
    throw std::invalid_argument("test card size out of range: " + std::to_string(width) + "x" +
                                std::to_string(height));
  FrameSource source;
  source.width_ = width;
  source.height_ = height;
  return source;
}

FrameSource FrameSource::folder(const std::filesystem::path& folder, double secondsEach) {
  if (!(secondsEach > 0) || !std::isfinite(secondsEach))
    throw std::invalid_argument("seconds per picture must be above 0");
  std::error_code ec;
  std::filesystem::directory_iterator entries(folder, ec);
  if (ec)
    throw std::runtime_error("the folder " + folder.string() + " cannot be read: " + ec.message());
  std::vector<std::filesystem::path> found;
  for (const auto& entry : entries) {
    if (entry.is_regular_file(ec) && isPictureName(entry.path())) found.push_back(entry.path());
  }
  std::sort(found.begin(), found.end());
  FrameSource source;
  source.secondsEach_ = secondsEach;
  for (const auto& picture : found) {
    if (std::optional<std::string> problem = pictureProblem(picture))
      source.skipped_.push_back({picture, std::move(*problem)});
    else
      source.pictures_.push_back(picture);
  }
  if (source.pictures_.empty())
    throw std::runtime_error("the folder " + folder.string() + " holds no JPEG or PNG picture" +
                             (found.empty() ? "" : " that can be shown"));
  return source;
}

std::shared_ptr<const PixelBuffer> FrameSource::frame(double seconds, std::uint64_t sampleNumber) {
  if (pictures_.empty())
    return std::make_shared<const PixelBuffer>(makeTestCard(width_, height_, sampleNumber + 1));
  const auto turn = static_cast<std::uint64_t>(std::max(0.0, seconds) / secondsEach_);
  const std::size_t index = static_cast<std::size_t>(turn % pictures_.size());
  if (shownIndex_ != index) {
    // Let the last picture go before the next one is decoded.
    shown_.reset();
    std::optional<PixelBuffer> picture = readPicture(pictures_[index]);
    // A file that went bad since the start shows as a sample without a picture.
    if (picture) shown_ = std::make_shared<const PixelBuffer>(std::move(*picture));
    shownIndex_ = index;
  }
  return shown_;
}

std::string FrameSource::description() const {
  if (pictures_.empty())
    return "a " + std::to_string(width_) + "x" + std::to_string(height_) + " test card";
  return std::to_string(pictures_.size()) + (pictures_.size() == 1 ? " picture" : " pictures") +
         " of " + pictures_.front().parent_path().string();
}

}  // namespace tamrel
