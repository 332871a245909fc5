/*
 * Hands the items to the share controller through an extension context and serves its first child
 * hosting controller's root view as a live page, which is refreshed on each change and shows
 * endedText when the context ends.
 */
#include "hosts/share/share_sheet.hpp"

#include <utility>

#include "extensions/share/share_view_controller.hpp"

namespace tamrel {

ShareSheet::ShareSheet(std::vector<InputItem> items)
    : context_(std::make_shared<ExtensionContext>(std::move(items))),
      controller_(std::make_shared<ShareViewController>()) {
  controller_->setExtensionContext(context_);
  controller_->loadViewIfNeeded();
  auto* hosting = dynamic_cast<HostingController*>(controller_->childViewControllers().at(0).get());
  ui::LivePage::Options look;
  look.title = "Share with Tamrel";
  page_ = std::make_unique<ui::LivePage>([hosting] { return hosting->rootView(); }, look);
  hosting->onChange([page = page_.get()] { page->update(); });
  context_->onEnd = [page = page_.get()](ExtensionContext::Outcome) { page->end(endedText); };
}

ShareSheet::~ShareSheet() {
  // onEnd captures a raw pointer to page_, so it is cleared before page_ is destroyed.
  context_->onEnd = nullptr;
}

bool ShareSheet::ended() const {
  // Both are needed: the context left open and the page delivered the ended text.
  return context_->outcome() != ExtensionContext::Outcome::open && page_->delivered();
}

}  // namespace tamrel
