#pragma once
// Writes view trees as one self-contained HTML/CSS page (fonts come from the system, symbols are
// inlined), laid out by the browser's flexbox as the platform lays out stacks: stacks place their
// children along one axis with spacing, spacers and shapes take the room they are offered, and a
// view that holds a flexible one is flexible itself.
//
// A page holds many views ("items") in rows, each in a box of its own size, so that one
// browser start draws them all. Every node becomes exactly one element carrying its pre-order
// number (query.hpp) in `data-n`; the page's script reports each element's box relative to its
// item.

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/ui/date_format.hpp"
#include "platform/ui/view.hpp"

namespace tamrel::ui {

struct PageItem {
  View view;
  Size size;  // a height of 0: as tall as the content
  ColorScheme colorScheme = ColorScheme::dark;
  double cornerRadius = 0;
  std::optional<Color> backdrop{};  // painted behind the view; none: transparent
};

struct WriteOptions {
  // The moment dates are shown against (relative dates), in seconds since 1970; none: now.
  std::optional<double> now;
  // Offset of local time from UTC, in seconds, for times of day and weekdays.
  long utcOffsetSeconds = 0;
  // When set, dates are formatted by it (its locale and time zone; `utcOffsetSeconds` is then
  // not used) instead of the fixed English forms.
  std::shared_ptr<const DateFormatter> dateFormatter;
  // Draws privacy-sensitive content redacted: its texts and symbols become plain placeholder
  // bars of the same size, as the system shows them when sensitive data must be hidden.
  bool redacted = false;
  // Space between items on the page, and the page's width, in points: items fill rows of this
  // width (an item wider than the page has a row of its own), so a page of many items stays
  // within the size that the browser draws in one piece.
  double itemGap = 12;
  double pageWidth = 1600;
};

std::string writePage(std::span<const PageItem> items, const WriteOptions& options = {});

// A date as a text shows it. Dates beyond the years 1...9999, and values that are not finite,
// are clamped into that range first, so no value overflows a conversion.
std::string formatDate(const DateText& date, const WriteOptions& options);

}  // namespace tamrel::ui
