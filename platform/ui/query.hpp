#pragma once
// Reading a view tree as a person or a test would: the texts and symbols it shows, its links and
// accessibility labels, and the effect of tapping a button, typing into an editor or picking an
// option. Nodes are numbered in pre-order (a node, then its children, then a navigation node's
// toolbar); the HTML writer numbers its elements the same way, so a found node's index names its
// box in a drawing (chromium_renderer.hpp).

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/view.hpp"

namespace tamrel::ui {

// A node with what it inherits from its ancestors.
struct Found {
  const View* view = nullptr;
  std::size_t index = 0;    // pre-order number
  Environment environment;  // the settings in force at the node (inner ones win)
  std::optional<std::string> accessibilityLabel;  // the nearest label on the node or above it
  bool accessibilityHidden = false;
  bool privacySensitive = false;
  bool disabled = false;
  std::vector<const View*> path;  // ancestors, outermost first
};

// What a tap did: the intent a button asked for (its function, if any, has been called), or the
// URL a link opens.
struct TapResult {
  std::optional<IntentCall> intent;
  std::optional<std::string> url;
};

class Tree {
 public:
  explicit Tree(View root);

  const View& root() const { return root_; }
  const std::vector<Found>& nodes() const { return nodes_; }

  std::vector<Found> all(const std::function<bool(const Found&)>& predicate) const;
  std::vector<Found> ofKind(Kind kind) const;

  // Literal texts in drawing order (date texts are left out; see dates()); a joined text gives
  // its pieces.
  std::vector<std::string> texts() const;
  std::vector<Found> dates() const;
  std::optional<Found> text(std::string_view text) const;
  bool hasText(std::string_view text) const { return this->text(text).has_value(); }
  std::vector<std::string> symbols() const;
  std::optional<Found> symbol(std::string_view name) const;
  std::vector<std::string> links() const;
  // The first node whose own accessibility label is `label`.
  std::optional<Found> label(std::string_view label) const;

  // Taps the button or link that shows the text or carries the accessibility label `what`.
  // Throws tamrel::Error (domain "TamrelUI") when there is none or it is disabled.
  TapResult tap(std::string_view what) const;
  // Types into the `n`-th text editor (replacing its text); picks the option labelled `option`
  // of the picker titled `title`. Throw as tap does.
  void type(const std::string& text, std::size_t n = 0) const;
  void pick(std::string_view title, std::string_view option) const;

 private:
  void collect(const View& view, Found context);
  std::vector<std::string> textsWithin(std::size_t index) const;
  std::size_t endOf(std::size_t index) const;  // one past the node's last descendant

  View root_;
  std::vector<Found> nodes_;
  std::vector<std::size_t> ends_;
};

inline constexpr std::string_view uiErrorDomain = "TamrelUI";

}  // namespace tamrel::ui
