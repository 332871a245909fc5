/*
 * Passes an error from the handler to the observer the system installed, copying the observer
 * under the lock and calling it after the lock is released.
 */
#include "platform/broadcast/broadcast_sample_handler.hpp"

#include <utility>

namespace tamrel {

void BroadcastSampleHandler::finishBroadcastWithError(const Error& error) {
  FinishObserver observer;
  {
    std::lock_guard lock(observerLock_);
    observer = observer_;
  }
  // With no observer installed, the error goes nowhere.
  if (observer) observer(error);
}

void BroadcastSampleHandler::setFinishObserver(FinishObserver observer) {
  std::lock_guard lock(observerLock_);
  observer_ = std::move(observer);
}

}  // namespace tamrel
