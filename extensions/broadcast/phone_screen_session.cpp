/*
 * Decodes PhoneScreenSession, PhoneScreenEnvelope and AcceptedFrame from JSON. Each field list
 * pairs a struct's members through TAMREL_FIELD, and TAMREL_CODING_DECODE builds that type's
 * static decode from its list.
 */
#include "extensions/broadcast/phone_screen_session.hpp"

namespace tamrel {
namespace {

constexpr auto sessionFields = coding::fields(
    TAMREL_FIELD(PhoneScreenSession, id), TAMREL_FIELD(PhoneScreenSession, context),
    TAMREL_FIELD(PhoneScreenSession, expires), TAMREL_FIELD(PhoneScreenSession, updated),
    TAMREL_FIELD(PhoneScreenSession, sequence));
constexpr auto envelopeFields = coding::fields(TAMREL_FIELD(PhoneScreenEnvelope, session));
constexpr auto acceptedFields = coding::fields(TAMREL_FIELD(AcceptedFrame, accepted));

}  // namespace

TAMREL_CODING_DECODE(PhoneScreenSession, sessionFields)
TAMREL_CODING_DECODE(PhoneScreenEnvelope, envelopeFields)
TAMREL_CODING_DECODE(AcceptedFrame, acceptedFields)

}  // namespace tamrel
