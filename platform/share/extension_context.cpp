/*
 * Records how an extension request ends: the first call to either method sets the outcome and
 * fires onEnd once, and later calls change nothing.
 */
#include "platform/share/extension_context.hpp"

namespace tamrel {

void ExtensionContext::completeRequestReturningItems(std::vector<ExtensionItem> items,
                                                     std::function<void(bool)> completionHandler) {
  const bool first = outcome_ == Outcome::open;
  if (first) {
    outcome_ = Outcome::completed;
    returned_ = std::move(items);
  }
  // The handler runs even on a late call, and is then told false.
  if (completionHandler) completionHandler(first);
  if (first && onEnd) onEnd(outcome_);
}

void ExtensionContext::cancelRequestWithError(Error error) {
  if (outcome_ != Outcome::open) return;
  outcome_ = Outcome::cancelled;
  cancellation_ = std::move(error);
  if (onEnd) onEnd(outcome_);
}

}  // namespace tamrel
