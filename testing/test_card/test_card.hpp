#pragma once
// A generated test card: eight vertical colour bars across the whole picture and a square
// marker of its own colour in each corner, so a check of a few known points tells whether a
// picture was turned, mirrored or scaled, and by how much.
//
//   PixelBuffer card = makeTestCard(1920, 1080);
//   BGRA c = card.pixel(x, y);
//
// Bars: bar i covers columns [i·w/8, (i+1)·w/8). Markers: squares of side min(w, h)/6 flush
// with each corner, drawn over the bars. A frame number, when given, moves a small white block
// along the bottom edge between the markers, so consecutive frames differ.

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/imaging/pixel_buffer.hpp"

namespace tamrel {

inline constexpr std::array<BGRA, 8> testCardBars{{
    {255, 255, 255, 255},  // white
    {0, 255, 255, 255},    // yellow
    {255, 255, 0, 255},    // cyan
    {0, 255, 0, 255},      // green
    {255, 0, 255, 255},    // magenta
    {0, 0, 255, 255},      // red
    {255, 0, 0, 255},      // blue
    {0, 0, 0, 255},        // black
}};

enum class TestCardCorner { topLeft, topRight, bottomLeft, bottomRight };

// Marker colours, none of them a bar colour (BGRA order).
inline constexpr BGRA testCardMarker(TestCardCorner corner) {
  switch (corner) {
    case TestCardCorner::topLeft:
      return {0, 128, 255, 255};  // orange
    case TestCardCorner::topRight:
      return {255, 128, 0, 255};  // azure
    case TestCardCorner::bottomLeft:
      return {255, 0, 128, 255};  // violet
    case TestCardCorner::bottomRight:
      return {0, 255, 128, 255};  // lime
  }
  return {};
}

PixelBuffer makeTestCard(std::size_t width, std::size_t height, std::uint64_t frame = 0,
                         std::size_t bytesPerRow = 0);
// Draws the card over every pixel of `card`, whatever it held, at the buffer's own size.
void drawTestCard(PixelBuffer& card, std::uint64_t frame = 0);

// Side of the corner markers of a card of this size.
inline std::size_t testCardMarkerSide(std::size_t width, std::size_t height) {
  return (width < height ? width : height) / 6;
}

}  // namespace tamrel
