/*
 * Turns trees of View values into one standalone HTML page: one sized "item" box per PageItem, a
 * fixed stylesheet, and a script that shrinks scalable texts and then reports every element's box.
 * writePage writes the head and each item's wrapper, then a fresh Writer walks that item's view
 * recursively. Each node becomes a div whose class picks stylesheet rules and whose inline style
 * carries its placement (from flexOf and the parent's Axis) plus CSS for its kind. Every element
 * gets a data-n number from the Writer's counter in a fixed order: a view, then its children, then
 * its toolbar. This holds even where HTML is written in another order, so each reported box maps
 * back to its node. Context carries settings CSS does not inherit; dates go through formatDate.
 */
#include "platform/ui/html_writer.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "platform/ui/metrics.hpp"
#include "platform/ui/symbols.hpp"

namespace tamrel::ui {

namespace {

// How the parent lays out an element: along a column, along a row, or in a layer where each
// child is aligned on its own (z-stacks, backgrounds, overlays).
enum class Axis { column, row, layer };

// Whether a view fills the room its parent offers horizontally and vertically; both false means it
// keeps its natural size.
struct Flex {
  bool horizontal = false, vertical = false;
};

// Up to six significant digits, so fractions such as 1/3 come out as "0.333333" rather than a long
// float tail.
std::string number(double v) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.6g", v);
  return buffer;
}

std::string px(double v) {
  return number(v) + "px";
}

// Colour components are 0...1 fractions scaled to 0...255 (red 0.5 gives "127.5"); opacity stays a
// fraction.
std::string css(const Color& c) {
  return "rgba(" + number(c.red * 255) + "," + number(c.green * 255) + "," + number(c.blue * 255) +
         "," + number(c.opacity) + ")";
}

// Appends to out rather than returning. It escapes the characters that end a text run or a
// double-quoted attribute; single quotes pass through, so escaped text belongs only in
// double-quoted attributes or element content.
void escape(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
}

// Maps to CSS numeric weights 100...900; a value outside the named cases falls through to
// regular's 400.
int weightNumber(Weight w) {
  switch (w) {
    case Weight::ultraLight:
      return 100;
    case Weight::thin:
      return 200;
    case Weight::light:
      return 300;
    case Weight::regular:
      return 400;
    case Weight::medium:
      return 500;
    case Weight::semibold:
      return 600;
    case Weight::bold:
      return 700;
    case Weight::heavy:
      return 800;
    case Weight::black:
      return 900;
  }
  return 400;
}

// Primary, secondary and tint resolve to custom properties set by schemeVariables or an
// environment tint, so they follow the nearest enclosing element that sets them.
std::string paint(const Paint& p) {
  switch (p.kind) {
    case Paint::Kind::color:
      return css(p.color);
    case Paint::Kind::primary:
      return "var(--fg)";
    case Paint::Kind::secondary:
      return "var(--fg2)";
    case Paint::Kind::tint:
      return "var(--tint)";
  }
  return "var(--fg)";
}

// A text style supplies the size and a default weight from metrics; an explicit weight overrides
// either. Without a style, f.size is used with regular weight unless a weight is given.
std::string fontCSS(const Font& f) {
  double size = f.size;
  Weight weight = f.weight.value_or(Weight::regular);
  if (f.style) {
    metrics::TextStyleMetrics m = metrics::textStyle(*f.style);
    size = m.size;
    weight = f.weight.value_or(m.weight);
  }
  return "font-family:" + std::string(metrics::fontFamily(f.design)) + ";font-size:" + px(size) +
         ";font-weight:" + std::to_string(weightNumber(weight)) + ";";
}

// Sets the custom properties that paint and the stylesheet read, and color:var(--fg), so plain
// text on this element takes the scheme's primary colour.
std::string schemeVariables(ColorScheme scheme) {
  metrics::SchemeColors c = metrics::schemeColors(scheme);
  return "--fg:" + css(c.primary) + ";--fg2:" + css(c.secondary) + ";--tint:" + css(c.tint) +
         ";--grouped:" + css(c.groupedBackground) + ";--row:" + css(c.groupedRow) +
         ";--sep:" + css(c.separator) + ";color:var(--fg);";
}

// Leading and top both map to flex-start; callers use the result for justify-content or
// align-items, depending on which axis the alignment runs along.
const char* justify(HAlign a) {
  switch (a) {
    case HAlign::leading:
      return "flex-start";
    case HAlign::center:
      return "center";
    case HAlign::trailing:
      return "flex-end";
  }
  return "center";
}

const char* justify(VAlign a) {
  switch (a) {
    case VAlign::top:
      return "flex-start";
    case VAlign::center:
      return "center";
    case VAlign::bottom:
      return "flex-end";
  }
  return "center";
}

// Whether a view takes the room offered along each axis, as the platform's layout decides it:
// spacers, shapes and gradients do, and so does every view that holds one (a spacer only along its
// stack's axis); a fixed frame does not.
Flex flexOf(const View& v) {
  // ORs the children's flex, so one flexible child is enough to make the parent flexible on that
  // axis.
  auto any = [&](auto&& pick) {
    Flex f;
    for (const View& c : v.children) {
      Flex cf = pick(c);
      f.horizontal = f.horizontal || cf.horizontal;
      f.vertical = f.vertical || cf.vertical;
    }
    return f;
  };
  switch (v.kind) {
    case Kind::spacer:
      return {};  // placed by its stack
    case Kind::shape:
    case Kind::linearGradient:
    case Kind::navigation:
    case Kind::form:
      return {true, true};
    // A determinate bar fills the width; a spinner (no value) keeps its size.
    case Kind::progress:
      return {v.value.has_value(), false};
    // Pickers and sections stretch horizontally; texts and symbols never do.
    case Kind::text:
    case Kind::symbol:
    case Kind::picker:
    case Kind::section:
      return {v.kind != Kind::text && v.kind != Kind::symbol, false};
    case Kind::textEditor:
      return {true, false};
    // Example: a vstack of a text and a spacer flexes only vertically, from the spacer along its
    // own axis, unless another child flexes horizontally.
    case Kind::vstack:
    case Kind::hstack: {
      Flex f = any([](const View& c) { return flexOf(c); });
      for (const View& c : v.children) {
        if (c.kind != Kind::spacer) continue;
        (v.kind == Kind::vstack ? f.vertical : f.horizontal) = true;
      }
      return f;
    }
    // A relative width fixes the frame on both axes. Otherwise an infinite max flexes whatever the
    // child does, a finite max never flexes, and with no max it flexes only when no fixed size is
    // given and its child flexes.
    case Kind::frame: {
      const FrameSpec& s = v.frameSpec;
      Flex inner = v.children.empty() ? Flex{} : flexOf(v.children[0]);
      Flex f;
      if (s.relativeWidth) return f;
      f.horizontal = s.maxWidth ? std::isinf(*s.maxWidth) : (!s.width && inner.horizontal);
      f.vertical = s.maxHeight ? std::isinf(*s.maxHeight) : (!s.height && inner.vertical);
      return f;
    }
    // Only the decorated view (children[0]) counts; the decoration in children[1] takes its size
    // from it.
    case Kind::background:
    case Kind::overlay:
      return v.children.empty() ? Flex{} : flexOf(v.children[0]);
    default:
      return any([](const View& c) { return flexOf(c); });
  }
}

// The settings that CSS does not inherit, carried down by the writer.
struct Context {
  std::optional<int> lineLimit;
  std::optional<double> minimumScaleFactor;
  ButtonStyle buttonStyle = ButtonStyle::automatic;
  bool disabled = false;
  bool rounded = false;  // the font in force is of the rounded design
  // How this element's parent lays it out, read by place(); each container resets it for its
  // children.
  Axis axis = Axis::column;
};

// Writes one item's view tree into out_. next_ is the data-n counter and starts at 0 for each
// Writer, so numbers are per item.
class Writer {
 public:
  Writer(std::string& out, const WriteOptions& options) : out_(out), options_(options) {}

  // Appends the element for v and, recursively, its children. ctx is taken by value so a change
  // made for one subtree never reaches its siblings.
  void view(const View& v, Context ctx) {
    // The number is claimed before any child is written, so a parent is numbered before its
    // descendants.
    std::size_t n = next_++;
    std::string style;
    Flex flex = flexOf(v);
    // How this element sits in its parent.
    auto place = [&]() {
      // These render as class "e" (display:contents) and get no box, so they take no placement;
      // their children receive the same ctx axis and are placed against the real parent.
      if (v.kind == Kind::environment || v.kind == Kind::accessibility) return;
      switch (ctx.axis) {
        // Flexing along the parent's main axis gets flex:1 1 0 to share the leftover room; flexing
        // across it stretches.
        case Axis::column:
          if (flex.vertical) style += "flex:1 1 0;";
          if (flex.horizontal) style += "align-self:stretch;";
          break;
        case Axis::row:
          if (flex.horizontal) style += "flex:1 1 0;";
          if (flex.vertical) style += "align-self:stretch;";
          break;
        // In a z-stack grid, justify-self and align-self stretch the cell. A view flexible both
        // ways also gets explicit 100% sizes, which fills a decoration layer too, since that is a
        // flex row where justify-self has no effect.
        case Axis::layer:
          if (flex.horizontal) style += "justify-self:stretch;";
          if (flex.vertical) style += "align-self:stretch;";
          if (flex.horizontal && flex.vertical) style += "width:100%;height:100%;";
          break;
      }
    };
    place();
    // Children default to a column; containers that lay out otherwise override inner.axis before
    // writing them.
    Context inner = ctx;
    inner.axis = Axis::column;
    // Reads style when called, so every style addition must come before open. extra is raw
    // attribute text appended as is; callers escape the values inside it.
    auto open = [&](const char* tag, const char* cls, const std::string& extra = {}) {
      out_ += '<';
      out_ += tag;
      out_ += " class=\"";
      out_ += cls;
      out_ += "\" data-n=\"" + std::to_string(n) + "\"";
      if (!style.empty()) {
        out_ += " style=\"";
        escape(out_, style);
        out_ += '"';
      }
      out_ += extra;
      out_ += '>';
    };
    auto children = [&](Context c) {
      for (const View& child : v.children) view(child, c);
    };

    switch (v.kind) {
      case Kind::vstack:
      case Kind::hstack: {
        bool column = v.kind == Kind::vstack;
        // The default gap is 8. align-items runs across the stack: a vstack uses its horizontal
        // alignment, an hstack its vertical one.
        style += "gap:" + px(v.spacing.value_or(8)) + ";";
        style += std::string("align-items:") +
                 (column ? justify(v.alignment.horizontal) : justify(v.alignment.vertical)) + ";";
        open("div", column ? "v" : "h");
        inner.axis = column ? Axis::column : Axis::row;
        // Spacers take the spacer() path and get flex plus a minimum length along the stack's
        // axis, instead of the generic placement.
        for (const View& child : v.children) {
          if (child.kind == Kind::spacer) {
            spacer(child, column);
            continue;
          }
          view(child, inner);
        }
        out_ += "</div>";
        return;
      }
      // A single-cell grid; the stylesheet puts every child, even through up to four "e" wrappers,
      // in cell 1/1 so they overlap.
      case Kind::zstack:
        style += std::string("justify-items:") + justify(v.alignment.horizontal) +
                 ";align-items:" + justify(v.alignment.vertical) + ";";
        open("div", "z");
        inner.axis = Axis::layer;
        children(inner);
        out_ += "</div>";
        return;
      case Kind::text:
        text(v, ctx, n, style);
        return;
      case Kind::symbol:
        open("span", "s");
        // The symbol's SVG markup is inserted as is, not escaped.
        out_ += symbolSVG(v.string);
        out_ += "</span>";
        return;
      case Kind::spacer:
        // A spacer outside a stack is empty room.
        open("div", "sp");
        out_ += "</div>";
        return;
      case Kind::shape:
        shape(v, open);
        return;
      // Stops are spaced evenly: three colours sit at 0%, 50% and 100%; a single colour sits at
      // 0%.
      case Kind::linearGradient: {
        std::string stops;
        for (std::size_t i = 0; i < v.colors.size(); ++i) {
          if (i) stops += ",";
          double at = v.colors.size() > 1 ? 100.0 * i / (v.colors.size() - 1) : 0;
          stops += css(v.colors[i]) + " " + number(at) + "%";
        }
        style += "background:linear-gradient(" + direction(v.startPoint, v.endPoint) + "," + stops +
                 ");";
        open("div", "sh");
        out_ += "</div>";
        return;
      }
      case Kind::progress:
        // The value is read as a fraction: 0.25 gives a fill 25% wide.
        if (v.value) {
          open("div", "pb");
          out_ += "<div style=\"width:" + number(*v.value * 100) + "%\"></div></div>";
        } else {
          open("div", "spin");
          out_ += "<div class=\"ring\"></div>";
          if (!v.string.empty()) {
            out_ += "<div class=\"t\">";
            escape(out_, v.string);
            out_ += "</div>";
          }
          out_ += "</div>";
        }
        return;
      case Kind::link: {
        std::string href = " href=\"";
        escape(href, v.string);
        href += "\"";
        open("a", "ln", href);
        children(inner);
        out_ += "</a>";
        return;
      }
      case Kind::button: {
        // The button's own style wins unless it is automatic, in which case the environment's is
        // used; "au" when both are automatic.
        ButtonStyle bs = v.style != ButtonStyle::automatic ? v.style : ctx.buttonStyle;
        const char* cls = bs == ButtonStyle::bordered            ? "btn bd"
                          : bs == ButtonStyle::borderedProminent ? "btn bp"
                          : bs == ButtonStyle::plain             ? "btn pl"
                                                                 : "btn au";
        if (ctx.disabled) style += "opacity:0.4;";
        open("div", cls, " role=\"button\"");
        // A button's label parts sit in a row.
        inner.axis = Axis::row;
        children(inner);
        out_ += "</div>";
        return;
      }
      case Kind::frame:
        frame(v, style, open, inner);
        return;
      case Kind::padding: {
        const EdgeInsets& e = v.insets;
        // CSS order is top, right, bottom, left, with trailing written as right and leading as
        // left.
        style += "padding:" + px(e.top) + " " + px(e.trailing) + " " + px(e.bottom) + " " +
                 px(e.leading) + ";";
        open("div", "w");
        children(inner);
        out_ += "</div>";
        return;
      }
      case Kind::background:
      case Kind::overlay: {
        open("div", "w");
        bool behind = v.kind == Kind::background;
        if (v.children.size() > 1 && behind) {
          // Written first, to be drawn behind, but numbered after the view it decorates.
          std::size_t first = next_;
          // Trace: the wrapper is 5, so next_ is 6; a two-node base skips to 8, the decoration is
          // numbered 8, the base is then written as 6 and 7, and next_ resumes at 9.
          next_ += countNodes(std::span(v.children).first(1));
          layer(v.children[1], v.alignment, inner);
          std::size_t after = next_;
          next_ = first;
          view(v.children[0], inner);
          next_ = after;
        } else if (!v.children.empty()) {
          view(v.children[0], inner);
        }
        // An overlay is written after its base, so it is drawn on top and its numbering already
        // follows write order.
        if (v.children.size() > 1 && !behind) layer(v.children[1], v.alignment, inner);
        out_ += "</div>";
        return;
      }
      case Kind::clip:
        style += "overflow:hidden;" + radius(v.shape);
        open("div", "w");
        children(inner);
        out_ += "</div>";
        return;
      case Kind::opacity:
        // Without a value the opacity is 1.
        style += "opacity:" + number(v.value.value_or(1)) + ";";
        open("div", "w");
        children(inner);
        out_ += "</div>";
        return;
      case Kind::blur:
        // The platform's blur radius spans about two standard deviations of the Gaussian.
        style += "filter:blur(" + px(v.value.value_or(0) / 2) + ");";
        open("div", "w");
        children(inner);
        out_ += "</div>";
        return;
      case Kind::offset:
        style += "transform:translate(" + px(v.x) + "," + px(v.y) + ");";
        open("div", "w");
        children(inner);
        out_ += "</div>";
        return;
      case Kind::rotation:
        // x holds the angle in degrees.
        style += "transform:rotate(" + number(v.x) + "deg);";
        open("div", "w");
        children(inner);
        out_ += "</div>";
        return;
      case Kind::environment: {
        const Environment& e = v.environment;
        // These are inherited CSS properties, so setting them on a display:contents element still
        // reaches its descendants; Context carries what CSS would not.
        if (e.colorScheme) style += schemeVariables(*e.colorScheme);
        if (e.font) style += fontCSS(*e.font);
        if (e.tint) style += "--tint:" + css(*e.tint) + ";";
        if (e.foreground) style += "color:" + paint(*e.foreground) + ";";
        if (e.tracking) style += "letter-spacing:" + px(*e.tracking) + ";";
        // Leading is written as left and trailing as right.
        if (e.textAlignment)
          style += std::string("text-align:") +
                   (*e.textAlignment == HAlign::leading    ? "left"
                    : *e.textAlignment == HAlign::trailing ? "right"
                                                           : "center") +
                   ";";
        Context c = ctx;
        if (e.lineLimit) c.lineLimit = e.lineLimit;
        if (e.minimumScaleFactor) c.minimumScaleFactor = e.minimumScaleFactor;
        if (e.buttonStyle) c.buttonStyle = *e.buttonStyle;
        // Any font given here sets the flag, so a non-rounded font inside a rounded one clears it.
        if (e.font) c.rounded = e.font->design == Design::rounded;
        open("div", "e");
        children(c);
        out_ += "</div>";
        return;
      }
      case Kind::accessibility: {
        const Accessibility& a = v.accessibility;
        std::string extra;
        if (a.label) {
          extra += " aria-label=\"";
          escape(extra, *a.label);
          extra += "\"";
        }
        if (a.hidden) extra += " aria-hidden=\"true\"";
        if (a.privacySensitive) extra += " data-private=\"1\"";
        Context c = ctx;
        // Disabled accumulates: once set, no descendant can clear it.
        c.disabled = ctx.disabled || a.disabled;
        open("div", "e", extra);
        children(c);
        out_ += "</div>";
        return;
      }
      // The toolbar is written first in the HTML but numbered after the content. Its items get a
      // default Context with a row axis, so they do not inherit line limits, button style,
      // disabled or rounded from ctx.
      case Kind::navigation: {
        open("div", "nav");
        out_ += "<div class=\"bar\"><div class=\"tb\">";
        std::size_t first = next_;
        next_ += countNodes(v.children);  // the content is numbered before the toolbar
        Context bar;
        bar.axis = Axis::row;
        for (const View& item : v.toolbar) view(item, bar);
        std::size_t after = next_;
        out_ += "</div><div class=\"title\">";
        escape(out_, v.string);
        out_ += "</div></div><div class=\"navbody\">";
        next_ = first;
        children(inner);
        next_ = after;
        out_ += "</div></div>";
        return;
      }
      case Kind::form:
        open("div", "form");
        children(inner);
        out_ += "</div>";
        return;
      case Kind::section:
        open("div", "sec");
        if (!v.string.empty()) {
          out_ += "<div class=\"sech\">";
          escape(out_, v.string);
          out_ += "</div>";
        }
        out_ += "<div class=\"rows\">";
        for (const View& child : v.children) {
          out_ += "<div class=\"row\">";
          // The same settings as ctx except the axis, since a row lays its content out
          // horizontally.
          view(child, Context{.lineLimit = ctx.lineLimit,
                              .minimumScaleFactor = ctx.minimumScaleFactor,
                              .buttonStyle = ctx.buttonStyle,
                              .disabled = ctx.disabled,
                              .rounded = ctx.rounded,
                              .axis = Axis::row});
          out_ += "</div>";
        }
        out_ += "</div></div>";
        return;
      // Shows the label of each option whose value equals the binding's current value. If no
      // option matches, or there is no binding or getter, no label is shown.
      case Kind::picker: {
        if (ctx.disabled) style += "opacity:0.4;";
        open("div", "pick");
        out_ += "<span class=\"pt\">";
        escape(out_, v.string);
        out_ += "</span><span class=\"pv\">";
        std::string selected = v.binding && v.binding->get ? v.binding->get() : std::string();
        for (const PickerOption& o : v.options)
          if (o.value == selected) escape(out_, o.label);
        out_ += symbolSVG("chevron.up.chevron.down");
        out_ += "</span></div>";
        return;
      }
      case Kind::textEditor: {
        if (ctx.disabled) style += "opacity:0.4;";
        open("div", "ed");
        // The bound text is shown as static content; nothing writes back to the binding.
        if (v.binding && v.binding->get) escape(out_, v.binding->get());
        out_ += "</div>";
        return;
      }
    }
  }

 private:
  // Counts nodes the way view numbers them: one per view, plus its children and its toolbar. Used
  // to reserve numbers for content written later.
  static std::size_t countNodes(std::span<const View> views) {
    std::size_t n = 0;
    for (const View& v : views) n += 1 + countNodes(v.children) + countNodes(v.toolbar);
    return n;
  }

  // The minimum length along the stack's axis defaults to 8.
  void spacer(const View& v, bool column) {
    std::size_t n = next_++;
    double min = v.spacing.value_or(8);
    out_ += "<div class=\"sp\" data-n=\"" + std::to_string(n) + "\" style=\"flex:1 1 0;" +
            std::string(column ? "min-height:" : "min-width:") + px(min) + "\"></div>";
  }

  // style arrives holding the placement already computed by view. A limit of 1 keeps one line with
  // an ellipsis; a higher limit clamps lines. A minimum scale below 1 adds data-ms for tamrelFit;
  // a factor of 1 or more writes nothing.
  void text(const View& v, const Context& ctx, std::size_t n, std::string style) {
    std::string extra;
    if (ctx.lineLimit == 1) {
      style += "white-space:pre;overflow:hidden;text-overflow:ellipsis;";
    } else if (ctx.lineLimit) {
      style +=
          "display:-webkit-box;-webkit-box-orient:vertical;overflow:hidden;-webkit-line-clamp:" +
          std::to_string(*ctx.lineLimit) + ";";
    }
    if (ctx.minimumScaleFactor && *ctx.minimumScaleFactor < 1) {
      extra = " data-ms=\"" + number(*ctx.minimumScaleFactor) + "\"";
      if (!ctx.lineLimit) style += "overflow:hidden;";
    }
    out_ += "<div class=\"t\" data-n=\"" + std::to_string(n) + "\"";
    if (!style.empty()) {
      out_ += " style=\"";
      escape(out_, style);
      out_ += '"';
    }
    out_ += extra + ">";
    // A joined text is one run of text: each piece an inline element numbered in turn.
    if (v.children.empty()) {
      content(v, ctx);
    } else {
      for (const View& piece : v.children) {
        // The text itself holds n; its pieces take the following numbers, matching countNodes'
        // count of the text's children.
        out_ += "<span data-n=\"" + std::to_string(next_++) + "\">";
        content(piece, ctx);
        out_ += "</span>";
      }
    }
    out_ += "</div>";
  }

  // A text's string or its date as shown. The rounded font has no narrow no-break space (which
  // the platform puts between a time and its AM or PM), so it gets a no-break space there.
  void content(const View& v, const Context& ctx) {
    // Dates are formatted on every write against options.now, or the system clock when it is
    // unset.
    std::string shown = v.date ? formatDate(*v.date, options_) : v.string;
    if (ctx.rounded) {
      static constexpr std::string_view narrow = "\u202F", wide = "\u00A0";
      // The search resumes just past the inserted no-break space, so each narrow space is replaced
      // once.
      for (std::size_t at = shown.find(narrow); at != std::string::npos;
           at = shown.find(narrow, at + wide.size()))
        shown.replace(at, narrow.size(), wide);
    }
    escape(out_, shown);
  }

  template <class Open>
  void shape(const View& v, Open& open) {
    const ShapeStyle& s = v.shape;
    if (s.kind != ShapeStyle::Kind::circle) {
      std::string look = radius(s);
      if (s.stroked)
        look += "box-shadow:inset 0 0 0 " + px(s.lineWidth / 2) + " " + css(s.color) + ",0 0 0 " +
                px(s.lineWidth / 2) + " " + css(s.color) + ";";
      else
        look += "background:" + css(s.color) + ";";
      open("div", "sh");
      // Painted by a child so that the element's own style holds only its placement.
      out_ += "<div style=\"position:absolute;inset:0;" + look + "\"></div></div>";
      return;
    }
    open("div", "sh");
    if (s.stroked) {
      // An outline is drawn in the box's own units so its width and trim are in points; the
      // box of an outlined circle is square.
      out_ += "<svg>";
      // Without a viewBox, SVG units are CSS pixels. pathLength 100 turns trim fractions into dash
      // lengths: trim 0.25...0.75 gives dasharray "50 100" and offset -25. Nothing is drawn when
      // trimTo is not above trimFrom, and a full 0...1 trim draws no dashes.
      if (s.trimTo > s.trimFrom) {
        out_ +=
            "<circle cx=\"50%\" cy=\"50%\" r=\"50%\" pathLength=\"100\" fill=\"none\" stroke=\"" +
            css(s.color) + "\" stroke-width=\"" + number(s.lineWidth) + "\" stroke-linecap=\"" +
            (s.lineCap == LineCap::round    ? "round"
             : s.lineCap == LineCap::square ? "square"
                                            : "butt") +
            "\" stroke-miterlimit=\"10\"";
        if (s.trimFrom > 0 || s.trimTo < 1)
          out_ += " stroke-dasharray=\"" + number((s.trimTo - s.trimFrom) * 100) +
                  " 100\" stroke-dashoffset=\"" + number(-s.trimFrom * 100) + "\"";
        out_ += "/>";
      }
    } else {
      // A filled circle fits the smaller side of its box, centred.
      out_ += "<svg viewBox=\"0 0 100 100\" preserveAspectRatio=\"xMidYMid meet\">";
      out_ += "<circle cx=\"50\" cy=\"50\" r=\"50\" fill=\"" + css(s.color) + "\"/>";
    }
    out_ += "</svg></div>";
  }

  template <class Open>
  void frame(const View& v, std::string& style, Open& open, Context inner) {
    const FrameSpec& s = v.frameSpec;
    std::string add =
        "flex-shrink:0;justify-content:" + std::string(justify(s.alignment.vertical)) +
        ";align-items:" + justify(s.alignment.horizontal) + ";";
    if (s.width) add += "width:" + px(*s.width) + ";";
    if (s.height) add += "height:" + px(*s.height) + ";";
    if (s.minWidth) add += "min-width:" + px(*s.minWidth) + ";";
    if (s.minHeight) add += "min-height:" + px(*s.minHeight) + ";";
    if (s.maxWidth && !std::isinf(*s.maxWidth) && !s.width)
      add += "max-width:min(" + px(*s.maxWidth) + ",100%);";
    if (s.maxHeight && !std::isinf(*s.maxHeight)) add += "max-height:" + px(*s.maxHeight) + ";";
    if (s.relativeWidth) add += "width:" + number(*s.relativeWidth * 100) + "cqw;";
    if (s.aspectRatio && *s.aspectRatio > 0)
      add += "aspect-ratio:1/" + number(*s.aspectRatio) + ";";
    style += add;
    open("div", "f");
    for (const View& child : v.children) view(child, inner);
    out_ += "</div>";
  }

  // A decoration laid over or under a view, the size of that view, aligned within it.
  void layer(const View& d, Alignment a, Context ctx) {
    out_ += std::string("<div class=\"layer\" style=\"justify-content:") + justify(a.horizontal) +
            ";align-items:" + justify(a.vertical) + "\">";
    ctx.axis = Axis::row;
    view(d, ctx);
    out_ += "</div>";
  }

  // A plain rectangle has no radius; a capsule uses a radius large enough to round its shorter
  // side fully.
  static std::string radius(const ShapeStyle& s) {
    switch (s.kind) {
      case ShapeStyle::Kind::rectangle:
        return {};
      case ShapeStyle::Kind::roundedRectangle:
        return "border-radius:" + px(s.cornerRadius) + ";";
      case ShapeStyle::Kind::capsule:
        return "border-radius:9999px;";
      case ShapeStyle::Kind::circle:
        return "border-radius:50%;";
    }
    return {};
  }

  // Only the signs of the deltas count, and y grows downward: (0,0) to (1,1) gives "to bottom
  // right"; equal points give "to bottom".
  static std::string direction(UnitPoint from, UnitPoint to) {
    double dx = to.x - from.x, dy = to.y - from.y;
    std::string v = dy > 0 ? "bottom" : dy < 0 ? "top" : "";
    std::string h = dx > 0 ? "right" : dx < 0 ? "left" : "";
    if (v.empty() && h.empty()) return "to bottom";
    if (v.empty()) return "to " + h;
    if (h.empty()) return "to " + v;
    return "to " + v + " " + h;
  }

  // The page buffer owned by writePage; the Writer only appends to it.
  std::string& out_;
  const WriteOptions& options_;
  std::size_t next_ = 0;
};

// Items are inline-size containers, so cqw widths resolve against the item. "e" elements are
// display:contents, which is why the z-stack selectors reach through nested "e" wrappers.
constexpr const char* stylesheet = R"CSS(
*{box-sizing:border-box;margin:0;padding:0;min-width:0;min-height:0}
html,body{background:transparent}
body{display:flex;flex-direction:row;flex-wrap:wrap;align-items:flex-start;align-content:flex-start;-webkit-font-smoothing:antialiased;
  font-family:'Inter','DejaVu Sans','Noto Color Emoji',sans-serif;font-size:17px;line-height:1.2}
.item{position:relative;overflow:hidden;display:flex;flex-direction:column;align-items:center;
  justify-content:center;flex:none;container-type:inline-size}
.v,.h,.z,.w,.f,.ln,.btn{max-width:100%}
.v{display:flex;flex-direction:column;justify-content:flex-start}
.h{display:flex;flex-direction:row;justify-content:flex-start}
.z{display:grid;grid-template-columns:minmax(0,auto);grid-template-rows:minmax(0,auto)}
.z>*,.z>.e>*,.z>.e>.e>*,.z>.e>.e>.e>*,.z>.e>.e>.e>.e>*{grid-area:1/1}
.e{display:contents}
.w,.f{display:flex;flex-direction:column;align-items:center;justify-content:center;position:relative}
.t{display:block;flex:0 1 auto;max-width:100%;white-space:pre-wrap;overflow-wrap:anywhere}
.s{display:inline-flex;flex:none;width:1.15em;height:1.15em;align-items:center;justify-content:center}
.s svg{width:100%;height:100%}
.sp{flex:none}
.sh{position:relative;flex:1 1 0;align-self:stretch;justify-self:stretch}
.sh svg{position:absolute;inset:0;width:100%;height:100%;overflow:visible}
.layer{position:absolute;inset:0;display:flex;flex-direction:row;pointer-events:none;container-type:inline-size}
.layer>*{flex-shrink:0;max-width:none}
.pb{flex:none;height:4px;border-radius:2px;background:rgba(120,120,128,0.36);overflow:hidden}
.pb>div{height:100%;border-radius:2px;background:var(--tint)}
.spin{display:flex;flex-direction:column;align-items:center;gap:8px;color:var(--fg2)}
.spin .ring{width:20px;height:20px;border-radius:50%;border:2.5px solid rgba(120,120,128,0.4);border-top-color:var(--fg2)}
.ln{display:flex;flex-direction:column;align-items:center;justify-content:center;color:inherit;text-decoration:none}
.btn{display:flex;flex-direction:row;align-items:center;justify-content:center;gap:6px}
.btn.au{color:var(--tint)}
.btn.bd{padding:6px 12px;border-radius:8px;color:var(--tint);background:color-mix(in srgb,var(--tint) 22%,transparent)}
.btn.bp{padding:8px 16px;border-radius:10px;color:#fff;background:var(--tint)}
.nav{display:flex;flex-direction:column;background:var(--grouped);align-self:stretch}
.nav .bar{position:relative;flex:none;height:44px;display:flex;align-items:center;padding:0 16px}
.nav .tb{display:flex;gap:12px;z-index:1}
.nav .title{position:absolute;inset:0;display:flex;align-items:center;justify-content:center;font-weight:600;font-size:17px}
.navbody{flex:1 1 0;display:flex;flex-direction:column;align-items:center;justify-content:center;overflow:hidden}
.form{display:flex;flex-direction:column;gap:24px;padding:12px 16px;justify-content:flex-start}
.sec{display:flex;flex-direction:column;gap:6px}
.sech{font-size:13px;text-transform:uppercase;color:var(--fg2);padding:0 16px}
.rows{background:var(--row);border-radius:10px;overflow:hidden}
.row{display:flex;flex-direction:row;align-items:center;min-height:44px;padding:8px 16px}
.row+.row{border-top:0.5px solid var(--sep)}
.pick{display:flex;flex-direction:row;align-items:center;gap:8px}
.pick .pt{flex:1 1 auto}
.pick .pv{display:flex;align-items:center;gap:4px;color:var(--fg2)}
.pick .pv svg{width:12px;height:12px}
.ed{white-space:pre-wrap;overflow-wrap:anywhere;align-self:stretch;min-height:1.2em}
)CSS";

// Privacy-sensitive texts keep their boxes but show a bar in place of their glyphs; their symbols
// are hidden.
constexpr const char* redactedStyle =
    "[data-private] .t{color:transparent!important;-webkit-text-fill-color:transparent;"
    "background:rgba(128,128,128,0.45);border-radius:4px}"
    "[data-private] .s svg{visibility:hidden}";

// Shrinks texts marked with a minimum scale until they fit, then reports every element's box.
// Each text takes the largest size, in quarter points from its own down to its minimum, at which
// it fits (or its minimum); all texts are searched together, halving their ranges, so that each
// round of writes costs one layout of the page.
constexpr const char* script = R"JS(
function tamrelFit(){
  const fits=e=>!(e.scrollWidth>e.clientWidth+0.5||e.scrollHeight>e.clientHeight+0.5);
  const texts=[...document.querySelectorAll('[data-ms]')].map(e=>{
    const base=parseFloat(getComputedStyle(e).fontSize), min=base*parseFloat(e.dataset.ms);
    return {e,base,min,lo:1,hi:Math.max(0,Math.ceil((base-min)/0.25-1e-9))};
  });
  const size=(t,k)=>Math.max(t.min,t.base-0.25*k)+'px';
  const shrunk=texts.filter(t=>t.hi>0&&!fits(t.e));
  let open=shrunk;
  while(open.length){
    for(const t of open){t.mid=(t.lo+t.hi)>>1;t.e.style.fontSize=size(t,t.mid);}
    for(const t of open){if(fits(t.e))t.hi=t.mid;else t.lo=t.mid+1;}
    open=open.filter(t=>t.lo<t.hi);
  }
  for(const t of shrunk)t.e.style.fontSize=size(t,t.hi);
}
function tamrelBoxes(){
  tamrelFit();
  return [...document.querySelectorAll('.item')].map(item=>{
    const r=item.getBoundingClientRect(), b=[];
    for(const e of item.querySelectorAll('[data-n]')){
      if(e.classList.contains('e'))continue;
      const x=e.getBoundingClientRect();
      b.push(+e.dataset.n,x.x-r.x,x.y-r.y,x.width,x.height);
    }
    return {x:r.x+window.scrollX,y:r.y+window.scrollY,width:r.width,height:r.height,b};
  });
}
)JS";

}  // namespace

// Without an injected formatter this is a fixed English form, in the style the DateFormatter
// header describes.
std::string formatDate(const DateText& date, const WriteOptions& options) {
  constexpr double earliest = -62135596800.0;  // 0001-01-01T00:00:00Z
  constexpr double latest = 253402300799.0;    // 9999-12-31T23:59:59Z
  // Computed before the formatter branch because both paths use it; the injected formatter
  // receives it unclamped and clamps it itself.
  double now = options.now.value_or(
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
  auto clampTime = [&](double t) {
    return std::isfinite(t) ? std::clamp(t, earliest, latest) : (t > 0 ? latest : earliest);
  };
  if (options.dateFormatter) return options.dateFormatter->format(date, now);
  double seconds = clampTime(date.seconds);
  if (date.style == DateStyle::relative) {
    double span = std::fabs(seconds - clampTime(now));
    // Direction is ignored and the span is cut to whole seconds: 11100 s gives "3 hr, 5 min", and
    // 90000 s gives "1 day".
    long long s = static_cast<long long>(span);
    if (s < 60) return std::to_string(s) + " sec";
    if (s < 3600) return std::to_string(s / 60) + " min";
    if (s < 86400) {
      long long h = s / 3600, m = (s % 3600) / 60;
      return std::to_string(h) + " hr" + (m ? ", " + std::to_string(m) + " min" : "");
    }
    long long d = s / 86400;
    return std::to_string(d) + (d == 1 ? " day" : " days");
  }
  // floor rounds negative times down, so -0.5 s is the last second of the previous day. Adding the
  // offset before gmtime_r yields local clock fields.
  std::time_t t = static_cast<std::time_t>(std::floor(seconds)) + options.utcOffsetSeconds;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[32];
  if (date.style == DateStyle::time) {
    // 12-hour clock: hour 0 shows as 12 AM, and 21:41 as "9:41 PM".
    int hour = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
    std::snprintf(buffer, sizeof buffer, "%d:%02d %s", hour, tm.tm_min,
                  tm.tm_hour < 12 ? "AM" : "PM");
  } else {
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    std::snprintf(buffer, sizeof buffer, "%s %d", days[tm.tm_wday % 7], tm.tm_mday);
  }
  return buffer;
}

// Each item gets a new Writer, so data-n restarts at 0 per item, matching tamrelBoxes, which
// reports boxes grouped by item. A height of 0 or less leaves the item its content height. The
// redaction rules follow the stylesheet so they override it.
std::string writePage(std::span<const PageItem> items, const WriteOptions& options) {
  std::string out;
  out.reserve(4096 + items.size() * 4096);
  out += "<!doctype html><html><head><meta charset=\"utf-8\"><style>";
  out += stylesheet;
  out += "body{gap:" + px(options.itemGap) + ";width:" + px(options.pageWidth) + "}";
  if (options.redacted) out += redactedStyle;
  out += "</style></head><body>";
  for (const PageItem& item : items) {
    out += "<div class=\"item\" style=\"" + schemeVariables(item.colorScheme) +
           "width:" + px(item.size.width) + ";";
    if (item.size.height > 0) out += "height:" + px(item.size.height) + ";";
    if (item.cornerRadius > 0) out += "border-radius:" + px(item.cornerRadius) + ";";
    if (item.backdrop) out += "background:" + css(*item.backdrop) + ";";
    out += "\">";
    Writer writer(out, options);
    writer.view(item.view, Context{});
    out += "</div>";
  }
  out += "<script>";
  out += script;
  out += "</script></body></html>";
  return out;
}

}  // namespace tamrel::ui
