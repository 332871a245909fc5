#include "platform/uikit/view_controller.hpp"

#include <utility>

#include "platform/async/event_loop.hpp"

namespace tamrel {

ViewController::ViewController() : view_(std::make_shared<PlatformView>()) {
  // The size of a phone's screen in points until a host sets another.
  view_->frame = {0, 0, 390, 844};
}

void ViewController::loadViewIfNeeded() {
  if (loaded_) return;
  loaded_ = true;
  viewDidLoad();
}

void ViewController::addChildViewController(std::shared_ptr<ViewController> child) {
  children_.push_back(std::move(child));
}

HostingController::HostingController(HostedView root) : root_(std::move(root)) {
  if (!root_.observe) return;
  // The observer may outlive this controller (the model does); it holds only a weak reference.
  std::weak_ptr<bool> scheduled = scheduled_;
  auto* self = this;
  root_.observe([scheduled, self] {
    std::shared_ptr<bool> flag = scheduled.lock();
    if (!flag || *flag) return;
    *flag = true;
    EventLoop::post([scheduled, self] {
      std::shared_ptr<bool> alive = scheduled.lock();
      if (!alive) return;
      *alive = false;
      if (self->redraw_) self->redraw_();
    });
  });
}

}  // namespace tamrel
