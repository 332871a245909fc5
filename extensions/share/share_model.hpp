#pragma once
// The state of one presentation of the share sheet: the shared items turned into a message text
// and attachments under fixed limits, the conversations offered as targets, and what a send has
// done so far (kept for a retry that duplicates nothing).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "core/client/api.hpp"
#include "core/model/conversation_records.hpp"
#include "core/model/core_records.hpp"
#include "platform/errors/error.hpp"
#include "platform/share/extension_context.hpp"
#include "platform/share/item_provider.hpp"

namespace tamrel {

namespace share_limits {
inline constexpr std::size_t maxFiles = 12;
inline constexpr std::size_t maxMessageCharacters = 24'000;
inline constexpr std::uint64_t maxFileBytes = 20'971'520;
inline constexpr std::uint64_t maxTotalBytes = 41'943'040;
}  // namespace share_limits

inline constexpr std::string_view kShareErrorDomain = "TamrelShare";

// True for a conversation code: six characters of "A" to "Z" and "0" to "9".
bool isConversationCode(std::string_view id);

// An error of domain "TamrelShare", code 1, with `message` as its description.
Error shareError(std::string message);

// The item that `provider` holds for `typeIdentifier`. Throws the provider's error, or code 2
// "No shared content was available." when it answers neither.
boost::asio::awaitable<ProviderItem> itemValue(std::shared_ptr<ItemProvider> provider,
                                               std::string typeIdentifier);
// The provider's file representation of `typeIdentifier` as an attachment, read while the
// temporary copy exists. Reads at most one byte more than an attachment may hold.
boost::asio::awaitable<PendingAttachment> loadFile(std::shared_ptr<ItemProvider> provider,
                                                   std::string typeIdentifier);

class ShareModel {
 public:
  // `api` carries every request of this share; by default a new engine of its own.
  ShareModel();
  explicit ShareModel(API api);
  ShareModel(const ShareModel&) = delete;
  ShareModel& operator=(const ShareModel&) = delete;

  // Published state; the observer hears the property's name before each change is stored.
  const std::vector<Conversation>& conversations() const { return conversations_; }
  const std::string& selected() const { return selected_; }
  const std::string& text() const { return text_; }
  const std::vector<PendingAttachment>& files() const { return files_; }
  bool loading() const { return loading_; }
  bool sending() const { return sending_; }
  bool started() const { return started_; }
  bool ready() const { return ready_; }
  const std::optional<std::string>& sent() const { return sent_; }
  const std::optional<std::string>& error() const { return error_; }

  void setSelected(std::string value) { publish("selected", selected_, std::move(value)); }
  void setText(std::string value) { publish("text", text_, std::move(value)); }

  void observe(std::function<void(std::string_view property)> willChange) {
    willChange_ = std::move(willChange);
  }

  // Reads the items once (readItems), then loads the session and the conversations offered as
  // targets. Never throws: a failure is shown in `error` and ends loading; a failure of the
  // session or the list leaves `ready` as the reading set it, so a send may still start.
  boost::asio::awaitable<void> load(std::vector<ExtensionItem> items);

  // One send attempt, or the retry of a failed one: the session, the target (created once), the
  // attachments not yet answered, then the message under the fixed request identifier. Does
  // nothing while an attempt runs or before the items were read. Never throws.
  boost::asio::awaitable<void> send();

  // Request identifiers fixed when the model was made, and the send's progress.
  const std::string& createID() const { return createID_; }
  const std::string& requestID() const { return requestID_; }
  const std::optional<std::string>& target() const { return target_; }
  const std::optional<std::string>& frozenText() const { return frozenText_; }
  const std::vector<std::string>& uploaded() const { return uploaded_; }
  bool loaded() const { return loaded_; }

  // The steps of a send attempt that need no request. An attempt runs
  //   beginAttempt(); load the session; unless target(): adoptTarget(the id of the conversation
  //   created with creationBody(), or selected()); while nextUpload(): post it to uploadPath()
  //   and recordUpload(its id); post messageBody() to messagePath(); delivered();
  // and ends in failAttempt() at the first failure. What the steps stored stays for the retry:
  // the target, the answered uploads and the request identifiers.

  // Starts an attempt: false (and nothing changes) while one runs or before the items were read,
  // or when the text fails validation (then `error` says why and nothing is locked yet).
  bool beginAttempt();
  // {"requestId": createID}
  boost::json::object creationBody() const;
  // Fixes the conversation that every later request of the share goes to. The id becomes a path
  // segment, so anything but a conversation code is refused with a share error.
  void adoptTarget(const std::string& conversationID);
  // The first attachment without an answered upload, if any.
  const PendingAttachment* nextUpload() const;
  std::string uploadPath() const;
  void recordUpload(std::string mediaFileID);
  std::string messagePath() const;
  // {"requestId": requestID, "text": frozenText, "files": uploaded}
  boost::json::object messageBody() const;
  void delivered();
  void failAttempt(const std::exception& failure);

  // Reads the shared items once into `text` and `files`; then `loaded` and `ready` are true. A
  // failure is shown in `error`, stops loading and leaves `ready` false. Never throws.
  boost::asio::awaitable<void> readItems(std::vector<ExtensionItem> items);

 private:
  template <class T, class U>
  void publish(std::string_view name, T& field, U&& value) {
    if (willChange_) willChange_(name);
    field = std::forward<U>(value);
  }

  boost::asio::awaitable<void> readProvider(std::shared_ptr<ItemProvider> provider,
                                            std::vector<std::string>& texts);
  boost::asio::awaitable<void> readFileURL(std::shared_ptr<ItemProvider> provider);
  boost::asio::awaitable<void> loadTargets();
  boost::asio::awaitable<void> deliver();
  std::uint64_t attachedBytes() const;
  void append(PendingAttachment attachment);

  std::vector<Conversation> conversations_;
  std::string selected_ = "new";
  std::string text_;
  std::vector<PendingAttachment> files_;
  bool loading_ = true;
  bool sending_ = false;
  bool started_ = false;
  bool ready_ = false;
  std::optional<std::string> sent_;
  std::optional<std::string> error_;
  std::string createID_;
  std::string requestID_;
  std::optional<std::string> target_;
  std::optional<std::string> frozenText_;
  std::vector<std::string> uploaded_;
  bool loaded_ = false;
  API api_;
  std::function<void(std::string_view)> willChange_;
};

}  // namespace tamrel
