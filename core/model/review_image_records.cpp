/*
 * Pairs the review and image-generation records with member lists for the TAMREL_CODING_* lines.
 * The aliases Page and Reference name the nested types of MessageReviewNotes, so the lists and
 * lines can use one-word names. MessageReviewState and ImageGeneration get decode, encode,
 * equality and hash, matching ChatMessage, which holds them as review and imageGeneration. The
 * notes records and the feed are decode-only.
 */
#include "core/model/review_image_records.hpp"

namespace tamrel {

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

// references is a vector of Reference, so Page's decode line relies on Reference's, which comes
// first below.
constexpr auto pageFields = coding::fields(TAMREL_FIELD(Page, page), TAMREL_FIELD(Page, summary),
                                           TAMREL_FIELD(Page, references));

constexpr auto reviewNotesFields = coding::fields(TAMREL_FIELD(MessageReviewNotes, notes),
                                                  TAMREL_FIELD(MessageReviewNotes, nextOffset));

// All eleven ImageGeneration members. file holds a MediaFile, so that type's own coding is reached
// through this list.
constexpr auto imageGenerationFields = coding::fields(
    TAMREL_FIELD(ImageGeneration, id), TAMREL_FIELD(ImageGeneration, state),
    TAMREL_FIELD(ImageGeneration, created), TAMREL_FIELD(ImageGeneration, requestId),
    TAMREL_FIELD(ImageGeneration, width), TAMREL_FIELD(ImageGeneration, height),
    TAMREL_FIELD(ImageGeneration, step), TAMREL_FIELD(ImageGeneration, total),
    TAMREL_FIELD(ImageGeneration, frame), TAMREL_FIELD(ImageGeneration, previewDisconnected),
    TAMREL_FIELD(ImageGeneration, file));

// The feed's generations vector reuses ImageGeneration's decode line, defined before the feed's.
constexpr auto feedFields = coding::fields(TAMREL_FIELD(ImageGenerationFeed, signal),
                                           TAMREL_FIELD(ImageGenerationFeed, generations),
                                           TAMREL_FIELD(ImageGenerationFeed, active));

}  // namespace

TAMREL_CODING_DECODE(MessageReviewState, reviewStateFields)
TAMREL_CODING_ENCODE(MessageReviewState, reviewStateFields)
TAMREL_CODING_EQUALITY(MessageReviewState, reviewStateFields)
TAMREL_CODING_HASH(MessageReviewState, reviewStateFields)

TAMREL_CODING_DECODE(Reference, referenceFields)

TAMREL_CODING_DECODE(Page, pageFields)

TAMREL_CODING_DECODE(MessageReviewNotes, reviewNotesFields)

TAMREL_CODING_DECODE(ImageGeneration, imageGenerationFields)
TAMREL_CODING_ENCODE(ImageGeneration, imageGenerationFields)
TAMREL_CODING_EQUALITY(ImageGeneration, imageGenerationFields)
TAMREL_CODING_HASH(ImageGeneration, imageGenerationFields)

TAMREL_CODING_DECODE(ImageGenerationFeed, feedFields)

}  // namespace tamrel
