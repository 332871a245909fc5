// The JSON front and the record decoders over any text. JSON that parses writes out as text that
// parses to the same value and writes the same again; a record that decodes encodes to JSON that
// decodes to an equal record (with an equal hash) and encodes to the same text; and every refusal
// is an Error value of the JSON or coding domain, never another exception.
//
// The first byte picks the record type; the rest is the JSON text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/model/coding.hpp"
#include "core/model/conversation_records.hpp"
#include "core/model/core_records.hpp"
#include "core/model/history_records.hpp"
#include "core/model/message_records.hpp"
#include "core/model/review_image_records.hpp"
#include "core/model/work_run_records.hpp"
#include "platform/errors/error.hpp"
#include "platform/json/json.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

using namespace tamrel;

void checkJSON(std::string_view text) {
  boost::json::value value;
  try {
    value = json::parse(text);
  } catch (const Error& error) {
    FUZZ_CHECK(error.domain() == json::errorDomain);
    return;
  }
  for (const bool sorted : {false, true}) {
    const std::string written = json::write(value, {.sortedKeys = sorted});
    const boost::json::value again = json::parse(written);
    FUZZ_CHECK(again == value);
    FUZZ_CHECK(json::write(again, {.sortedKeys = sorted}) == written);
  }
}

template <class T>
concept Comparable = requires(const T& a) {
  a == a;
};
template <class T>
concept Encodable = requires(const T& a) {
  a.encode();
};
template <class T>
concept Hashable = requires(const T& a, coding::Hasher& h) {
  a.hash(h);
};

template <class T>
void checkRecord(std::string_view text) {
  T record;
  try {
    record = coding::decode<T>(text);
  } catch (const Error& error) {
    FUZZ_CHECK(error.domain() == coding::errorDomain);
    return;
  }
  if constexpr (Encodable<T>) {
    // A decoded record holds no value without a JSON form, so encoding cannot fail.
    const std::string encoded = coding::encode(record);
    const T again = coding::decode<T>(encoded);
    FUZZ_CHECK(coding::encode(again) == encoded);
    if constexpr (Comparable<T>) FUZZ_CHECK(again == record);
    if constexpr (Hashable<T>) FUZZ_CHECK(coding::hashValue(again) == coding::hashValue(record));
  }
}

template <class... T>
struct Records {
  static constexpr std::size_t count = sizeof...(T);
  static void check(std::size_t which, std::string_view text) {
    std::size_t i = 0;
    ((i++ == which ? checkRecord<T>(text) : void()), ...);
  }
};

using All = Records<
    // Values and the first records of every session.
    CardValue, CardMap, WorkspaceCard, MoodState, Persona, Session, Empty,
    // Conversations.
    ConversationPrivacy, Conversation, MediaFile, FollowupState, RequestState,
    // Messages.
    ChatAction, ConversationHandoff, HandoffRequest, ActivityState, ReplyReference, ChatMessage,
    LiveConversation, Outgoing,
    // History.
    PhoneAccessRequest, WorkQuestion, AIConsultation, WebProject, WebProjectFile, WebProjectSource,
    ConversationGoal, History, SlashCommand, SlashCommandCatalog, SlashCommandResult,
    // Reviews and images.
    MessageReviewState, MessageReviewNotes, ImageGeneration, ImageGenerationFeed,
    // Work runs.
    WorkPlan, WorkPreparation, WorkDelivery, WorkRun, WorkEvent, WorkRequestTiming, SpecialistAgent,
    WorkProgress,
    // Lists decode through the same layer.
    std::vector<ChatMessage>, std::vector<CardValue>>;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  checkJSON(text);
  All::check(data[0] % All::count, text);
  return 0;
}
