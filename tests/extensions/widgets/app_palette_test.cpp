/*
 * Checks the palette table behind Theme, covering how an id picks a row, the order and exact
 * colours of the rows, the colour roles a palette derives, and the view tree that
 * TamrelWidgetBackground draws from a palette. Theme::palette answers a reference into the same
 * table that Theme::palettes exposes. Ids it does not know fall back to the "tamrel" row. The
 * tests pin exact hex values and row order, so any change to a row's colours, its name or its
 * position must be matched here.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "extensions/widgets/app_palette.hpp"
#include "extensions/widgets/widget_background.hpp"
#include "platform/ui/query.hpp"

namespace tamrel {
namespace {

using ui::Color;

TEST(Theme, LookupTable) {
  struct Case {
    std::optional<std::string> id;
    std::string_view expected;
  };
  // Matching is exact and case-sensitive. "Light", "Midnight" and "midnight " fall back to
  // "tamrel", while lowercase "light" resolves to the midnight row. "Crimson" is a row's name, not
  // its id, so it falls back too.
  for (const Case& c : std::vector<Case>{
           {std::nullopt, "tamrel"},
           {"light", "midnight"},
           {"Light", "tamrel"},
           {"", "tamrel"},
           {"nope", "tamrel"},
           {"Midnight", "tamrel"},
           {"Crimson", "tamrel"},
           {"midnight ", "tamrel"},
           {"sage", "sage"},
       }) {
    EXPECT_EQ(Theme::palette(c.id).id, c.expected) << c.id.value_or("(absent)");
  }
  const std::vector<std::string_view> ids{"tamrel",   "red",   "midnight",   "dusk",      "aurora",
                                          "rose",     "ocean", "mono",       "sandstone", "sage",
                                          "mist",     "ember", "citrus",     "lagoon",    "nebula",
                                          "espresso", "peach", "periwinkle", "seaglass"};
  // The size is asserted first so that a missing or extra row stops the test before the loop
  // indexes past the table.
  ASSERT_EQ(Theme::palettes().size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(Theme::palettes()[i].id, ids[i]) << "row " << i;
    // Comparing addresses shows that a lookup by id returns the table's own row rather than a
    // copy.
    EXPECT_EQ(&Theme::palette(ids[i]), &Theme::palettes()[i]) << ids[i];
  }
  const AppPalette& light = Theme::palette("light");
  // The row that "light" resolves to is dark, and it carries midnight's accent.
  EXPECT_FALSE(light.isLight);
  EXPECT_EQ(light.accent, 0x8AADFFu);
}

TEST(Theme, RowsHoldTheirColoursAndTheLightOnesASurface) {
  int lightRows = 0;
  for (const AppPalette& p : Theme::palettes()) {
    // A surface colour is present exactly on the light rows, and nowhere else.
    EXPECT_EQ(p.surface.has_value(), p.isLight) << p.id;
    lightRows += p.isLight;
    EXPECT_NE(std::string(p.subtitle).find(" \u00B7 "), std::string::npos) << p.id;
    // Colours are packed as 0xRRGGBB, so no value may use bits above 23.
    for (std::uint32_t c : {p.base, p.glow, p.end, p.accent}) EXPECT_LE(c, 0xFFFFFFu);
  }
  EXPECT_EQ(lightRows, 6);
  // Row 0 has id "tamrel" but is named Crimson.
  const AppPalette& crimson = Theme::palettes()[0];
  EXPECT_EQ(crimson.name, "Crimson");
  EXPECT_EQ(crimson.subtitle, "Crimson red \u00B7 graphite");
  EXPECT_EQ((std::array{crimson.base, crimson.glow, crimson.end, crimson.accent}),
            (std::array<std::uint32_t, 4>{0x1C1D20, 0x33252B, 0x202125, 0xEE6677}));
  const AppPalette& seaglass = Theme::palette("seaglass");
  EXPECT_EQ(seaglass.name, "Sea glass");
  EXPECT_EQ(
      (std::array{seaglass.base, seaglass.glow, seaglass.end, seaglass.accent, *seaglass.surface}),
      (std::array<std::uint32_t, 5>{0xCFDFDC, 0xA9C9C4, 0xE3DFCD, 0x2B605B, 0xDEEBE6}));
}

TEST(Theme, ColourRolesOfALightAndADarkPalette) {
  const AppPalette& sage = Theme::palette("sage");
  EXPECT_EQ(sage.colorScheme(), ui::ColorScheme::light);
  EXPECT_EQ(sage.textColor(), color(0x202126));
  // color() splits 0xRRGGBB into channels over 255: 0x202126 gives 32/255, 33/255 and 38/255, with
  // opacity 1.
  EXPECT_EQ(sage.textColor(), (Color{32 / 255.0, 33 / 255.0, 38 / 255.0, 1}));
  // The hairline is the text colour made faint: opacity 0.13 on this light palette and 0.10 of
  // white on the dark one below.
  EXPECT_EQ(sage.hairlineColor(), color(0x202126).withOpacity(0.13));
  EXPECT_EQ(sage.onAccentColor(), Color::white());
  EXPECT_EQ(sage.gradientColors(), (std::array{color(0xB5CDB9), color(0xD4DFD1), color(0xE0E5D5)}));

  const AppPalette& ember = Theme::palette("ember");
  EXPECT_EQ(ember.colorScheme(), ui::ColorScheme::dark);
  EXPECT_EQ(ember.textColor(), Color::white());
  EXPECT_EQ(ember.hairlineColor(), Color::white().withOpacity(0.10));
  EXPECT_EQ(ember.onAccentColor(), (Color{22 / 255.0, 12 / 255.0, 9 / 255.0, 1}));
  EXPECT_EQ(ember.gradientColors(),
            (std::array{color(0x542918), color(0x1C1312), color(0x28141E)}));

  Color scarlet = color(0xFF6262);
  EXPECT_EQ(scarlet, (Color{1.0, 98 / 255.0, 98 / 255.0, 1}));
  // 0xFF000000 | 0xFF6262 is 0xFFFF6262. Only the low 24 bits are read, so it gives the same
  // colour as 0xFF6262.
  EXPECT_EQ(color(0xFF00'0000 | 0xFF6262), scarlet) << "bits above 23 are ignored";
}

// The background's tree: what it draws, whatever the size it is drawn at.
TEST(TamrelWidgetBackground, DrawsAGradientAGlowAndThreeRingsHiddenFromAccessibility) {
  // One light and one dark palette, because the glow's opacity depends on isLight.
  for (std::string_view id : {"sage", "ember"}) {
    const AppPalette& p = Theme::palette(id);
    ui::Tree tree(TamrelWidgetBackground{p}.body());
    // The root is an accessibility node marked hidden, so assistive technology skips the whole
    // decoration.
    ASSERT_EQ(tree.root().kind, ui::Kind::accessibility);
    EXPECT_TRUE(tree.root().accessibility.hidden);

    auto gradients = tree.ofKind(ui::Kind::linearGradient);
    ASSERT_EQ(gradients.size(), 1u);
    const ui::View& g = *gradients[0].view;
    // The gradient runs glow, base, end from the top leading corner to the bottom trailing corner.
    EXPECT_EQ(g.colors, (std::vector<Color>{color(p.glow), color(p.base), color(p.end)}));
    EXPECT_EQ(g.startPoint, ui::UnitPoint::topLeading());
    EXPECT_EQ(g.endPoint, ui::UnitPoint::bottomTrailing());

    auto shapes = tree.ofKind(ui::Kind::shape);
    // Four shapes in tree order: the filled glow first, then three stroked rings.
    ASSERT_EQ(shapes.size(), 4u);
    const ui::ShapeStyle& glow = shapes[0].view->shape;
    EXPECT_FALSE(glow.stroked);
    // The glow is the accent at 0.08 opacity on light palettes and 0.12 on dark ones, blurred once
    // with radius 28.
    EXPECT_EQ(glow.color, color(p.accent).withOpacity(p.isLight ? 0.08 : 0.12)) << id;
    auto blurs = tree.ofKind(ui::Kind::blur);
    ASSERT_EQ(blurs.size(), 1u);
    EXPECT_EQ(blurs[0].view->value, 28);
    for (int i = 0; i < 3; ++i) {
      const ui::ShapeStyle& ring = shapes[1 + i].view->shape;
      EXPECT_TRUE(ring.stroked);
      EXPECT_EQ(ring.lineWidth, 1);
      EXPECT_EQ(ring.lineCap, ui::LineCap::butt);
      EXPECT_EQ(ring.color, color(p.accent).withOpacity(0.09));
    }
    // One clip and no text at all: the background holds no words to read.
    EXPECT_EQ(tree.ofKind(ui::Kind::clip).size(), 1u);
    EXPECT_TRUE(tree.texts().empty());
  }
}

}  // namespace
}  // namespace tamrel
