/*
 * Holds the 19 built-in widget palettes as a constexpr table, and derives each colour role from a
 * palette's hex values. Every role method picks between a dark-text scheme and a white scheme on
 * isLight alone. Theme::palette finds a row by id and falls back to row 0.
 */
#include "extensions/widgets/app_palette.hpp"

namespace tamrel {

namespace {

using std::nullopt;

// The middle dot of the subtitles is U+00B7.
constexpr std::array<AppPalette, Theme::paletteCount> table{{
    {"tamrel", "Crimson", "Crimson red \u00B7 graphite", 0x1C1D20, 0x33252B, 0x202125, 0xEE6677,
     false, nullopt},
    {"red", "Scarlet", "Vivid red \u00B7 charcoal", 0x160E11, 0x45151D, 0x211219, 0xFF6262, false,
     nullopt},
    {"midnight", "Midnight", "Cobalt \u00B7 deep navy", 0x0D1423, 0x16284B, 0x111525, 0x8AADFF,
     false, nullopt},
    {"dusk", "Dusk", "Lavender \u00B7 midnight", 0x12101C, 0x332146, 0x151F36, 0xBDA2FF, false,
     nullopt},
    {"aurora", "Aurora", "Mint \u00B7 deep forest", 0x0D181A, 0x16403B, 0x18263C, 0x72DCC4, false,
     nullopt},
    {"rose", "Rosewater", "Blush \u00B7 plum", 0x1B111C, 0x482537, 0x251D37, 0xF5A9C5, false,
     nullopt},
    {"ocean", "After hours", "Ice blue \u00B7 navy", 0x101724, 0x173D59, 0x221D38, 0x82C9F4, false,
     nullopt},
    {"mono", "Obsidian", "Quiet \u00B7 monochrome", 0x101113, 0x26282E, 0x141519, 0xDCE0EA, false,
     nullopt},
    {"sandstone", "Sandstone", "Warm sand \u00B7 soft copper", 0xDED2C1, 0xC6B59E, 0xE8DDCD,
     0x6D4318, true, 0xE7DCCD},
    {"sage", "Sage", "Soft green \u00B7 olive", 0xD4DFD1, 0xB5CDB9, 0xE0E5D5, 0x315D42, true,
     0xE0E8DB},
    {"mist", "Mist", "Dusty blue \u00B7 slate", 0xD6DFE9, 0xADC3D8, 0xDEE3EF, 0x355B84, true,
     0xE2E8F0},
    {"ember", "Ember", "Apricot \u00B7 burnt umber", 0x1C1312, 0x542918, 0x28141E, 0xFFB088, false,
     nullopt},
    {"citrus", "Citrus noir", "Chartreuse \u00B7 ink", 0x151811, 0x343F17, 0x12211F, 0xD6EC88,
     false, nullopt},
    {"lagoon", "Lagoon", "Turquoise \u00B7 petrol", 0x0B1A21, 0x124957, 0x152139, 0x79E2E8, false,
     nullopt},
    {"nebula", "Nebula", "Orchid \u00B7 indigo", 0x191226, 0x47245B, 0x18294A, 0xE2ACFF, false,
     nullopt},
    {"espresso", "Espresso", "Caramel \u00B7 roasted coffee", 0x1B1715, 0x403126, 0x252021,
     0xDDBB96, false, nullopt},
    {"peach", "Peach tea", "Soft apricot \u00B7 terracotta", 0xE5CFC3, 0xD9B09C, 0xE8D9C9, 0x833F32,
     true, 0xEEDBD0},
    {"periwinkle", "Periwinkle", "Lilac haze \u00B7 violet", 0xDCD7E8, 0xBFB4D8, 0xD4DEEB, 0x594681,
     true, 0xE7E1F0},
    {"seaglass", "Sea glass", "Washed teal \u00B7 driftwood", 0xCFDFDC, 0xA9C9C4, 0xE3DFCD,
     0x2B605B, true, 0xDEEBE6},
}};

// Text and hairline colour on light palettes.
constexpr std::uint32_t darkText = 0x202126;
// Colour of content drawn on the accent of dark palettes; light palettes use white there instead.
constexpr std::uint32_t darkOnAccent = 0x160C09;

}  // namespace

ui::Color color(std::uint32_t rgb) {
  return ui::Color::rgb(rgb);
}

std::array<ui::Color, 3> AppPalette::gradientColors() const {
  // The order is glow, base, end, so glow is the first stop even though base is declared first.
  return {color(glow), color(base), color(end)};
}

ui::ColorScheme AppPalette::colorScheme() const {
  return isLight ? ui::ColorScheme::light : ui::ColorScheme::dark;
}

ui::Color AppPalette::textColor() const {
  return isLight ? color(darkText) : ui::Color::white();
}

ui::Color AppPalette::hairlineColor() const {
  // Hairlines are dark text at 13% opacity on light palettes and white at 10% on dark ones.
  return isLight ? color(darkText).withOpacity(0.13) : ui::Color::white().withOpacity(0.10);
}

ui::Color AppPalette::onAccentColor() const {
  return isLight ? ui::Color::white() : color(darkOnAccent);
}

ui::Color AppPalette::accentColor() const {
  return color(accent);
}

namespace Theme {

const std::array<AppPalette, paletteCount>& palettes() {
  return table;
}

const AppPalette& palette(std::optional<std::string_view> id) {
  if (!id) return table[0];
  // Matching is exact and case-sensitive: "sage" gives Sage, "Sage" gives row 0 ("tamrel"), and
  // "light" gives the dark Midnight row.
  std::string_view wanted = *id == "light" ? std::string_view("midnight") : *id;
  for (const AppPalette& p : table)
    if (p.id == wanted) return p;
  return table[0];
}

}  // namespace Theme

}  // namespace tamrel
