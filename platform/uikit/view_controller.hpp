#pragma once
// View controllers as an extension's principal object uses them: the system makes the
// controller, hands it the extension context and loads its view once (viewDidLoad); the
// controller adds child controllers, among them a hosting controller that shows a view tree
// (platform/ui) and tells its host when the tree must be drawn again.
//
// Everything here runs on the event loop's thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/share/extension_context.hpp"
#include "platform/ui/view.hpp"

namespace tamrel {

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

// How a view follows its superview's size.
enum AutoresizingMask : std::uint8_t {
  autoresizingNone = 0,
  flexibleWidth = 1,
  flexibleHeight = 2,
};

struct PlatformView {
  Rect frame;
  std::uint8_t autoresizingMask = autoresizingNone;
  std::vector<std::shared_ptr<PlatformView>> subviews;

  Rect bounds() const { return {0, 0, frame.width, frame.height}; }
  void addSubview(std::shared_ptr<PlatformView> view) { subviews.push_back(std::move(view)); }
};

class ViewController : public std::enable_shared_from_this<ViewController> {
 public:
  ViewController();
  virtual ~ViewController() = default;
  ViewController(const ViewController&) = delete;
  ViewController& operator=(const ViewController&) = delete;

  // Called once, when the view is first needed.
  virtual void viewDidLoad() {}
  void loadViewIfNeeded();
  bool isViewLoaded() const { return loaded_; }

  const std::shared_ptr<PlatformView>& view() const { return view_; }

  // The context of the extension request this controller serves (none outside an extension).
  ExtensionContext* extensionContext() const { return context_.get(); }
  void setExtensionContext(std::shared_ptr<ExtensionContext> context) {
    context_ = std::move(context);
  }

  void addChildViewController(std::shared_ptr<ViewController> child);
  // Tells the controller that it was moved into `parent` (none: removed).
  virtual void didMoveToParentViewController(ViewController* parent) { parent_ = parent; }
  const std::vector<std::shared_ptr<ViewController>>& childViewControllers() const {
    return children_;
  }
  ViewController* parentViewController() const { return parent_; }

 private:
  std::shared_ptr<PlatformView> view_;
  std::shared_ptr<ExtensionContext> context_;
  std::vector<std::shared_ptr<ViewController>> children_;
  ViewController* parent_ = nullptr;
  bool loaded_ = false;
};

// A view tree to host: how to build it, and how to hear that it changed. `observe` is handed a
// function to call whenever the state the tree is built from is about to change.
struct HostedView {
  std::function<ui::View()> body;
  std::function<void(std::function<void()> willChange)> observe;
};

class HostingController : public ViewController {
 public:
  explicit HostingController(HostedView root);

  // The tree as the state now stands.
  ui::View rootView() const { return root_.body(); }

  // `redraw` runs on a later turn of the loop after the state changed, once for any number of
  // changes announced before it runs: by then every announced change has been stored.
  void onChange(std::function<void()> redraw) { redraw_ = std::move(redraw); }

 private:
  HostedView root_;
  std::function<void()> redraw_;
  std::shared_ptr<bool> scheduled_ = std::make_shared<bool>(false);
};

}  // namespace tamrel
