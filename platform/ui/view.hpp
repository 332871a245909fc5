#pragma once
// A small declarative view tree. A view is a value: a node kind, its properties and its children.
// Modifiers wrap the view they modify in a node of their own, so their order matters as it does
// on the phone (padding then background differs from background then padding). Inherited
// settings (font, foreground, tint, line limit, colour scheme, ...) travel in environment nodes;
// an inner setting wins over an outer one.
//
// The extensions build their widgets, Live Activities and the share page as trees; tests query
// them (query.hpp) and the HTML writer (html_writer.hpp) draws them through a browser.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

namespace tamrel::ui {

// An sRGB colour with opacity, each component in 0...1.
struct Color {
  double red = 0, green = 0, blue = 0, opacity = 1;

  // 0xRRGGBB, each 8-bit channel over 255, opaque. Bits above bit 23 are ignored.
  static Color rgb(std::uint32_t value);
  static Color white() { return {1, 1, 1, 1}; }
  static Color black() { return {0, 0, 0, 1}; }
  static Color clear() { return {0, 0, 0, 0}; }
  static Color orange() { return rgb(0xFF9F0A); }
  static Color cyan() { return rgb(0x64D2FF); }
  static Color systemRed() { return rgb(0xFF453A); }

  // The same colour with its opacity multiplied by `factor`.
  Color withOpacity(double factor) const { return {red, green, blue, opacity * factor}; }
  bool operator==(const Color&) const = default;
};

struct Size {
  double width = 0, height = 0;
  bool operator==(const Size&) const = default;
};

enum class ColorScheme { light, dark };

// Named text styles of the platform at its default text size (sizes in metrics.hpp).
enum class TextStyle {
  largeTitle,
  title,
  title2,
  title3,
  headline,
  subheadline,
  body,
  callout,
  footnote,
  caption,
  caption2
};
enum class Weight { ultraLight, thin, light, regular, medium, semibold, bold, heavy, black };
enum class Design { standard, rounded, monospaced, serif };

struct Font {
  std::optional<TextStyle> style;  // a text style, or a fixed size
  double size = 17;
  std::optional<Weight> weight;  // absent: the style's own weight (regular for a fixed size)
  Design design = Design::standard;

  static Font system(double size, Weight weight = Weight::regular,
                     Design design = Design::standard) {
    return {std::nullopt, size, weight, design};
  }
  static Font styled(TextStyle style) { return {style, 0, std::nullopt, Design::standard}; }
  Font weighted(Weight w) const {
    Font f = *this;
    f.weight = w;
    return f;
  }
  Font bold() const { return weighted(Weight::bold); }
  bool operator==(const Font&) const = default;
};

// What text and symbols are drawn in: a colour, or one of the scheme's adaptive styles.
struct Paint {
  enum class Kind { color, primary, secondary, tint } kind = Kind::primary;
  Color color;
  static Paint of(Color c) { return {Kind::color, c}; }
  static Paint primary() { return {Kind::primary, {}}; }
  static Paint secondary() { return {Kind::secondary, {}}; }
  static Paint tint() { return {Kind::tint, {}}; }
  bool operator==(const Paint&) const = default;
};

enum class HAlign { leading, center, trailing };
enum class VAlign { top, center, bottom };
struct Alignment {
  HAlign horizontal = HAlign::center;
  VAlign vertical = VAlign::center;
  static Alignment center() { return {}; }
  static Alignment leading() { return {HAlign::leading, VAlign::center}; }
  static Alignment trailing() { return {HAlign::trailing, VAlign::center}; }
  static Alignment top() { return {HAlign::center, VAlign::top}; }
  static Alignment bottom() { return {HAlign::center, VAlign::bottom}; }
  static Alignment topLeading() { return {HAlign::leading, VAlign::top}; }
  static Alignment topTrailing() { return {HAlign::trailing, VAlign::top}; }
  static Alignment bottomLeading() { return {HAlign::leading, VAlign::bottom}; }
  static Alignment bottomTrailing() { return {HAlign::trailing, VAlign::bottom}; }
  bool operator==(const Alignment&) const = default;
};

// A point in a view's own unit square: (0,0) top-leading, (1,1) bottom-trailing.
struct UnitPoint {
  double x = 0, y = 0;
  static UnitPoint topLeading() { return {0, 0}; }
  static UnitPoint bottomTrailing() { return {1, 1}; }
  static UnitPoint top() { return {0.5, 0}; }
  static UnitPoint bottom() { return {0.5, 1}; }
  bool operator==(const UnitPoint&) const = default;
};

enum class LineCap { butt, round, square };

// A shape and how it is painted: filled, or stroked along its outline (centred on it), with an
// optional trim of the outline from `trimFrom` to `trimTo` (fractions of its length; a circle's
// outline starts at its trailing point and runs clockwise).
struct ShapeStyle {
  enum class Kind { rectangle, roundedRectangle, capsule, circle } kind = Kind::rectangle;
  double cornerRadius = 0;  // roundedRectangle
  bool continuousCorners = false;
  Color color;
  bool stroked = false;
  double lineWidth = 1;
  LineCap lineCap = LineCap::butt;
  double trimFrom = 0, trimTo = 1;
};

enum class DateStyle {
  time,        // the time of day, "9:41 AM"
  relative,    // a span from now, "40 min" (kept current by the platform)
  weekdayDay,  // abbreviated weekday and day of month, "Mon 14"
};

// A date shown in a text, in seconds since 1970; formatted when the tree is drawn
// (html_writer.hpp).
struct DateText {
  double seconds = 0;
  DateStyle style = DateStyle::time;
};

// A request to run an app intent: its type name and parameters. Buttons carry it as data so that
// tests and hosts can see exactly what a tap asks for.
struct IntentCall {
  std::string type;
  boost::json::object parameters;
  bool operator==(const IntentCall&) const = default;
};

// What a button does when tapped: runs an intent, or calls a function, or both.
struct Action {
  std::optional<IntentCall> intent;
  std::function<void()> run;
};

// A two-way link to a text value held outside the tree (form controls).
struct Binding {
  std::function<std::string()> get;
  std::function<void(const std::string&)> set;
};

enum class ButtonStyle { automatic, plain, bordered, borderedProminent };

// Environment values that a node sets for everything inside it; unset fields are inherited.
struct Environment {
  std::optional<Font> font;
  std::optional<Paint> foreground;
  std::optional<Color> tint;
  std::optional<int> lineLimit;
  std::optional<double> minimumScaleFactor;
  std::optional<double> tracking;
  std::optional<ColorScheme> colorScheme;
  std::optional<HAlign> textAlignment;
  std::optional<ButtonStyle> buttonStyle;
};

// Sets in `into` every setting that `inner` holds (an inner setting wins over an outer one).
void applyEnvironment(Environment& into, const Environment& inner);

enum class Kind {
  // Content.
  vstack,
  hstack,
  zstack,
  text,
  symbol,
  spacer,
  shape,
  linearGradient,
  progress,
  link,
  button,
  // Modifiers: one child, the modified view (background and overlay: the view, then the
  // decoration).
  frame,
  padding,
  background,
  overlay,
  clip,
  opacity,
  blur,
  offset,
  rotation,
  environment,
  accessibility,
  // The form controls and the navigation page.
  navigation,
  form,
  section,
  picker,
  textEditor,
};

struct View;

struct PickerOption {
  std::string label;
  std::string value;
};

struct FrameSpec {
  std::optional<double> width{}, height{};
  std::optional<double> minWidth{}, maxWidth{}, minHeight{}, maxHeight{};  // max may be infinity
  // A width that is this fraction of the width of the view that this one decorates (as a
  // background or overlay) or else of the whole drawing, and a height of the width times
  // `aspectRatio`: for decorations that size themselves from the view they decorate.
  std::optional<double> relativeWidth{};
  std::optional<double> aspectRatio{};
  Alignment alignment{};
};

struct EdgeInsets {
  double top = 0, leading = 0, bottom = 0, trailing = 0;
};

struct Accessibility {
  std::optional<std::string> label;
  bool hidden = false;
  bool privacySensitive = false;
  bool disabled = false;
};

struct View {
  Kind kind = Kind::vstack;
  std::vector<View> children;

  // Text, symbol name, link URL, navigation or picker title, section header, progress label.
  // A text joined from others (operator+) has none of its own: its children are its pieces.
  std::string string;
  std::optional<DateText> date;  // text: a date in place of `string`

  Alignment alignment;            // stacks, background, overlay
  std::optional<double> spacing;  // stacks; spacer: minimum length
  ShapeStyle shape;               // shape; clip: the clipping shape
  std::vector<Color> colors;      // linear gradient, evenly spaced
  UnitPoint startPoint, endPoint;
  std::optional<double> value;  // progress: fraction done (absent: indeterminate); opacity; blur
  double x = 0, y = 0;          // offset; rotation: degrees in x
  FrameSpec frameSpec;
  EdgeInsets insets;
  Environment environment;
  Accessibility accessibility;
  std::shared_ptr<const Action> action;  // button
  ButtonStyle style = ButtonStyle::automatic;
  bool cancelRole = false;                 // button: the cancellation placement of a toolbar
  std::shared_ptr<const Binding> binding;  // picker, text editor
  std::vector<PickerOption> options;       // picker
  std::vector<View> toolbar;               // navigation: toolbar buttons

  // Modifiers. Each returns a new node wrapping this view.
  View frame(FrameSpec spec) const;
  View frame(double width, double height, Alignment alignment = {}) const;
  View maxFrame(Alignment alignment = {}) const;  // as wide and tall as offered
  View maxWidth(Alignment alignment = {}) const;  // as wide as offered
  View padding(double all) const;
  View padding(EdgeInsets insets) const;
  View background(View decoration, Alignment alignment = {}) const;
  View overlay(View decoration, Alignment alignment = {}) const;
  View clipped() const;
  View clipShape(ShapeStyle shape) const;
  View opacity(double value) const;
  View blur(double radius) const;
  View offset(double dx, double dy) const;
  View rotation(double degrees) const;
  // Environment settings.
  View font(Font f) const;
  View foreground(Paint p) const;
  View foreground(Color c) const { return foreground(Paint::of(c)); }
  View tint(Color c) const;
  View lineLimit(int lines) const;
  View minimumScaleFactor(double factor) const;
  View tracking(double points) const;
  View colorScheme(ColorScheme scheme) const;
  View multilineTextAlignment(HAlign a) const;
  View buttonStyle(ButtonStyle style) const;
  // Accessibility and redaction.
  View accessibilityLabel(std::string label) const;
  View accessibilityHidden(bool hidden = true) const;
  View privacySensitive(bool sensitive = true) const;
  View disabled(bool disabled = true) const;

 private:
  View wrap(Kind k) const;
  View withEnvironment(const std::function<void(Environment&)>& set) const;
  View withAccessibility(const std::function<void(Accessibility&)>& set) const;
};

// Content views.
View VStack(std::vector<View> children, HAlign alignment = HAlign::center,
            std::optional<double> spacing = std::nullopt);
View HStack(std::vector<View> children, VAlign alignment = VAlign::center,
            std::optional<double> spacing = std::nullopt);
View ZStack(std::vector<View> children, Alignment alignment = {});
View Text(std::string text);
View Text(DateText date);
// One text made of two: it is laid out and wraps as one run of text. Its pieces (its children,
// texts and dates, in order) keep the inherited font and colour. Only texts join; anything else
// throws std::invalid_argument.
View operator+(const View& first, const View& second);
View Symbol(std::string name);  // a named symbol image (symbols.hpp)
// A text with a symbol before it, read by accessibility as the text.
View Label(std::string text, std::string symbol);
View Spacer(std::optional<double> minLength = std::nullopt);
View Shape(ShapeStyle style);
View Circle(Color fill);
View CircleStroke(Color color, double lineWidth, LineCap cap = LineCap::butt, double trimFrom = 0,
                  double trimTo = 1);
View Capsule(Color fill, bool continuous = true);
View Rectangle(Color fill);
View ColorView(Color fill);
View LinearGradient(std::vector<Color> colors, UnitPoint start, UnitPoint end);
View ProgressView(double fraction);            // a linear bar, fraction clamped to 0...1
View ProgressSpinner(std::string label = {});  // indeterminate
View Link(std::string url, View label);
View Button(Action action, View label);
View Button(IntentCall intent, View label);
// The form page of a navigation stack.
View NavigationStack(std::string title, View content, std::vector<View> toolbar = {});
View Form(std::vector<View> sections);
View Section(std::string header, std::vector<View> rows);
View Picker(std::string title, Binding selection, std::vector<PickerOption> options);
View TextEditor(Binding text);

}  // namespace tamrel::ui
