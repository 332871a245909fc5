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
// closest one ("sparkle" and "sparkles" share one), and "bell.badge" is the bell with a badge.
constexpr std::array<SymbolMapping, 30> table{{
    {"arrow.clockwise", "arrow-clockwise"},
    {"arrow.triangle.2.circlepath", "arrow-repeat"},
    {"bell", "bell"},
    {"bell.badge", "bell", true},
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

// The icon with a dot at its top-trailing corner over a mask that clears a ring around the dot.
// Every badge on a page defines the same mask under the same name, so whichever definition the
// page finds first serves them all.
std::string withBadge(std::string svg) {
  std::size_t open = svg.find('>');
  std::size_t close = svg.rfind("</svg>");
  if (open == std::string::npos || close == std::string::npos || close < open) return svg;
  svg.insert(close, "</g><circle cx=\"13\" cy=\"3\" r=\"2.6\"/>");
  svg.insert(open + 1,
             "<mask id=\"tamrel-badge-cut\"><rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>"
             "<circle cx=\"13\" cy=\"3\" r=\"3.9\" fill=\"#000\"/></mask>"
             "<g mask=\"url(#tamrel-badge-cut)\">");
  return svg;
}

const SymbolMapping* mappingFor(std::string_view name) {
  auto it = std::lower_bound(table.begin(), table.end(), name,
                             [](const SymbolMapping& m, std::string_view n) { return m.name < n; });
  if (it == table.end() || it->name != name) return nullptr;
  return &*it;
}

}  // namespace

std::span<const SymbolMapping> symbolTable() {
  return table;
}

std::optional<std::string_view> iconFor(std::string_view name) {
  const SymbolMapping* mapping = mappingFor(name);
  if (!mapping) return std::nullopt;
  return mapping->icon;
}

const std::string& placeholderSVG() {
  static const std::string svg =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 16 16\" fill=\"none\" "
      "stroke=\"currentColor\"><rect x=\"1.5\" y=\"1.5\" width=\"13\" height=\"13\" rx=\"2\" "
      "stroke-dasharray=\"2 2\"/></svg>";
  return svg;
}

const std::string& symbolSVG(std::string_view name) {
  const SymbolMapping* mapping = mappingFor(name);
  if (!mapping) return placeholderSVG();
  static std::mutex mutex;
  static std::map<std::string, std::string, std::less<>> cache;  // by symbol name
  std::lock_guard lock(mutex);
  auto it = cache.find(name);
  if (it == cache.end()) {
    std::string svg = readIcon(mapping->icon);
    if (mapping->badge) svg = withBadge(std::move(svg));
    it = cache.emplace(std::string(name), std::move(svg)).first;
  }
  return it->second;
}

}  // namespace tamrel::ui
