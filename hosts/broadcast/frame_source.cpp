#include "hosts/broadcast/frame_source.hpp"

#include <fcntl.h>
#include <png.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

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

// A file's bytes, mapped read-only: the system's file cache holds them, not the process.
class MappedFile {
 public:
  explicit MappedFile(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      problem_ = "cannot be read: " + std::generic_category().message(errno);
      return;
    }
    struct stat info{};
    if (::fstat(fd, &info) != 0)
      problem_ = "cannot be read: " + std::generic_category().message(errno);
    else if (!S_ISREG(info.st_mode))
      problem_ = "is not a regular file";
    else if (info.st_size == 0)
      problem_ = "is empty";
    else if (static_cast<std::uintmax_t>(info.st_size) > maximumFileBytes)
      problem_ = "is larger than " + std::to_string(maximumFileBytes >> 20) + " MB";
    if (problem_.empty()) {
      void* at = ::mmap(nullptr, static_cast<std::size_t>(info.st_size), PROT_READ, MAP_PRIVATE,
                        fd, 0);
      if (at != MAP_FAILED)
        bytes_ = {static_cast<const std::uint8_t*>(at), static_cast<std::size_t>(info.st_size)};
      else
        problem_ = "cannot be read: " + std::generic_category().message(errno);
    }
    ::close(fd);
  }
  ~MappedFile() {
    if (!bytes_.empty()) ::munmap(const_cast<std::uint8_t*>(bytes_.data()), bytes_.size());
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // Empty when the file could not be read, is empty or is too large; problem() says which.
  std::span<const std::uint8_t> bytes() const { return bytes_; }
  const std::string& problem() const { return problem_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::string problem_;
};

std::optional<PixelBuffer> decodePNGPicture(std::span<const std::uint8_t> png,
                                            PixelStorage storage) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return std::nullopt;
  if (image.width == 0 || image.height == 0 || image.width > maximumPictureSide ||
      image.height > maximumPictureSide) {
    png_image_free(&image);
    return std::nullopt;
  }
  image.format = PNG_FORMAT_BGRA;
  PixelBuffer picture = PixelBuffer::uninitialized(image.width, image.height, storage);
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

std::optional<PixelBuffer> readPicture(const std::filesystem::path& file, PixelStorage storage) {
  MappedFile mapped(file);
  if (mapped.bytes().empty()) return std::nullopt;
  try {
    if (lowerExtension(file) == ".png") return decodePNGPicture(mapped.bytes(), storage);
    return decodeJPEG(mapped.bytes(), maximumPictureSide, storage);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

// Capture surfaces: shared-memory frames that the test card is drawn into, each used again once
// every holder of the frame drawn into it has let go, as the platform's capture reuses its own.
struct FrameSource::Surfaces {
  // The capture reads one frame while the handler may still hold the one before.
  static constexpr std::size_t maximumIdle = 2;
  std::mutex lock;
  std::vector<std::unique_ptr<PixelBuffer>> idle;
};

std::shared_ptr<const PixelBuffer> FrameSource::drawCard(std::uint64_t frame) {
  std::unique_ptr<PixelBuffer> surface;
  {
    std::lock_guard guard(surfaces_->lock);
    if (!surfaces_->idle.empty()) {
      surface = std::move(surfaces_->idle.back());
      surfaces_->idle.pop_back();
    }
  }
  if (!surface) {
    surface = std::make_unique<PixelBuffer>(
        PixelBuffer::uninitialized(width_, height_, PixelStorage::shared));
  }
  drawTestCard(*surface, frame);
  // Read-only from here; the last holder, on whatever thread, hands the surface back.
  return std::shared_ptr<const PixelBuffer>(
      surface.release(), [surfaces = surfaces_](const PixelBuffer* drawn) {
        std::unique_ptr<PixelBuffer> back(const_cast<PixelBuffer*>(drawn));
        std::lock_guard guard(surfaces->lock);
        if (surfaces->idle.size() < Surfaces::maximumIdle) surfaces->idle.push_back(std::move(back));
      });
}

std::optional<std::string> pictureProblem(const std::filesystem::path& file) {
  MappedFile mapped(file);
  const std::span<const std::uint8_t> bytes = mapped.bytes();
  if (bytes.empty()) return mapped.problem();
  const std::string tooLarge =
      "is larger than " + std::to_string(maximumPictureSide) + " pixels on a side";
  try {
    if (lowerExtension(file) == ".png") {
      png_image image{};
      image.version = PNG_IMAGE_VERSION;
      if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
        const bool large = image.width > maximumPictureSide || image.height > maximumPictureSide;
        png_image_free(&image);
        if (large) return tooLarge;
      }
      // Decoded as the screen shows it, into a shared-memory surface: the check is the
      // platform's work, not the extension's, and must not count as the process's own memory.
      if (!decodePNGPicture(bytes, PixelStorage::shared))
        return "is not a PNG picture that decodes";
      return std::nullopt;
    }
    const std::optional<JPEGInfo> info = readJPEGInfo(bytes);
    if (info && info->cmyk) return "is a CMYK JPEG (print colours), which a screen does not show";
    if (info && (info->width > maximumPictureSide || info->height > maximumPictureSide))
      return tooLarge;
    if (!decodeJPEG(bytes, maximumPictureSide, PixelStorage::shared))
      return "is not a JPEG picture that decodes";
  } catch (const std::bad_alloc&) {
    return "is too large to decode";
  }
  return std::nullopt;
}

FrameSource FrameSource::testCard(std::size_t width, std::size_t height) {
  if (width == 0 || height == 0 || width > maximumPictureSide || height > maximumPictureSide)
    throw std::invalid_argument("test card size out of range: " + std::to_string(width) + "x" +
                                std::to_string(height));
  FrameSource source;
  source.width_ = width;
  source.height_ = height;
  source.surfaces_ = std::make_shared<Surfaces>();
  return source;
}

FrameSource FrameSource::folder(const std::filesystem::path& folder, double secondsEach) {
  if (!(secondsEach > 0) || !std::isfinite(secondsEach))
    throw std::invalid_argument("seconds per picture must be above 0");
  std::error_code ec;
  std::filesystem::directory_iterator entries(folder, ec);
  if (ec) throw std::runtime_error(folder.string() + ": cannot be read: " + ec.message());
  std::vector<std::filesystem::path> found;
  // Stepped with an error code: a folder that fails while it is read is named, not thrown as
  // the library's filesystem_error.
  for (; entries != std::filesystem::directory_iterator(); entries.increment(ec)) {
    std::error_code kind;
    if (entries->is_regular_file(kind) && isPictureName(entries->path()))
      found.push_back(entries->path());
  }
  if (ec) throw std::runtime_error(folder.string() + ": cannot be read: " + ec.message());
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
    throw std::runtime_error(folder.string() + ": holds no JPEG or PNG picture" +
                             (found.empty() ? "" : " that can be shown"));
  return source;
}

std::shared_ptr<const PixelBuffer> FrameSource::frame(double seconds, std::uint64_t sampleNumber) {
  if (pictures_.empty()) return drawCard(sampleNumber + 1);
  const auto turn = static_cast<std::uint64_t>(std::max(0.0, seconds) / secondsEach_);
  const std::size_t index = static_cast<std::size_t>(turn % pictures_.size());
  if (shownIndex_ != index) {
    // Let the last picture go before the next one is decoded.
    shown_.reset();
    std::optional<PixelBuffer> picture = readPicture(pictures_[index], PixelStorage::shared);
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
