/*
 * Flattens a view tree into a pre-order list of Found records. Each record carries the
 * environment, accessibility label and hidden, privacy and disabled flags inherited from its
 * ancestors, together with the path of those ancestors. A parallel list marks where each node's
 * subtree ends, so a node's descendants are the contiguous range from its own index up to that
 * end. Queries scan this list in order. The tap, type and pick methods act on the first matching
 * control, and they throw code 1 when nothing matches and code 2 when the control is disabled.
 */
#include "platform/ui/query.hpp"

#include <algorithm>

#include "platform/errors/error.hpp"

namespace tamrel::ui {

namespace {

[[noreturn]] void failQuery(long code, std::string message) {
  throw Error(std::string(uiErrorDomain), code, std::move(message));
}

}  // namespace

// Starting from an empty context makes each node's index in nodes_ equal its pre-order number.
Tree::Tree(View root) : root_(std::move(root)) {
  collect(root_, Found{});
}

// The context is taken by value, so a node inherits only from its ancestors and never from its
// siblings. Flags are combined with or, so a descendant cannot clear a flag an ancestor set. The
// nearest label replaces any outer one.
void Tree::collect(const View& view, Found context) {
  Found here = context;
  here.view = &view;
  here.index = nodes_.size();
  if (view.kind == Kind::environment) applyEnvironment(here.environment, view.environment);
  if (view.kind == Kind::accessibility) {
    const Accessibility& a = view.accessibility;
    if (a.label) here.accessibilityLabel = a.label;
    here.accessibilityHidden = here.accessibilityHidden || a.hidden;
    here.privacySensitive = here.privacySensitive || a.privacySensitive;
    here.disabled = here.disabled || a.disabled;
  }
  // The node is pushed before its children so that its index is its pre-order number. Its end is a
  // placeholder until its subtree has been collected.
  nodes_.push_back(here);
  ends_.push_back(0);
  std::size_t index = here.index;
  Found inner = here;
  // The path lists a node's ancestors from the root, without the node itself.
  inner.path.push_back(&view);
  for (const View& child : view.children) collect(child, inner);
  // Toolbar items are numbered after all the children.
  for (const View& item : view.toolbar) collect(item, inner);
  // For example, a root with two leaf children gets indices 0, 1 and 2, with ends_[0] = 3 and
  // ends_[1] = 2.
  ends_[index] = nodes_.size();
}

std::size_t Tree::endOf(std::size_t index) const {
  return ends_.at(index);
}

std::vector<Found> Tree::all(const std::function<bool(const Found&)>& predicate) const {
  std::vector<Found> out;
  for (const Found& f : nodes_)
    if (predicate(f)) out.push_back(f);
  return out;
}

std::vector<Found> Tree::ofKind(Kind kind) const {
  return all([kind](const Found& f) { return f.view->kind == kind; });
}

namespace {

// A text that shows its own string (not a date, not a text joined from pieces).
bool literal(const View& v) {
  return v.kind == Kind::text && !v.date && v.children.empty();
}

}  // namespace

std::vector<std::string> Tree::texts() const {
  std::vector<std::string> out;
  for (const Found& f : nodes_)
    if (literal(*f.view)) out.push_back(f.view->string);
  return out;
}

std::vector<Found> Tree::dates() const {
  return all([](const Found& f) { return f.view->kind == Kind::text && f.view->date; });
}

std::optional<Found> Tree::text(std::string_view text) const {
  for (const Found& f : nodes_)
    if (literal(*f.view) && f.view->string == text) return f;
  return std::nullopt;
}

std::vector<std::string> Tree::symbols() const {
  std::vector<std::string> out;
  for (const Found& f : nodes_)
    if (f.view->kind == Kind::symbol) out.push_back(f.view->string);
  return out;
}

std::optional<Found> Tree::symbol(std::string_view name) const {
  for (const Found& f : nodes_)
    if (f.view->kind == Kind::symbol && f.view->string == name) return f;
  return std::nullopt;
}

std::vector<std::string> Tree::links() const {
  std::vector<std::string> out;
  for (const Found& f : nodes_)
    if (f.view->kind == Kind::link) out.push_back(f.view->string);
  return out;
}

std::optional<Found> Tree::label(std::string_view label) const {
  for (const Found& f : nodes_)
    if (f.view->kind == Kind::accessibility && f.view->accessibility.label == label) return f;
  return std::nullopt;
}

std::vector<std::string> Tree::textsWithin(std::size_t index) const {
  std::vector<std::string> out;
  // The range includes the node itself and every node in its subtree.
  for (std::size_t i = index; i < endOf(index); ++i) {
    const View& v = *nodes_[i].view;
    if (literal(v)) out.push_back(v.string);
    if (v.kind == Kind::accessibility && v.accessibility.label)
      out.push_back(*v.accessibility.label);
  }
  return out;
}

// The first button or link in pre-order wins, so an outer control is chosen over one nested inside
// it. Its names are its inner texts and labels plus its inherited label. A link returns only its
// URL. A button runs its action at once and returns that action's intent, or an empty result when
// it has no action.
TapResult Tree::tap(std::string_view what) const {
  for (const Found& f : nodes_) {
    Kind k = f.view->kind;
    if (k != Kind::button && k != Kind::link) continue;
    std::vector<std::string> names = textsWithin(f.index);
    if (f.accessibilityLabel) names.push_back(*f.accessibilityLabel);
    if (std::find(names.begin(), names.end(), what) == names.end()) continue;
    if (f.disabled) failQuery(2, "The control \"" + std::string(what) + "\" is disabled.");
    TapResult result;
    if (k == Kind::link) {
      result.url = f.view->string;
      return result;
    }
    if (f.view->action) {
      result.intent = f.view->action->intent;
      if (f.view->action->run) f.view->action->run();
    }
    return result;
  }
  failQuery(1, "No control shows \"" + std::string(what) + "\".");
}

void Tree::type(const std::string& text, std::size_t n) const {
  std::vector<Found> editors = ofKind(Kind::textEditor);
  // n is a zero-based count of the editors, in pre-order.
  if (n >= editors.size()) failQuery(1, "No text editor " + std::to_string(n) + ".");
  const Found& f = editors[n];
  if (f.disabled) failQuery(2, "The text editor is disabled.");
  f.view->binding->set(text);
}

void Tree::pick(std::string_view title, std::string_view option) const {
  for (const Found& f : ofKind(Kind::picker)) {
    // Only the first picker with this title is tried. If it lacks the option, the call fails
    // without looking at later pickers of the same title.
    if (f.view->string != title) continue;
    if (f.disabled) failQuery(2, "The picker \"" + std::string(title) + "\" is disabled.");
    for (const PickerOption& o : f.view->options) {
      if (o.label == option) {
        f.view->binding->set(o.value);
        return;
      }
    }
    failQuery(1, "The picker \"" + std::string(title) + "\" has no option \"" +
                     std::string(option) + "\".");
  }
  failQuery(1, "No picker \"" + std::string(title) + "\".");
}

}  // namespace tamrel::ui
