#pragma once
// The work the service reports on a chat message besides its text: the review of messages (its
// progress and its notes, page by page) and image generations (progress, preview, finished file,
// and the feed that lists them).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "core/model/coding.hpp"
#include "core/model/conversation_records.hpp"

namespace tamrel {

// The progress of a review of messages.
struct MessageReviewState {
  std::string id;
  std::string status;
  std::int64_t processed = 0;
  std::int64_t total = 0;
  std::optional<std::string> name;
  std::optional<double> oldest;
  std::optional<double> newest;
  std::optional<std::int64_t> readableMessages;
  std::optional<std::int64_t> unreadableMessages;
  std::optional<std::string> error;

  static MessageReviewState decode(const coding::Decoder& decoder, const boost::json::value& json);
  boost::json::value encode() const;
  bool operator==(const MessageReviewState& other) const;
  void hash(coding::Hasher& hasher) const;
};

// One batch of the notes a review produced. Decode-only.
struct MessageReviewNotes {
  // One reference of a page.
  struct Reference {
    std::vector<std::string> identity;

    static Reference decode(const coding::Decoder& decoder, const boost::json::value& json);
  };

  // The notes of one page; its page number is its identity.
  struct Page {
    std::int64_t page = 0;
    std::string summary;
    std::vector<Reference> references;

    static constexpr auto identityField = &Page::page;
    static Page decode(const coding::Decoder& decoder, const boost::json::value& json);
  };

  std::optional<std::vector<Page>> notes;
  std::optional<std::int64_t> nextOffset;

  static MessageReviewNotes decode(const coding::Decoder& decoder, const boost::json::value& json);
};

// One image generation. `file` decodes as a MediaFile, media context included.
struct ImageGeneration {
  std::string id;
  std::string state;
  double created = 0;
  std::optional<std::string> requestId;
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
  std::optional<std::int64_t> step;
  std::optional<std::int64_t> total;
  std::optional<std::string> frame;
  std::optional<bool> previewDisconnected;
  std::optional<MediaFile> file;

  static constexpr auto identityField = &ImageGeneration::id;
  static ImageGeneration decode(const coding::Decoder& decoder, const boost::json::value& json);
  boost::json::value encode() const;
  bool operator==(const ImageGeneration& other) const;
  void hash(coding::Hasher& hasher) const;
};

// The list of image generations. Decode-only.
struct ImageGenerationFeed {
  std::string signal;
  std::vector<ImageGeneration> generations;
  bool active = false;

  static ImageGenerationFeed decode(const coding::Decoder& decoder, const boost::json::value& json);
};

}  // namespace tamrel
