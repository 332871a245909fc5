#pragma once
// The share sheet as the system shows it: the share extension's controller presented with the
// items of one share, its page served live on 127.0.0.1 (platform/live_view). When the extension
// ends (Cancel, or Done after sending), every open page says that the share ended.
//
// Runs on the event loop's thread.

#include <memory>
#include <vector>

#include "platform/live_view/live_page.hpp"
#include "platform/share/extension_context.hpp"

namespace tamrel {

class ShareViewController;

class ShareSheet {
 public:
  static constexpr const char* endedText = "The share has ended. You can close this page.";

  explicit ShareSheet(std::vector<InputItem> items);
  ~ShareSheet();
  ShareSheet(const ShareSheet&) = delete;
  ShareSheet& operator=(const ShareSheet&) = delete;

  ui::LivePage& page() { return *page_; }
  // The extension ended and every open page was told so.
  bool ended() const;

 private:
  std::shared_ptr<ExtensionContext> context_;
  std::shared_ptr<ShareViewController> controller_;
  std::unique_ptr<ui::LivePage> page_;
};

}  // namespace tamrel
