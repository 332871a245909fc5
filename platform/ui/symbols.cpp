#include "platform/ui/symbols.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "platform/errors/error.hpp"
#include "platform/ui/query.hpp"

namespace tamrel::ui {

namespace {

// Sorted by name. Chosen for the nearest meaning; a symbol without its own icon borrows the
// closest one (the badge of "bell.badge" is dropped, "sparkle" and "sparkles" share one).
constexpr std::array<SymbolMapping, 30> table{{
    {"arrow.clockwise", "arrow-clockwise"},
    {"arrow.triangle.2.circlepath", "arrow-repeat"},
    {"bell", "bell"},
    {"bell.badge", "bell"},
    {"bell.fill", "bell-fill"},
    {"checklist", "list-check"},
    {"checkmark", "check-lg"},
    {"checkmark.circle", "check-circle"},
    {"checkmark.circle.fill", "check-circle-fill"},
    {"checkmark.seal", "patch-check"},
    {"chevron.down", "chevron-down"},
    {"chevron.up.chevron.down", "chevron-expand"},
    {"circle", "circle"},
    {"clock", "clock"},
    {"doc", "file-earmark"},
    {"ellipsis", "three-dots"},
    {"iphone", "phone"},
    {"iphone.radiowaves.left.and.right", "phone-vibrate"},
    {"lock.shield", "shield-lock"},
    {"questionmark.circle", "question-circle"},
    {"sparkle", "stars"},
    {"sparkles", "stars"},
    {"square.and.pencil", "pencil-square"},
    {"stop.circle", "stop-circle"},
    {"stop.fill", "stop-fill"},
    {"sun.horizon", "sunrise"},
    {"sun.max.fill", "sun-fill"},
    {"xmark", "x-lg"},
    {"xmark.circle", "x-circle"},
    {"xmark.circle.fill", "x-circle-fill"},
}};

std::string readIcon(std::string_view icon) {
  std::string path = std::string(iconDirectory) + "/" + std::string(icon) + ".svg";
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw Error(std::string(uiErrorDomain), 3,
                "The icon file " + path + " cannot be read; install the bootstrap-icons package.");
  std::ostringstream text;
  text << in.rdbuf();
  std::string svg = text.str();
  // Drop the file's fixed size so the element takes the size the writer gives it.
  for (std::string_view attribute : {" width=\"16\"", " height=\"16\""}) {
    auto at = svg.find(attribute);
    if (at != std::string::npos) svg.erase(at, attribute.size());
  }
  while (!svg.empty() && (svg.back() == '\n' || svg.back() == ' ')) svg.pop_back();
  return svg;
}

}  // namespace

std::span<const SymbolMapping> symbolTable() {
  return table;
}

std::optional<std::string_view> iconFor(std::string_view name) {
  auto it = std::lower_bound(table.begin(), table.end(), name,
                             [](const SymbolMapping& m, std::string_view n) { return m.name < n; });
  if (it == table.end() || it->name != name) return std::nullopt;
  return it->icon;
}

const std::string& placeholderSVG() {
  static const std::string svg =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 16 16\" fill=\"none\" "
      "stroke=\"currentColor\"><rect x=\"1.5\" y=\"1.5\" width=\"13\" height=\"13\" rx=\"2\" "
      "stroke-dasharray=\"2 2\"/></svg>";
  return svg;
}

const std::string& symbolSVG(std::string_view name) {
  std::optional<std::string_view> icon = iconFor(name);
  if (!icon) return placeholderSVG();
  static std::mutex mutex;
  static std::map<std::string, std::string, std::less<>> cache;
  std::lock_guard lock(mutex);
  auto it = cache.find(*icon);
  if (it == cache.end()) it = cache.emplace(std::string(*icon), readIcon(*icon)).first;
  return it->second;
}

}  // namespace tamrel::ui
