#include "core/model/review_image_records.hpp"

namespace tamrel {

using coding::Decoder;
using coding::Hasher;
using Page = MessageReviewNotes::Page;
using Reference = MessageReviewNotes::Reference;

namespace {

constexpr auto reviewStateFields = coding::fields(
    TAMREL_FIELD(MessageReviewState, id), TAMREL_FIELD(MessageReviewState, status),
    TAMREL_FIELD(MessageReviewState, processed), TAMREL_FIELD(MessageReviewState, total),
    TAMREL_FIELD(MessageReviewState, name), TAMREL_FIELD(MessageReviewState, oldest),
    TAMREL_FIELD(MessageReviewState, newest), TAMREL_FIELD(MessageReviewState, readableMessages),
    TAMREL_FIELD(MessageReviewState, unreadableMessages), TAMREL_FIELD(MessageReviewState, error));

constexpr auto referenceFields = coding::fields(TAMREL_FIELD(Reference, identity));

constexpr auto pageFields = coding::fields(TAMREL_FIELD(Page, page), TAMREL_FIELD(Page, summary),
                                           TAMREL_FIELD(Page, references));

constexpr auto reviewNotesFields = coding::fields(TAMREL_FIELD(MessageReviewNotes, notes),
                                                  TAMREL_FIELD(MessageReviewNotes, nextOffset));

constexpr auto imageGenerationFields = coding::fields(
    TAMREL_FIELD(ImageGeneration, id), TAMREL_FIELD(ImageGeneration, state),
    TAMREL_FIELD(ImageGeneration, created), TAMREL_FIELD(ImageGeneration, requestId),
    TAMREL_FIELD(ImageGeneration, width), TAMREL_FIELD(ImageGeneration, height),
    TAMREL_FIELD(ImageGeneration, step), TAMREL_FIELD(ImageGeneration, total),
    TAMREL_FIELD(ImageGeneration, frame), TAMREL_FIELD(ImageGeneration, previewDisconnected),
    TAMREL_FIELD(ImageGeneration, file));

constexpr auto feedFields = coding::fields(TAMREL_FIELD(ImageGenerationFeed, signal),
                                           TAMREL_FIELD(ImageGenerationFeed, generations),
                                           TAMREL_FIELD(ImageGenerationFeed, active));

}  // namespace

MessageReviewState MessageReviewState::decode(const Decoder& d, const boost::json::value& json) {
  return coding::decodeRecord<MessageReviewState>(d, json, reviewStateFields);
}
boost::json::value MessageReviewState::encode() const {
  return coding::encodeRecord(*this, reviewStateFields);
}
bool MessageReviewState::operator==(const MessageReviewState& o) const {
  return coding::equalRecords(*this, o, reviewStateFields);
}
void MessageReviewState::hash(Hasher& h) const {
  coding::hashRecord(h, *this, reviewStateFields);
}

Reference Reference::decode(const Decoder& d, const boost::json::value& json) {
  return coding::decodeRecord<Reference>(d, json, referenceFields);
}

Page Page::decode(const Decoder& d, const boost::json::value& json) {
  return coding::decodeRecord<Page>(d, json, pageFields);
}

MessageReviewNotes MessageReviewNotes::decode(const Decoder& d, const boost::json::value& json) {
  return coding::decodeRecord<MessageReviewNotes>(d, json, reviewNotesFields);
}

ImageGeneration ImageGeneration::decode(const Decoder& d, const boost::json::value& json) {
  return coding::decodeRecord<ImageGeneration>(d, json, imageGenerationFields);
}
boost::json::value ImageGeneration::encode() const {
  return coding::encodeRecord(*this, imageGenerationFields);
}
bool ImageGeneration::operator==(const ImageGeneration& o) const {
  return coding::equalRecords(*this, o, imageGenerationFields);
}
void ImageGeneration::hash(Hasher& h) const {
  coding::hashRecord(h, *this, imageGenerationFields);
}

ImageGenerationFeed ImageGenerationFeed::decode(const Decoder& d, const boost::json::value& json) {
  return coding::decodeRecord<ImageGenerationFeed>(d, json, feedFields);
}

}  // namespace tamrel
