#pragma once
// The share extension's principal object. Loading its view makes the share model, shows the page
// in a hosting controller that fills the view, and starts reading the shared items.

#include "platform/uikit/view_controller.hpp"

namespace tamrel {

class ShareViewController : public ViewController {
 public:
  void viewDidLoad() override;
};

}  // namespace tamrel
