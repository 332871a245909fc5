#pragma once
// The extension's context: the items the host handed in, and the end of the request.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/errors/error.hpp"
#include "platform/share/item_provider.hpp"

namespace tamrel {

// One shared item: its content text and its attachments (either may be missing).
struct ExtensionItem {
  std::optional<std::string> attributedContentText;
  std::optional<std::vector<std::shared_ptr<ItemProvider>>> attachments;
};
// An input item of another class than ExtensionItem.
struct ForeignInputItem {
  std::string className;
};
using InputItem = std::variant<ExtensionItem, ForeignInputItem>;

class ExtensionContext {
 public:
  // How the request ended.
  enum class Outcome { open, completed, cancelled };

  explicit ExtensionContext(std::vector<InputItem> inputItems)
      : inputItems_(std::move(inputItems)) {}

  const std::vector<InputItem>& inputItems() const { return inputItems_; }

  // Ends the request, returning `items` to the host. The handler, if any, is told whether the
  // host took them. Only the first end of a request counts.
  void completeRequestReturningItems(std::vector<ExtensionItem> items,
                                     std::function<void(bool)> completionHandler);
  // Ends the request with an error.
  void cancelRequestWithError(Error error);

  Outcome outcome() const { return outcome_; }
  const std::vector<ExtensionItem>& returnedItems() const { return returned_; }
  const std::optional<Error>& cancellationError() const { return cancellation_; }
  // Called once when the request ends (the host dismisses the extension).
  std::function<void(Outcome)> onEnd;

 private:
  std::vector<InputItem> inputItems_;
  Outcome outcome_ = Outcome::open;
  std::vector<ExtensionItem> returned_;
  std::optional<Error> cancellation_;
};

}  // namespace tamrel
