#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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

// Items given up to the renderer are drawn exactly as items it only reads, over several pages:
// the same pictures and boxes, each item heard once by its number. None of them is kept.
TEST(ChromiumRenderer, ItemsGivenUpAreDrawnAsItemsLent) {
  ChromiumRenderer::Options options;
  options.tabPixels = 1e5;  // a page for every few items
  ChromiumRenderer renderer(options);
  std::vector<PageItem> items;
  for (int i = 0; i < 9; ++i) {
    View item = VStack({Text("Item " + std::to_string(i)).font(Font::system(14 + i)),
                        Rectangle(Color::rgb(0x203040u * std::uint32_t(i % 4 + 1)))},
                       HAlign::leading, 4);
    items.push_back({item, {120 + 10.0 * (i % 3), 50 + 5.0 * (i % 4)}});
  }
  WriteOptions write;
  write.pageWidth = 400;
  auto drawEach = [&](const std::function<void(const DrawingSink&)>& render) {
    std::vector<std::optional<Drawing>> heard(items.size());
    render([&](std::size_t i, Drawing d) {
      EXPECT_FALSE(heard.at(i)) << "item " << i << " heard twice";
      heard.at(i) = std::move(d);
    });
    return heard;
  };
  std::vector<std::optional<Drawing>> lent =
      drawEach([&](const DrawingSink& sink) { renderer.render(items, write, sink); });
  std::vector<PageItem> given = items;
  std::vector<std::optional<Drawing>> takenOver =
      drawEach([&](const DrawingSink& sink) { renderer.render(std::move(given), write, sink); });
  EXPECT_GT(renderer.lastPage().pictures, 1u);
  EXPECT_TRUE(given.empty());
  for (std::size_t i = 0; i < items.size(); ++i) {
    ASSERT_TRUE(lent[i] && takenOver[i]) << "item " << i << " was not drawn";
    EXPECT_EQ(takenOver[i]->png, lent[i]->png) << "item " << i;
    ASSERT_EQ(takenOver[i]->boxes.size(), lent[i]->boxes.size()) << "item " << i;
    for (const auto& [node, box] : lent[i]->boxes) {
      Box other = takenOver[i]->box(node).value();
      EXPECT_EQ((std::array{other.x, other.y, other.width, other.height}),
                (std::array{box.x, box.y, box.width, box.height}))
          << "item " << i << ", node " << node;
    }
  }
}

// A joined text is laid out as one run of text: in a narrow box its last piece carries on from
// the date on the same line and wraps back to the start of the next.
TEST(ChromiumRenderer, AJoinedTextWrapsAsOne) {
  View sentence = Text("Last verified ") +
                  Text(DateText{1'700'000'000 - 600, DateStyle::relative}) +
                  Text(" ago. Refresh to check.");
  std::vector<PageItem> items{{sentence.font(Font::system(12)), {150, 0}},
                              {sentence.font(Font::system(12)), {600, 0}}};
  WriteOptions options;
  options.now = 1'700'000'000;
  std::vector<Drawing> drawings = browser().render(items, options);
  Tree tree(items[0].view);
  std::size_t first = tree.text("Last verified ")->index;
  Box narrow[3], wide[3];
  for (std::size_t k = 0; k < 3; ++k) {
    narrow[k] = boxOf(drawings[0], tree, first + k);
    wide[k] = boxOf(drawings[1], tree, first + k);
  }
  Box whole = boxOf(drawings[0], tree, first - 1);
  // In one line when there is room: each piece right after the one before.
  for (std::size_t k = 1; k < 3; ++k) {
    EXPECT_NEAR(wide[k].y, wide[0].y, 0.5);
    EXPECT_NEAR(wide[k].x, wide[k - 1].x + wide[k - 1].width, 0.5);
  }
  // In 150 points: the date follows on the first line; the last piece starts there too and
  // runs on over the next lines, from the start of the text.
  EXPECT_NEAR(narrow[1].y, narrow[0].y, 0.5);
  EXPECT_NEAR(narrow[1].x, narrow[0].x + narrow[0].width, 0.5);
  EXPECT_NEAR(narrow[2].y, narrow[0].y, 0.5);
  EXPECT_NEAR(narrow[2].x, whole.x, 0.5);
  EXPECT_GT(narrow[2].height, narrow[0].height * 1.5);
  EXPECT_LE(whole.width, 150.01);
}

// A time in the rounded font keeps a word's gap before its AM or PM.
TEST(ChromiumRenderer, ARoundedTimeKeepsItsGapBeforeAMOrPM) {
  Font rounded = Font::system(30, Weight::semibold, Design::rounded);
  std::vector<PageItem> items;
  for (const char* text : {"2:41\u202FAM", "2:41", "AM"})
    items.push_back({Text(text).font(rounded), {300, 0}});
  std::vector<Drawing> drawings = browser().render(items);
  std::vector<double> widths;
  for (std::size_t i = 0; i < items.size(); ++i) {
    Tree tree(items[i].view);
    widths.push_back(boxOf(drawings[i], tree, tree.ofKind(Kind::text).at(0).index).width);
  }
  double gap = widths[0] - widths[1] - widths[2];
  EXPECT_GT(gap, 0.2 * 30) << "the gap is " << gap << " points";
}

// "bell.badge" is the bell with a dot at its top-trailing corner, cut clear of the bell.
TEST(ChromiumRenderer, TheBellBadgeShowsItsBadge) {
  std::vector<PageItem> items;
  for (const char* name : {"bell.badge", "bell"})
    items.push_back({Symbol(name).font(Font::system(64)).foreground(Color::rgb(0xFF0000)), {0, 0}});
  items[0].size = items[1].size = {100, 100};
  std::vector<Drawing> drawings = browser().render(items);
  std::vector<Image> images;
  Box symbol =
      boxOf(drawings[0], Tree(items[0].view), Tree(items[0].view).ofKind(Kind::symbol).at(0).index);
  for (const Drawing& d : drawings) images.push_back(decodePNG(d.png));
  // The icon's 16-unit square fills the symbol's box.
  auto at = [&](const Image& image, double u, double v) {
    return image.at(static_cast<int>((symbol.x + symbol.width * u / 16) * 2),
                    static_cast<int>((symbol.y + symbol.height * v / 16) * 2));
  };
  EXPECT_GT(at(images[0], 13, 3).a, 200) << "the badge";
  EXPECT_EQ(at(images[0], 13, 3).r, 255);
  EXPECT_EQ(at(images[1], 13, 3).a, 0) << "the bell alone has no badge";
  EXPECT_GT(at(images[0], 8, 15).a, 200) << "the bell's clapper, in both";
  EXPECT_GT(at(images[1], 8, 15).a, 200);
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
