// Writes a PNG picture of the 19 widget backgrounds, one small widget each, with the palette's
// name and id: tamrel-palette-gallery [OUTPUT.png] (default docs/pictures/palettes.png).

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "extensions/widgets/app_palette.hpp"
#include "extensions/widgets/widget_background.hpp"
#include "platform/command_line/command_line.hpp"
#include "platform/ui/chromium_renderer.hpp"
#include "platform/ui/metrics.hpp"
#include "platform/ui/png.hpp"

namespace {

using namespace tamrel;
using namespace tamrel::ui;

constexpr int columns = 5;

View tile(const AppPalette& palette) {
  metrics::FamilyMetrics small = metrics::family(metrics::Family::systemSmall);
  ShapeStyle corners;
  corners.kind = ShapeStyle::Kind::roundedRectangle;
  corners.cornerRadius = small.cornerRadius;
  corners.continuousCorners = true;
  View widget = TamrelWidgetBackground{palette}
                    .body()
                    .frame(small.size.width, small.size.height)
                    .clipShape(corners);
  View caption = VStack({Text(std::string(palette.name)).font(Font::system(13, Weight::semibold)),
                         Text("\"" + std::string(palette.id) + "\"")
                             .font(Font::styled(TextStyle::caption))
                             .foreground(Paint::secondary())},
                        HAlign::leading, 2)
                     .padding(EdgeInsets{0, 4, 0, 0});
  return VStack({widget, caption}, HAlign::leading, 8);
}

View gallery() {
  const auto& palettes = Theme::palettes();
  std::vector<View> rows;
  for (std::size_t start = 0; start < palettes.size(); start += columns) {
    std::vector<View> row;
    for (std::size_t i = start; i < std::min(palettes.size(), start + columns); ++i)
      row.push_back(tile(palettes[i]));
    rows.push_back(HStack(std::move(row), VAlign::top, 20));
  }
  return VStack(std::move(rows), HAlign::leading, 22).padding(24);
}

}  // namespace

int main(int argc, char** argv) {
  const char* usage =
      "usage: tamrel-palette-gallery [OUTPUT.png]\n"
      "Draws the 19 widget backgrounds into one PNG picture (default "
      "docs/pictures/palettes.png).\n";
  return cli::runProgram("tamrel-palette-gallery", usage, [&] {
    cli::CommandLine line(argc, argv);
    std::string output = "docs/pictures/palettes.png";
    if (std::optional<std::string> given = line.operand("OUTPUT.png", "a file name"))
      output = *given;
    if (!line.done()) line.refuseNext();
    cli::checkFolderOf("", output);
    PageItem item;
    item.view = gallery();
    item.size = {24 * 2 + columns * 170 + (columns - 1) * 20, 0};
    item.colorScheme = ColorScheme::dark;
    item.backdrop = Color::rgb(0x0E0E10);
    ChromiumRenderer renderer;
    std::vector<Drawing> drawings = renderer.render(std::span(&item, 1));
    std::printf("drew %zu palettes: %.0f x %.0f points\n", Theme::palettes().size(),
                drawings.at(0).size.width, drawings[0].size.height);
    // Compressed again for keeping: the drawing comes in the quick form read back at once.
    std::vector<std::uint8_t> png = encodePNG(decodePNG(drawings[0].png), PNGCompression::small);
    writeFile(output, png);
    std::printf("wrote %s (%zu KB)\n", output.c_str(), (png.size() + 1023) / 1024);
    return 0;
  });
}
