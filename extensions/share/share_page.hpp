#pragma once
// The share sheet's page: the target conversation, the message, the attachments, the last error,
// the send (or retry) button and Cancel; after a delivered share, which conversation received it
// and Done. The page is a function of the model: every published change draws it again.

#include <functional>
#include <memory>

#include "extensions/share/share_model.hpp"
#include "platform/ui/view.hpp"
#include "platform/uikit/view_controller.hpp"

namespace tamrel {

struct SharePage {
  std::shared_ptr<ShareModel> model;
  std::function<void()> close;  // ends the extension
  ui::Color amber{0.91, 0.65, 0.32, 1};

  ui::View body() const;
  // The page as a hosting controller shows it: its body, redrawn on every change of the model.
  HostedView hosted() const;
};

}  // namespace tamrel
