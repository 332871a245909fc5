/*
 * Collects what a source app shares into one message text and a list of pending attachments, then
 * delivers them to a workspace conversation. load reads the extension items once: links and plain
 * text become text joined by blank lines, and files are copied in under a file count, a per-file
 * size and a batch size limit. It then lists the conversations. send may run only after reading
 * succeeded. Each attempt loads the engine's session, creates or picks the conversation, uploads
 * files in order and posts the message. Progress stays in the model, so a failed attempt can be
 * repeated without redoing finished steps, and each visible change goes through publish with the
 * field's name.
 */
#include "extensions/share/share_model.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "platform/async/continuation.hpp"
#include "platform/encoding/utf8.hpp"
#include "platform/encoding/uuid.hpp"
#include "platform/share/file_url.hpp"
#include "platform/share/uniform_type.hpp"
#include "platform/text/characters.hpp"

namespace tamrel {
namespace {

using boost::asio::awaitable;
namespace limits = share_limits;

// Messages shown to the user; each becomes a thrown share error through fail.
constexpr std::string_view kMoreThan12 = "Share up to 12 attachments at a time.";
constexpr std::string_view kFileTooLarge = "Each attachment must be 20 MB or smaller.";
constexpr std::string_view kBatchTooLarge =
    "For larger batches, attach files directly in Tamrel. This share sheet supports 40 MB at a "
    "time.";
constexpr std::string_view kNoReadableFile = "No readable file was shared.";
// One message for every limit on a file reached by its file URL, whether it fails on the reported
// size or on the bytes actually read.
constexpr std::string_view kFileURLLimits =
    "Use up to 12 files, 20 MB each and 40 MB total in the share sheet.";
constexpr std::string_view kEmptyShare = "Add a message or attachment first.";
constexpr std::string_view kTooLong =
    "Keep the message below 24,000 characters, or share it as a text file.";
constexpr std::string_view kBadConversation =
    "The workspace answered with an invalid conversation.";
constexpr std::string_view kUnsupported =
    "The source app did not provide readable text or a supported file.";

// Builds the error to throw (code 1 in the share domain); callers write throw fail(...).
Error fail(std::string_view message) {
  return shareError(std::string(message));
}

// The source app's suggested name as a plain file name: only its last path component (bytes that
// are not UTF-8 shown as U+FFFD), and none when that names no file ("", ".", "..", "/").
std::optional<std::string> fileNameOf(const std::optional<std::string>& suggested) {
  if (!suggested) return std::nullopt;
  std::string name = repairedUTF8(lastPathComponent(*suggested));
  if (name.empty() || name == "." || name == ".." || name == "/") return std::nullopt;
  return name;
}

Bytes bytesOf(std::string text) {
  return Bytes(text.begin(), text.end());
}

// Everything that happens while the temporary copy exists: its size, its name and its bytes.
PendingAttachment readCopy(const URL& copy, const std::optional<std::string>& suggested,
                           const std::string& typeIdentifier) {
  // A reported size over the per-file limit fails at once with code 3, before any byte is read; a
  // missing size passes and is left to the bounded read.
  const std::optional<std::uint64_t> size = fileSizeResourceValue(copy);
  if (size && *size > limits::maxFileBytes)
    throw Error(std::string(kShareErrorDomain), 3, "Attachment exceeds 20 MB.");
  // The cleaned suggested name wins; without one, the temporary copy's own last path component is
  // used.
  std::string name = suggested.value_or(repairedUTF8(lastPathComponent(copy)));
  // A name without an extension gets one: the type's preferred extension when the identifier is
  // known and has one, otherwise the copy's own. For example, a suggested "Report" whose type
  // prefers "pdf" becomes "Report.pdf".
  if (pathExtension(name).empty()) {
    std::string extension;
    const auto type = UTType::fromIdentifier(typeIdentifier);
    if (type && type->preferredFilenameExtension())
      extension = *type->preferredFilenameExtension();
    else
      extension = pathExtension(lastPathComponent(copy));
    name += "." + extension;
  }
  // A copy that reports no size, or that grows, is still read only up to one byte past the
  // limit: the caller refuses anything larger.
  BoundedRead read = readFileBounded(copy, limits::maxFileBytes + 1, false);
  return PendingAttachment(std::move(name), bytesOf(std::move(read.bytes)));
}

// Texts are joined with one blank line between them: {"a", "b"} gives "a\n\nb", and an empty list
// gives "".
std::string joined(const std::vector<std::string>& texts) {
  std::string result;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) result += "\n\n";
    result += texts[i];
  }
  return result;
}

}  // namespace

// Exactly six characters, each an ASCII capital letter or digit: "AB12CD" passes; "ab12cd" and
// "AB12C" do not.
bool isConversationCode(std::string_view id) {
  if (id.size() != 6) return false;
  for (char c : id)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// Every share error has code 1 and carries its message both as the error's message and under
// NSLocalizedDescriptionKey in its user info.
Error shareError(std::string message) {
  return Error(std::string(kShareErrorDomain), 1, message,
               boost::json::object{{"NSLocalizedDescriptionKey", message}});
}

// Turns the provider's callback-based load into an awaitable. A provider error is rethrown, an
// item resumes with its value, and a callback with neither throws code 2.
awaitable<ProviderItem> itemValue(std::shared_ptr<ItemProvider> provider,
                                  std::string typeIdentifier) {
  co_return co_await withContinuation<ProviderItem>([&](Continuation<ProviderItem> done) {
    provider->loadItemForTypeIdentifier(
        typeIdentifier, nullptr,
        [done](std::optional<ProviderItem> item, std::exception_ptr error) {
          if (error)
            done.resumeThrowing(error);
          else if (item)
            done.resume(std::move(*item));
          else
            done.resumeThrowing(
                Error(std::string(kShareErrorDomain), 2, "No shared content was available."));
        });
  });
}

// The suggested name is cleaned before loading. The copy is read inside the completion callback,
// and any exception from readCopy, such as the size refusal, resumes the awaiting coroutine by
// throwing.
awaitable<PendingAttachment> loadFile(std::shared_ptr<ItemProvider> provider,
                                      std::string typeIdentifier) {
  const std::optional<std::string> suggested = fileNameOf(provider->suggestedName);
  co_return co_await withContinuation<PendingAttachment>([&](Continuation<PendingAttachment> done) {
    provider->loadFileRepresentationForTypeIdentifier(
        typeIdentifier,
        [done, suggested, typeIdentifier](std::optional<URL> copy, std::exception_ptr error) {
          if (error) return done.resumeThrowing(error);
          // A callback with neither a copy nor an error fails with code 2 and no message.
          if (!copy) return done.resumeThrowing(Error(std::string(kShareErrorDomain), 2));
          try {
            done.resume(readCopy(*copy, suggested, typeIdentifier));
          } catch (...) {
            done.resumeThrowing(std::current_exception());
          }
        });
  });
}

ShareModel::ShareModel() : ShareModel(API()) {}

// Both request ids are made once per model, so every repeated send carries the same creation and
// message ids.
ShareModel::ShareModel(API api)
    : createID_(UUID::make().uuidString()),
      requestID_(UUID::make().uuidString()),
      api_(std::move(api)) {}

// Items are read only once; a later call after a successful read goes straight to listing
// conversations. A failed read has already published its error and turned loading off, so load
// stops there. A listing failure is published as error, and loading turns false either way.
awaitable<void> ShareModel::load(std::vector<ExtensionItem> items) {
  if (!loaded_) {
    co_await readItems(std::move(items));
    if (!loaded_) co_return;  // the reading failed and said why
  }
  // Made outside the try block: GCC 12 destroys temporaries of a co_await expression inside a
  // try block twice.
  auto targets = loadTargets();
  std::optional<std::string> failure;
  try {
    co_await std::move(targets);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) publish("error", error_, std::move(failure));
  publish("loading", loading_, false);
}

// Loads the engine's session, then requests "contexts" with default options and publishes the
// list; any failure propagates to load.
awaitable<void> ShareModel::loadTargets() {
  co_await api_.loadSession();
  // The request is made before it is awaited, with its arguments in locals: GCC 12 mishandles
  // temporaries (default arguments included) inside a co_await expression.
  auto listing = api_.request<std::vector<Conversation>>("contexts", RequestOptions{});
  std::vector<Conversation> listed = co_await std::move(listing);
  publish("conversations", conversations_, std::move(listed));
}

// beginAttempt refuses an attempt while one is running, before reading finished, or for an empty
// or too long message. Otherwise every failure of deliver, even a non-standard exception, ends as
// a published error with sending turned off.
awaitable<void> ShareModel::send() {
  if (!beginAttempt()) co_return;
  auto steps = deliver();
  std::optional<std::string> failure;
  try {
    co_await std::move(steps);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "The share could not be sent.";
  }
  if (failure)
    failAttempt(std::runtime_error(*failure));
  else
    delivered();
}

// With selected_ "new" a conversation is created; any other selection is used as the code as it
// stands. Either must pass isConversationCode. A target adopted by an earlier attempt skips this
// whole step.
awaitable<void> ShareModel::deliver() {
  co_await api_.loadSession();
  if (!target_) {
    if (selected_ == "new") {
      RequestOptions create;
      create.method = "POST";
      create.json = creationBody();
      auto creation = api_.request<Conversation>("contexts", std::move(create));
      Conversation created = co_await std::move(creation);
      adoptTarget(created.id);
    } else {
      adoptTarget(selected_);
    }
  }
  // nextUpload picks files in order by how many ids are recorded: with 3 files and 2 ids, the
  // third is sent next. The loop ends when every file has an id.
  while (const PendingAttachment* file = nextUpload()) {
    RequestOptions upload;
    upload.method = "POST";
    upload.body = file->data;
    upload.filename = file->name;
    auto sending = api_.request<MediaFile>(uploadPath(), std::move(upload));
    MediaFile answered = co_await std::move(sending);
    // The id is recorded only after the answer decodes, so a failed upload is sent again on the
    // next attempt.
    recordUpload(answered.id);
  }
  RequestOptions message;
  message.method = "POST";
  // The message lists every uploaded file id, in file order.
  message.json = messageBody();
  auto posting = api_.request<RequestState>(messagePath(), std::move(message));
  co_await std::move(posting);
}

std::uint64_t ShareModel::attachedBytes() const {
  std::uint64_t total = 0;
  for (const PendingAttachment& file : files_) total += file.data.size();
  return total;
}

// willChange_ is told of "files" before the list changes.
void ShareModel::append(PendingAttachment attachment) {
  if (willChange_) willChange_("files");
  files_.push_back(std::move(attachment));
}

// An item with attachments has its content text ignored; each of its providers is read in order.
// The first failing provider stops the whole read: no text is published, loaded_ stays false and
// the error is shown, while files appended before the failure stay in files_.
awaitable<void> ShareModel::readItems(std::vector<ExtensionItem> items) {
  if (loaded_) co_return;
  std::optional<std::string> failure;
  try {
    std::vector<std::string> texts;
    for (const ExtensionItem& item : items) {
      if (!item.attachments || item.attachments->empty()) {
        if (item.attributedContentText) texts.push_back(repairedUTF8(*item.attributedContentText));
        continue;
      }
      for (const auto& provider : *item.attachments) co_await readProvider(provider, texts);
    }
    // Text is published only once every provider has succeeded; ready then allows send.
    publish("text", text_, joined(texts));
    loaded_ = true;
    publish("ready", ready_, true);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) {
    publish("error", error_, std::move(failure));
    publish("loading", loading_, false);
  }
}

// The order of tests matters: a provider that offers a file URL is never read as a link or as
// plain text, so a file shared by URL is not turned into text.
awaitable<void> ShareModel::readProvider(std::shared_ptr<ItemProvider> provider,
                                         std::vector<std::string>& texts) {
  const UTType url = UTType::url(), fileURL = UTType::fileURL(), plainText = UTType::plainText();
  const bool hasFileURL = provider->hasItemConformingToTypeIdentifier(fileURL.identifier());

  // A link.
  if (provider->hasItemConformingToTypeIdentifier(url.identifier()) && !hasFileURL) {
    ProviderItem value = co_await itemValue(provider, url.identifier());
    if (const auto* link = std::get_if<URL>(&value))
      texts.push_back(repairedUTF8(link->absoluteString()));
    co_return;
  }
  // Plain text, as a string or as UTF-8 data. A string's bytes that are not UTF-8 (a command
  // line, a Latin-1 file) show as U+FFFD; data that is not UTF-8 is no text at all.
  if (provider->hasItemConformingToTypeIdentifier(plainText.identifier()) && !hasFileURL) {
    ProviderItem value = co_await itemValue(provider, plainText.identifier());
    if (const auto* string = std::get_if<std::string>(&value))
      texts.push_back(repairedUTF8(*string));
    if (const auto* data = std::get_if<ItemData>(&value))
      if (isValidUTF8(data->bytes)) texts.push_back(data->bytes);
    co_return;
  }
  // A file by its first registered data type that is not a link.
  std::optional<std::string> dataType;
  // Registered types are scanned in the provider's order, and the first that conforms to data but
  // not to url is loaded.
  for (const std::string& identifier : provider->registeredTypeIdentifiers()) {
    const auto type = UTType::fromIdentifier(identifier);
    if (type && type->conforms(UTType::data()) && !type->conforms(url)) {
      dataType = identifier;
      break;
    }
  }
  if (dataType) {
    // The count is checked before loading, so with maxFiles already held the next file fails
    // unread. Sizes are checked after it: with a 40 MB batch limit, 30 MB held plus an 11 MB file
    // is refused.
    if (files_.size() >= limits::maxFiles) throw fail(kMoreThan12);
    PendingAttachment file = co_await loadFile(provider, *dataType);
    if (file.data.size() > limits::maxFileBytes) throw fail(kFileTooLarge);
    if (attachedBytes() + file.data.size() > limits::maxTotalBytes) throw fail(kBatchTooLarge);
    append(std::move(file));
    co_return;
  }
  // Only a provider with no data type to load falls back to its file URL.
  if (hasFileURL) {
    co_await readFileURL(provider);
    co_return;
  }
  throw fail(kUnsupported);
}

// Reads a file shared by file URL under security-scoped access. ScopedAccess ends that access on
// every exit, thrown or not, whenever it was granted.
awaitable<void> ShareModel::readFileURL(std::shared_ptr<ItemProvider> provider) {
  ProviderItem value = co_await itemValue(provider, UTType::fileURL().identifier());
  const URL* url = std::get_if<URL>(&value);
  if (url == nullptr || !isFileURL(*url)) throw fail(kNoReadableFile);

  struct ScopedAccess {
    explicit ScopedAccess(const URL& url)
        : url(url), granted(startAccessingSecurityScopedResource(url)) {}
    ~ScopedAccess() {
      if (granted) stopAccessingSecurityScopedResource(url);
    }
    const URL& url;
    bool granted;
  } access(*url);

  const std::uint64_t attached = attachedBytes();
  auto exceedsLimits = [&](std::uint64_t size) {
    // files_.size() > maxFiles - 1 holds exactly when maxFiles files are already held.
    return files_.size() > limits::maxFiles - 1 || size > limits::maxFileBytes ||
           attached + size > limits::maxTotalBytes;
  };
  // The reported size is only a first test: it is missing for anything but a regular file, and
  // the file may grow before it is read.
  const std::uint64_t reported = fileSizeResourceValue(*url).value_or(0);
  if (exceedsLimits(reported)) throw fail(kFileURLLimits);
  // The byte budget left for this file is the smaller of the per-file limit and the rest of the
  // batch, clamped at zero. With limits of 20 MB and 40 MB and 35 MB attached, this gives min(20,
  // 5) = 5 MB.
  const std::uint64_t allowed = std::min(
      limits::maxFileBytes, limits::maxTotalBytes - std::min(attached, limits::maxTotalBytes));
  // One byte past the budget is read, so a file that is too large fails the second test instead of
  // being cut short unnoticed.
  BoundedRead read = readFileBounded(*url, allowed + 1, true);
  // Anything that is not a regular file is refused.
  if (!read.regularFile) throw fail(kNoReadableFile);
  if (exceedsLimits(read.bytes.size())) throw fail(kFileURLLimits);
  // The file is read by its real path; its name is shown and sent as text.
  append(PendingAttachment(repairedUTF8(lastPathComponent(*url)), bytesOf(std::move(read.bytes))));
}

// sending is published and any old error cleared before validating, so a refused attempt shows its
// own error and turns sending back off. Text of only whitespace with no files counts as empty, and
// length is counted with characterCount.
bool ShareModel::beginAttempt() {
  if (sending_ || !ready_) return false;
  publish("sending", sending_, true);
  publish("error", error_, std::nullopt);
  std::optional<std::string_view> invalid;
  if (text::trimmingWhitespaceAndNewlines(text_).empty() && files_.empty())
    invalid = kEmptyShare;
  else if (text::characterCount(text_) > limits::maxMessageCharacters)
    invalid = kTooLong;
  if (invalid) {
    publish("error", error_, std::string(*invalid));
    publish("sending", sending_, false);
    return false;
  }
  publish("started", started_, true);
  // The text is frozen at the first valid attempt, so edits made before a retry are not sent.
  if (!frozenText_) frozenText_ = text_;
  return true;
}

boost::json::object ShareModel::creationBody() const {
  return {{"requestId", createID_}};
}

// The code is checked before it is kept, so a bad answer or selection throws and target_ stays
// empty for the next attempt.
void ShareModel::adoptTarget(const std::string& conversationID) {
  if (!isConversationCode(conversationID)) throw fail(kBadConversation);
  target_ = conversationID;
}

const PendingAttachment* ShareModel::nextUpload() const {
  return uploaded_.size() < files_.size() ? &files_[uploaded_.size()] : nullptr;
}

// target_.value() throws when no target is set; deliver adopts one before uploads begin.
std::string ShareModel::uploadPath() const {
  return "contexts/" + target_.value() + "/uploads";
}

void ShareModel::recordUpload(std::string mediaFileID) {
  uploaded_.push_back(std::move(mediaFileID));
}

std::string ShareModel::messagePath() const {
  return "contexts/" + target_.value() + "/messages";
}

// The frozen text (empty when none) with the uploaded ids in order, under the same requestId on
// every attempt.
boost::json::object ShareModel::messageBody() const {
  boost::json::array files;
  for (const std::string& id : uploaded_) files.emplace_back(id);
  return {
      {"requestId", requestID_}, {"text", frozenText_.value_or("")}, {"files", std::move(files)}};
}

// sent is published with the conversation code before sending turns false.
void ShareModel::delivered() {
  publish("sent", sent_, target_);
  publish("sending", sending_, false);
}

void ShareModel::failAttempt(const std::exception& failure) {
  publish("error", error_, std::string(failure.what()));
  publish("sending", sending_, false);
}

}  // namespace tamrel
