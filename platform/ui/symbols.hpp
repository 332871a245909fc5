#pragma once
// Named symbols drawn from Debian's bootstrap-icons package (MIT licence): one table maps every
// symbol name the extensions use to an icon file. A name outside the table draws a fixed
// placeholder, a dashed square.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tamrel::ui {

struct SymbolMapping {
  std::string_view name;  // the symbol's name in the views
  std::string_view icon;  // the icon file's name, without ".svg"
  // A badge (a filled dot) at the icon's top-trailing corner, the icon cut clear around it.
  bool badge = false;
};

// Every mapped name, in name order.
std::span<const SymbolMapping> symbolTable();
// The icon of a name, or none for a name outside the table.
std::optional<std::string_view> iconFor(std::string_view name);
// Where the package installs its icons.
inline constexpr std::string_view iconDirectory = "/usr/share/bootstrap-icons/svg";

// The inline SVG element that draws `name` in the current text colour, sized by the caller.
// Throws tamrel::Error (domain "TamrelUI") when a mapped icon's file cannot be read.
const std::string& symbolSVG(std::string_view name);
// The placeholder drawn for an unknown name.
const std::string& placeholderSVG();

}  // namespace tamrel::ui
