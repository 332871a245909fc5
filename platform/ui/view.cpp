/*
 * Builds the view tree as plain values. Each modifier copies the view into a new wrapping node of
 * its own kind and sets that node's field, and the free functions make leaf and container nodes.
 * Environment and accessibility modifiers fold into a directly wrapped node of the same kind
 * instead of stacking another, and the inner setting wins. Numeric inputs such as opacity, blur,
 * line limit, scale factor, trims and progress are clamped here, so later readers of the tree get
 * values in range. Actions and bindings are held through shared pointers, so copies of a tree
 * share them.
 */
#include "platform/ui/view.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace tamrel::ui {

Color Color::rgb(std::uint32_t value) {
  // Each channel is masked to 8 bits and divided by 255; for example 0xFF9F0A gives red 255/255 =
  // 1, green 159/255 ≈ 0.624 and blue 10/255 ≈ 0.039, fully opaque.
  return {((value >> 16) & 0xFF) / 255.0, ((value >> 8) & 0xFF) / 255.0, (value & 0xFF) / 255.0, 1};
}

// Copies this whole subtree in as the only child; every other field of the new node keeps its
// default.
View View::wrap(Kind k) const {
  View v;
  v.kind = k;
  v.children.push_back(*this);
  return v;
}

// Settings of the environment are inherited and an inner one wins, so a setting on a view that
// already is an environment node only fills the fields that node leaves unset.
View View::withEnvironment(const std::function<void(Environment&)>& set) const {
  // Starts empty so that the merge below can tell which fields the caller set.
  Environment merged;
  set(merged);
  // Only a node that already is an environment node absorbs the setting; any other kind gets a
  // fresh wrapper.
  View v = kind == Kind::environment ? *this : wrap(Kind::environment);
  // Copies the node's existing settings over the new ones. For example, Text("a").font(A).font(B)
  // keeps font A, because the node already holds A and A overwrites the B in `merged`.
  applyEnvironment(merged, v.environment);
  v.environment = merged;
  return v;
}

// Each test checks has_value, so a set value that is 0 or a zeroed struct still counts as set. An
// unset field leaves `into` as it was.
void applyEnvironment(Environment& into, const Environment& inner) {
  if (inner.font) into.font = inner.font;
  if (inner.foreground) into.foreground = inner.foreground;
  if (inner.tint) into.tint = inner.tint;
  if (inner.lineLimit) into.lineLimit = inner.lineLimit;
  if (inner.minimumScaleFactor) into.minimumScaleFactor = inner.minimumScaleFactor;
  if (inner.tracking) into.tracking = inner.tracking;
  if (inner.colorScheme) into.colorScheme = inner.colorScheme;
  if (inner.textAlignment) into.textAlignment = inner.textAlignment;
  if (inner.buttonStyle) into.buttonStyle = inner.buttonStyle;
}

// Accessibility flags are merged into a directly wrapped accessibility node; a second label on
// the same view keeps the inner one, as the inner modifier is the one the platform reads.
View View::withAccessibility(const std::function<void(Accessibility&)>& set) const {
  Accessibility added;
  set(added);
  // As with the environment, only an existing accessibility node is reused; otherwise the view
  // gets its own wrapper.
  View v = kind == Kind::accessibility ? *this : wrap(Kind::accessibility);
  Accessibility& a = v.accessibility;
  // The existing, inner label is kept, so a second label on the same node is dropped.
  if (!a.label) a.label = added.label;
  // Flags are OR-ed, so on a merged node a later false does not clear an earlier true, e.g.
  // accessibilityHidden().accessibilityHidden(false) stays hidden.
  a.hidden = a.hidden || added.hidden;
  a.privacySensitive = a.privacySensitive || added.privacySensitive;
  a.disabled = a.disabled || added.disabled;
  return v;
}

View View::frame(FrameSpec spec) const {
  View v = wrap(Kind::frame);
  v.frameSpec = spec;
  return v;
}

View View::frame(double width, double height, Alignment alignment) const {
  FrameSpec spec;
  spec.width = width;
  spec.height = height;
  spec.alignment = alignment;
  return frame(spec);
}

// Width and height stay unset and both maxima are infinite, so the frame takes all the space
// offered.
View View::maxFrame(Alignment alignment) const {
  FrameSpec spec;
  spec.maxWidth = std::numeric_limits<double>::infinity();
  spec.maxHeight = std::numeric_limits<double>::infinity();
  spec.alignment = alignment;
  return frame(spec);
}

View View::maxWidth(Alignment alignment) const {
  FrameSpec spec;
  spec.maxWidth = std::numeric_limits<double>::infinity();
  spec.alignment = alignment;
  return frame(spec);
}

View View::padding(double all) const {
  return padding(EdgeInsets{all, all, all, all});
}

View View::padding(EdgeInsets insets) const {
  View v = wrap(Kind::padding);
  v.insets = insets;
  return v;
}

// The modified view stays the first child and the decoration becomes the second, the order the
// Kind comments describe.
View View::background(View decoration, Alignment alignment) const {
  View v = wrap(Kind::background);
  v.children.push_back(std::move(decoration));
  v.alignment = alignment;
  return v;
}

View View::overlay(View decoration, Alignment alignment) const {
  View v = wrap(Kind::overlay);
  v.children.push_back(std::move(decoration));
  v.alignment = alignment;
  return v;
}

// The default ShapeStyle is a rectangle, so this clips to the view's bounds.
View View::clipped() const {
  return clipShape(ShapeStyle{});
}

View View::clipShape(ShapeStyle shape) const {
  View v = wrap(Kind::clip);
  v.shape = shape;
  return v;
}

View View::opacity(double value) const {
  View v = wrap(Kind::opacity);
  // Out-of-range values are pinned: 1.5 becomes 1 and -0.2 becomes 0.
  v.value = std::clamp(value, 0.0, 1.0);
  return v;
}

View View::blur(double radius) const {
  View v = wrap(Kind::blur);
  // A negative radius becomes 0.
  v.value = std::max(radius, 0.0);
  return v;
}

View View::offset(double dx, double dy) const {
  View v = wrap(Kind::offset);
  v.x = dx;
  v.y = dy;
  return v;
}

View View::rotation(double degrees) const {
  View v = wrap(Kind::rotation);
  // Only x carries the angle; y stays 0.
  v.x = degrees;
  return v;
}

View View::font(Font f) const {
  return withEnvironment([&](Environment& e) { e.font = f; });
}
View View::foreground(Paint p) const {
  return withEnvironment([&](Environment& e) { e.foreground = p; });
}
View View::tint(Color c) const {
  return withEnvironment([&](Environment& e) { e.tint = c; });
}
View View::lineLimit(int lines) const {
  // At least one line, so lineLimit(0) or a negative count becomes 1.
  return withEnvironment([&](Environment& e) { e.lineLimit = std::max(lines, 1); });
}
View View::minimumScaleFactor(double factor) const {
  // For example, 0 becomes 0.01 and 2 becomes 1.
  return withEnvironment(
      [&](Environment& e) { e.minimumScaleFactor = std::clamp(factor, 0.01, 1.0); });
}
View View::tracking(double points) const {
  return withEnvironment([&](Environment& e) { e.tracking = points; });
}
View View::colorScheme(ColorScheme scheme) const {
  return withEnvironment([&](Environment& e) { e.colorScheme = scheme; });
}
View View::multilineTextAlignment(HAlign a) const {
  return withEnvironment([&](Environment& e) { e.textAlignment = a; });
}
View View::buttonStyle(ButtonStyle style) const {
  return withEnvironment([&](Environment& e) { e.buttonStyle = style; });
}

View View::accessibilityLabel(std::string label) const {
  return withAccessibility([&](Accessibility& a) { a.label = std::move(label); });
}
View View::accessibilityHidden(bool hidden) const {
  return withAccessibility([&](Accessibility& a) { a.hidden = hidden; });
}
View View::privacySensitive(bool sensitive) const {
  return withAccessibility([&](Accessibility& a) { a.privacySensitive = sensitive; });
}
View View::disabled(bool disabled) const {
  return withAccessibility([&](Accessibility& a) { a.disabled = disabled; });
}

namespace {

View node(Kind kind, std::vector<View> children = {}) {
  View v;
  v.kind = kind;
  v.children = std::move(children);
  return v;
}

// A stack aligns along one axis only, so the cross axis is fixed at center.
Alignment fromH(HAlign h) {
  return {h, VAlign::center};
}
Alignment fromV(VAlign v) {
  return {HAlign::center, v};
}

}  // namespace

View VStack(std::vector<View> children, HAlign alignment, std::optional<double> spacing) {
  View v = node(Kind::vstack, std::move(children));
  v.alignment = fromH(alignment);
  v.spacing = spacing;
  return v;
}

View HStack(std::vector<View> children, VAlign alignment, std::optional<double> spacing) {
  View v = node(Kind::hstack, std::move(children));
  v.alignment = fromV(alignment);
  v.spacing = spacing;
  return v;
}

View ZStack(std::vector<View> children, Alignment alignment) {
  View v = node(Kind::zstack, std::move(children));
  v.alignment = alignment;
  return v;
}

View Text(std::string text) {
  View v = node(Kind::text);
  v.string = std::move(text);
  return v;
}

View Text(DateText date) {
  View v = node(Kind::text);
  v.date = date;
  return v;
}

// Flattens rather than nests: a joined text gives its pieces and a plain text gives itself, so (a
// + b) + c has three children. The result's own string stays empty.
View operator+(const View& first, const View& second) {
  View joined = node(Kind::text);
  for (const View* part : {&first, &second}) {
    if (part->kind != Kind::text) throw std::invalid_argument("Only texts join into one text.");
    // A plain text or date text has no children; only a joined text has them.
    if (part->children.empty())
      joined.children.push_back(*part);
    else
      joined.children.insert(joined.children.end(), part->children.begin(), part->children.end());
  }
  return joined;
}

View Symbol(std::string name) {
  View v = node(Kind::symbol);
  v.string = std::move(name);
  return v;
}

View Label(std::string text, std::string symbol) {
  // The symbol is hidden from accessibility so that only the text is read; the 6 is the stack's
  // spacing.
  return HStack({Symbol(std::move(symbol)).accessibilityHidden(), Text(text)}, VAlign::center, 6);
}

View Spacer(std::optional<double> minLength) {
  View v = node(Kind::spacer);
  // A spacer reuses `spacing` to hold its minimum length.
  v.spacing = minLength;
  return v;
}

View Shape(ShapeStyle style) {
  View v = node(Kind::shape);
  v.shape = style;
  return v;
}

View Circle(Color fill) {
  ShapeStyle s;
  s.kind = ShapeStyle::Kind::circle;
  s.color = fill;
  return Shape(s);
}

View CircleStroke(Color color, double lineWidth, LineCap cap, double trimFrom, double trimTo) {
  ShapeStyle s;
  s.kind = ShapeStyle::Kind::circle;
  s.color = color;
  s.stroked = true;
  s.lineWidth = lineWidth;
  s.lineCap = cap;
  s.trimFrom = std::clamp(trimFrom, 0.0, 1.0);
  // trimTo is raised to at least trimFrom. For example, from 0.8 to 0.3 gives 0.8 to 0.8, an empty
  // arc.
  s.trimTo = std::clamp(trimTo, s.trimFrom, 1.0);
  return Shape(s);
}

View Capsule(Color fill, bool continuous) {
  ShapeStyle s;
  s.kind = ShapeStyle::Kind::capsule;
  s.continuousCorners = continuous;
  s.color = fill;
  return Shape(s);
}

View Rectangle(Color fill) {
  ShapeStyle s;
  s.color = fill;
  return Shape(s);
}

View ColorView(Color fill) {
  return Rectangle(fill);
}

View LinearGradient(std::vector<Color> colors, UnitPoint start, UnitPoint end) {
  View v = node(Kind::linearGradient);
  v.colors = std::move(colors);
  v.startPoint = start;
  v.endPoint = end;
  return v;
}

View ProgressView(double fraction) {
  View v = node(Kind::progress);
  // NaN or an infinite value becomes 0; any other value is clamped, so 1.7 becomes 1.
  v.value = std::isfinite(fraction) ? std::clamp(fraction, 0.0, 1.0) : 0.0;
  return v;
}

View ProgressSpinner(std::string label) {
  // `value` stays empty, which marks the progress as indeterminate.
  View v = node(Kind::progress);
  v.string = std::move(label);
  return v;
}

View Link(std::string url, View label) {
  // The label is the only child and the URL goes in `string`.
  View v = node(Kind::link, {std::move(label)});
  v.string = std::move(url);
  return v;
}

View Button(Action action, View label) {
  View v = node(Kind::button, {std::move(label)});
  // Copies of the tree share this one action.
  v.action = std::make_shared<const Action>(std::move(action));
  return v;
}

View Button(IntentCall intent, View label) {
  // `run` stays empty, so a tap only reports the intent.
  Action action;
  action.intent = std::move(intent);
  return Button(std::move(action), std::move(label));
}

View NavigationStack(std::string title, View content, std::vector<View> toolbar) {
  View v = node(Kind::navigation, {std::move(content)});
  v.string = std::move(title);
  // Toolbar views are kept apart from the children; query numbers them after the content.
  v.toolbar = std::move(toolbar);
  return v;
}

View Form(std::vector<View> sections) {
  return node(Kind::form, std::move(sections));
}

View Section(std::string header, std::vector<View> rows) {
  View v = node(Kind::section, std::move(rows));
  v.string = std::move(header);
  return v;
}

View Picker(std::string title, Binding selection, std::vector<PickerOption> options) {
  View v = node(Kind::picker);
  v.string = std::move(title);
  v.binding = std::make_shared<const Binding>(std::move(selection));
  v.options = std::move(options);
  return v;
}

View TextEditor(Binding text) {
  View v = node(Kind::textEditor);
  v.binding = std::make_shared<const Binding>(std::move(text));
  return v;
}

}  // namespace tamrel::ui
