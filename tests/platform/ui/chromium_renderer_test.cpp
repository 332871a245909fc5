#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "platform/errors/error.hpp"
#include "platform/ui/chromium_renderer.hpp"
#include "platform/ui/png.hpp"
#include "platform/ui/query.hpp"

namespace tamrel::ui {
namespace {

// One browser for the whole test program; it is closed at exit.
ChromiumRenderer& browser() {
  static ChromiumRenderer renderer;
  return renderer;
}

Box boxOf(const Drawing& d, const Tree& tree, std::size_t index) {
  std::optional<Box> b = d.box(index);
  EXPECT_TRUE(b) << "no box for node " << index;
  return b.value_or(Box{});
}

std::size_t textIndex(const Tree& tree, const std::string& text) {
  return tree.text(text).value().index;
}

// Several views on one page, each checked from the boxes and pixels the browser reports.
TEST(ChromiumRenderer, DrawsAPageOfViewsWithTheirBoxesAndExactColours) {
  const View swatch =
      Rectangle(Color::rgb(0xFF6262))
          .frame(100, 50)
          .padding(10)
          .frame(FrameSpec{
              .maxWidth = INFINITY, .maxHeight = INFINITY, .alignment = Alignment::topLeading()});
  const View stack =
      VStack({Text("First").font(Font::system(20)), Text("Second").font(Font::system(20))},
             HAlign::leading, 14);
  const View row = HStack({Text("a"), Spacer(), Text("b")}).frame(300, 40);
  const View fitted =
      VStack({Rectangle(Color::black()).frame(20, 30), Rectangle(Color::white()).frame(20, 40)},
             HAlign::center, 10);
  const std::string longText = "A title far too long for a narrow frame";
  const View shrunk =
      Text(longText).font(Font::system(20)).lineLimit(1).minimumScaleFactor(0.5).frame(120, 40);
  const View clipped = Text(longText).font(Font::system(20)).lineLimit(1).frame(120, 40);
  std::vector<PageItem> items{
      {swatch, {200, 100}, ColorScheme::light},
      {stack, {200, 100}},
      {row, {300, 40}},
      {fitted, {100, 0}},
      {shrunk, {120, 40}},
      {clipped, {120, 40}},
  };
  std::vector<Drawing> drawings = browser().render(items);
  ASSERT_EQ(drawings.size(), items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    Image image = decodePNG(drawings[i].png);
    EXPECT_EQ(image.width, std::lround(drawings[i].size.width * metrics::renderScale)) << i;
    EXPECT_EQ(image.height, std::lround(drawings[i].size.height * metrics::renderScale)) << i;
  }

  // The swatch: padded 10 from the top-leading corner, its colour exactly 0xFF6262 in sRGB.
  Tree swatchTree(swatch);
  std::size_t rect = swatchTree.ofKind(Kind::shape).at(0).index;
  Box b = boxOf(drawings[0], swatchTree, rect);
  EXPECT_DOUBLE_EQ(b.x, 10);
  EXPECT_DOUBLE_EQ(b.y, 10);
  EXPECT_DOUBLE_EQ(b.width, 100);
  EXPECT_DOUBLE_EQ(b.height, 50);
  Image image = decodePNG(drawings[0].png);
  Image::Pixel inside = image.at(60 * 2, 35 * 2);
  EXPECT_EQ((std::array<int, 4>{inside.r, inside.g, inside.b, inside.a}),
            (std::array<int, 4>{255, 98, 98, 255}));
  Image::Pixel outside = image.at(150 * 2, 80 * 2);
  EXPECT_EQ(outside.a, 0) << "nothing is painted outside the views";

  // Stack spacing and alignment.
  Tree stackTree(stack);
  Box first = boxOf(drawings[1], stackTree, textIndex(stackTree, "First"));
  Box second = boxOf(drawings[1], stackTree, textIndex(stackTree, "Second"));
  EXPECT_NEAR(second.y, first.y + first.height + 14, 0.01);
  EXPECT_DOUBLE_EQ(second.x, first.x);

  // A spacer pushes the last text to the trailing edge.
  Tree rowTree(row);
  EXPECT_NEAR(boxOf(drawings[2], rowTree, textIndex(rowTree, "a")).x, 0, 0.01);
  Box last = boxOf(drawings[2], rowTree, textIndex(rowTree, "b"));
  EXPECT_NEAR(last.x + last.width, 300, 0.01);

  // An item without a height is as tall as its content.
  EXPECT_DOUBLE_EQ(drawings[3].size.height, 80);

  // A minimum scale shrinks the text until it fits its one line; without it the line is cut.
  Tree shrunkTree(shrunk), clippedTree(clipped);
  Box small = boxOf(drawings[4], shrunkTree, textIndex(shrunkTree, longText));
  Box cut = boxOf(drawings[5], clippedTree, textIndex(clippedTree, longText));
  EXPECT_LE(small.width, 120.01);
  EXPECT_LT(small.height, cut.height * 0.8);
  EXPECT_GT(small.height, cut.height * 0.4);
}

// Items too many for one page are shared among tabs drawn in parallel, each page's picture cut
// on a thread of its own: every item still gets exactly its own pixels, whichever page it fell
// on, and the sink hears of each item once, by its number among all the items.
TEST(ChromiumRenderer, SharesManyItemsAmongPagesAndCutsEachItsOwnPixels) {
  ChromiumRenderer::Options options;
  options.tabPixels = 3e5;  // a page for every few items
  ChromiumRenderer renderer(options);
  constexpr int count = 40;
  auto colour = [](int i) {
    return Color::rgb(0x101010u * std::uint32_t(i % 15 + 1) + 0x000080u * (i % 2));
  };
  std::vector<PageItem> items;
  for (int i = 0; i < count; ++i) {
    // Items of uneven heights, so rows end at different depths; a stripe marks each one's top.
    double height = 60 + 7 * (i % 4);
    View item =
        VStack({Rectangle(Color::white()).frame(FrameSpec{.height = 4}), Rectangle(colour(i))},
               HAlign::center, 0);
    items.push_back({item, {150 + 10.0 * (i % 3), height}});
  }
  WriteOptions write;
  write.pageWidth = 700;
  std::vector<int> heard(count, 0);
  std::vector<Drawing> drawings(count);
  renderer.render(items, write, [&](std::size_t i, Drawing d) {
    ++heard.at(i);
    drawings.at(i) = std::move(d);
  });
  EXPECT_GT(renderer.lastPage().pictures, 2u);
  for (int i = 0; i < count; ++i) {
    ASSERT_EQ(heard[i], 1) << i;
    Image image = decodePNG(drawings[i].png);
    ASSERT_EQ(image.width, std::lround(items[i].size.width * 2)) << i;
    ASSERT_EQ(image.height, std::lround(items[i].size.height * 2)) << i;
    Color c = colour(i);
    for (auto [x, y] : {std::pair{0, 9},
                        {image.width - 1, image.height - 1},
                        {image.width / 2, image.height / 2}}) {
      Image::Pixel p = image.at(x, y);
      EXPECT_EQ((std::array<int, 3>{p.r, p.g, p.b}),
                (std::array<int, 3>{int(std::lround(c.red * 255)), int(std::lround(c.green * 255)),
                                    int(std::lround(c.blue * 255))}))
          << "item " << i << " at " << x << "," << y;
    }
    Image::Pixel top = image.at(image.width / 2, 1);
    EXPECT_EQ((std::array<int, 3>{top.r, top.g, top.b}), (std::array<int, 3>{255, 255, 255})) << i;
  }
}

TEST(ChromiumRenderer, AMissingBrowserIsAClearError) {
  ChromiumRenderer::Options options;
  options.browser = "/nonexistent/chromium";
  try {
    ChromiumRenderer renderer(options);
    FAIL() << "started without a browser";
  } catch (const Error& e) {
    EXPECT_EQ(e.domain(), "TamrelUI");
    EXPECT_NE(std::string(e.what()).find("chromium package"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace tamrel::ui
