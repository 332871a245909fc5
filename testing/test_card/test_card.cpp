/*
 * Fills a PixelBuffer with the test card in three passes: the eight bars, then the four corner
 * markers drawn over them, then an optional white block for the frame. makeTestCard only allocates
 * a buffer and calls drawTestCard.
 */
#include "testing/test_card/test_card.hpp"

namespace tamrel {

PixelBuffer makeTestCard(std::size_t width, std::size_t height, std::uint64_t frame,
                         std::size_t bytesPerRow) {
  PixelBuffer card(width, height, bytesPerRow);
  drawTestCard(card, frame);
  return card;
}

void drawTestCard(PixelBuffer& card, std::uint64_t frame) {
  const std::size_t width = card.width(), height = card.height();
  // Integer bounds leave no gaps. At width 1920, bar 1 covers columns 240 to 479, and the last bar
  // ends exactly at the width.
  for (std::size_t i = 0; i < testCardBars.size(); ++i)
    card.fill(i * width / 8, 0, (i + 1) * width / 8, height, testCardBars[i]);
  const std::size_t m = testCardMarkerSide(width, height);
  card.fill(0, 0, m, m, testCardMarker(TestCardCorner::topLeft));
  card.fill(width - m, 0, width, m, testCardMarker(TestCardCorner::topRight));
  card.fill(0, height - m, m, height, testCardMarker(TestCardCorner::bottomLeft));
  card.fill(width - m, height - m, width, height, testCardMarker(TestCardCorner::bottomRight));
  // The block is drawn only for a nonzero frame on a card wide enough to hold it between the
  // bottom markers.
  if (frame != 0 && width > 2 * m + m / 2 && m >= 4) {
    const std::size_t block = m / 2, track = width - 2 * m - block;
    // The block moves block/4 pixels per frame and wraps over track+1 positions, so its right edge
    // never passes width - m. At 1920×1080: m=180, block=90 and track=1470, so frame 4 gives
    // x=270.
    const std::size_t x = m + (frame * block / 4) % (track + 1);
    card.fill(x, height - block, x + block, height, {255, 255, 255, 255});
  }
}

}  // namespace tamrel
