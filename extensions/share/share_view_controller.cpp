#include "extensions/share/share_view_controller.hpp"

#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "extensions/share/share_page.hpp"
#include "platform/async/task.hpp"

namespace tamrel {

namespace {

// The context's input items as extension items; none when there is no context or when any
// input item is of another kind.
std::vector<ExtensionItem> extensionItems(const ExtensionContext* context) {
  std::vector<ExtensionItem> items;
  if (!context) return items;
  for (const InputItem& input : context->inputItems()) {
    const ExtensionItem* item = std::get_if<ExtensionItem>(&input);
    if (!item) return {};
    items.push_back(*item);
  }
  return items;
}

}  // namespace

void ShareViewController::viewDidLoad() {
  ViewController::viewDidLoad();
  auto model = std::make_shared<ShareModel>();

  // The page closes the extension through a weak reference: a controller that is gone, or one
  // without a context, closes nothing.
  std::weak_ptr<ViewController> weak = weak_from_this();
  auto close = [weak] {
    std::shared_ptr<ViewController> controller = weak.lock();
    if (!controller || !controller->extensionContext()) return;
    controller->extensionContext()->completeRequestReturningItems({}, nullptr);
  };
  SharePage page{model, std::move(close)};

  auto hosting = std::make_shared<HostingController>(page.hosted());
  addChildViewController(hosting);
  hosting->view()->frame = view()->bounds();
  hosting->view()->autoresizingMask = flexibleWidth | flexibleHeight;
  view()->addSubview(hosting->view());
  hosting->didMoveToParentViewController(this);

  // The task holds the model until loading ends; the page holds it for as long as it is shown.
  spawn([model, items = extensionItems(extensionContext())]() mutable {
    return model->load(std::move(items));
  });
}

}  // namespace tamrel
