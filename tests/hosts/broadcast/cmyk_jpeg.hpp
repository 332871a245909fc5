#pragma once
// A JPEG in four-ink colour, as print files are: libjpeg-turbo writes CMYK pixels as a YCCK
// JPEG. Only its header's colour space matters to the tests.

#include <turbojpeg.h>

#include <cstdint>
#include <vector>

namespace tamrel {

inline std::vector<std::uint8_t> cmykJPEG(int width, int height) {
  std::vector<unsigned char> inks(static_cast<std::size_t>(width) * height * 4, 0);
  for (std::size_t i = 0; i < inks.size(); i += 4) inks[i] = 200;  // cyan
  tjhandle handle = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  std::vector<std::uint8_t> bytes;
  if (tjCompress2(handle, inks.data(), width, 0, height, TJPF_CMYK, &jpeg, &size, TJSAMP_444, 90,
                  0) == 0)
    bytes.assign(jpeg, jpeg + size);
  tjFree(jpeg);
  tjDestroy(handle);
  return bytes;
}

}  // namespace tamrel
