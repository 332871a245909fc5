#pragma once
// Widget colour palettes: the palette record, the 19 built-in palettes, the lookup from a
// palette id, and the colour roles the widget views draw with.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ui/view.hpp"

namespace tamrel {

struct AppPalette {
  std::string_view id;
  std::string_view name;
  std::string_view subtitle;
  std::uint32_t base;  // middle stop of the background gradient, 0xRRGGBB
  std::uint32_t glow;  // first stop
  std::uint32_t end;   // last stop
  std::uint32_t accent;
  bool isLight;
  std::optional<std::uint32_t> surface;  // light palettes only

  bool operator==(const AppPalette& other) const { return id == other.id; }

  // Colour roles.
  std::array<ui::Color, 3> gradientColors() const;  // glow, base, end
  ui::ColorScheme colorScheme() const;
  ui::Color textColor() const;
  ui::Color hairlineColor() const;
  ui::Color onAccentColor() const;
  ui::Color accentColor() const;
};

// 0xRRGGBB as an opaque sRGB colour, each channel over 255; bits above bit 23 are ignored.
ui::Color color(std::uint32_t rgb);

namespace Theme {

inline constexpr std::size_t paletteCount = 19;
// The built-in palettes; row 0 is the default.
const std::array<AppPalette, paletteCount>& palettes();
// The palette of an id: "light" reads as "midnight"; an absent id or one that matches no row
// exactly gives row 0.
const AppPalette& palette(std::optional<std::string_view> id);

}  // namespace Theme

}  // namespace tamrel
