// The connection record: its checks in their order, and its JSON form.

#include <gtest/gtest.h>

#include "core/client/built_in.hpp"
#include "core/client/encrypted_credentials.hpp"
#include "core/client/encryption_error.hpp"
#include "core/model/coding.hpp"
#include "platform/encoding/base64.hpp"
#include "tests/core/client/envelope_peer.hpp"

namespace tamrel {
namespace {

using testing::Bytes;
using testing::errorOf;

// Message expected when a field has the wrong value or shape: version, relay, device, token, or a
// key whose decoded length is not 32 bytes.
constexpr std::string_view invitation = "This invitation is invalid.";
// Message expected when a key string is not valid Base64; a stray space or line break inside it
// counts as not Base64.
constexpr std::string_view key = "Invalid encryption key.";

// Builds a record that passes validate(); each case changes one or two fields of a fresh copy. The
// relay must equal built_in::relayAddress exactly, the token is 43 characters, and both keys
// decode to 32 bytes.
EncryptedCredentials validRecord() {
  return {.version = 1,
          .device = "0123456789abcdef0123456789abcdef",
          .relay = std::string(built_in::relayAddress),
          .token = std::string(43, 'T'),
          .serverKey = base64Encode(Bytes(32, 1)),
          .privateKey = base64Encode(Bytes(32, 2)),
          .psk = std::nullopt,
          .enrolled = std::nullopt,
          .accountID = std::nullopt};
}

// One validate() scenario: a captureless lambda converted to a function pointer edits the record,
// and an empty message means validate() must not throw.
struct ValidateCase {
  const char* name;
  void (*change)(EncryptedCredentials&);
  std::string_view message;  // empty: valid
};

TEST(EncryptedCredentialsValidate, ChecksInOrder) {
  const ValidateCase cases[] = {
      {"valid", [](EncryptedCredentials&) {}, ""},
      {"psk, enrolled and accountID are not checked",
       [](EncryptedCredentials& r) {
         // The record still validates, so validate() does not look at psk, enrolled or accountID,
         // even when they are malformed or empty.
         r.psk = "not base64 at all";
         r.enrolled = false;
         r.accountID = "";
       },
       ""},
      {"token of 43 characters, not bytes",
       [](EncryptedCredentials& r) { r.token = std::string(42, 'T') + "\xc3\xa9"; }, ""},
      {"version 2", [](EncryptedCredentials& r) { r.version = 2; }, invitation},
      {"version 0", [](EncryptedCredentials& r) { r.version = 0; }, invitation},
      {"relay with a trailing slash", [](EncryptedCredentials& r) { r.relay += "/"; }, invitation},
      {"relay one character off", [](EncryptedCredentials& r) { r.relay.back() = 'x'; },
       invitation},
      {"relay over http", [](EncryptedCredentials& r) { r.relay.erase(4, 1); }, invitation},
      {"device in upper case",
       [](EncryptedCredentials& r) { r.device = "0123456789ABCDEF0123456789ABCDEF"; }, invitation},
      {"device of 31 digits", [](EncryptedCredentials& r) { r.device.pop_back(); }, invitation},
      {"device of 33 digits", [](EncryptedCredentials& r) { r.device += "0"; }, invitation},
      {"device with a non-hex letter", [](EncryptedCredentials& r) { r.device[5] = 'g'; },
       invitation},
      {"token of 42", [](EncryptedCredentials& r) { r.token.pop_back(); }, invitation},
      {"token of 44", [](EncryptedCredentials& r) { r.token += "T"; }, invitation},
      {"serverKey with a stray space", [](EncryptedCredentials& r) { r.serverKey.insert(8, " "); },
       key},
      {"serverKey with a line break", [](EncryptedCredentials& r) { r.serverKey.insert(40, "\n"); },
       key},
      {"serverKey of 31 bytes",
       [](EncryptedCredentials& r) { r.serverKey = base64Encode(Bytes(31, 1)); }, invitation},
      {"serverKey of 33 bytes",
       [](EncryptedCredentials& r) { r.serverKey = base64Encode(Bytes(33, 1)); }, invitation},
      {"privateKey not Base64", [](EncryptedCredentials& r) { r.privateKey = "AAAA*AAA"; }, key},
      {"privateKey of 31 bytes",
       [](EncryptedCredentials& r) { r.privateKey = base64Encode(Bytes(31, 2)); }, invitation},
      // The order decides which message wins when two checks fail.
      {"bad device before a bad key",
       [](EncryptedCredentials& r) {
         // Both the device and the serverKey are bad, yet the invitation message is expected, so
         // the device check runs before any key is decoded.
         r.device = "x";
         r.serverKey = "%%%";
       },
       invitation},
      {"a bad relay before a bad key",
       [](EncryptedCredentials& r) {
         r.relay += "/";
         r.serverKey = "%%%";
       },
       invitation},
      {"a bad token before a bad key",
       [](EncryptedCredentials& r) {
         r.token.pop_back();
         r.privateKey = "%%%";
       },
       invitation},
      {"version before everything",
       [](EncryptedCredentials& r) {
         // A bad version together with a non-Base64 key still gives the invitation message, so the
         // version is checked before any key.
         r.version = 3;
         r.privateKey = "%%%";
       },
       invitation},
      {"a short serverKey before a privateKey that is not Base64",
       [](EncryptedCredentials& r) {
         // The invitation message wins here, so serverKey is decoded and its length checked before
         // privateKey is looked at.
         r.serverKey = base64Encode(Bytes(31, 1));
         r.privateKey = "%%%";
       },
       invitation},
      {"a serverKey that is not Base64 before a short privateKey",
       [](EncryptedCredentials& r) {
         // The key message wins here, so serverKey's Base64 check comes before privateKey's length
         // check; the keys are checked one at a time, not all decoded first.
         r.serverKey = "%%%";
         r.privateKey = base64Encode(Bytes(31, 2));
       },
       key},
  };
  for (const ValidateCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from a fresh record on each pass so that one case's changes never leak into the next.
    EncryptedCredentials record = validRecord();
    c.change(record);
    if (c.message.empty()) {
      EXPECT_NO_THROW(record.validate());
    } else {
      // Every failure shares the domain "TamrelEncryption" and code 1; only the message tells the
      // two kinds apart.
      const Error error = errorOf([&] { record.validate(); });
      EXPECT_EQ(error.domain(), "TamrelEncryption");
      EXPECT_EQ(error.code(), 1);
      EXPECT_EQ(error.message(), c.message);
    }
  }
}

TEST(EncryptedCredentialsCoding, OptionalsAbsentOrNullDecodeAsAbsentAndAreLeftOut) {
  const std::string required =
      R"({"version":1,"device":"0123456789abcdef0123456789abcdef","relay":"https://service.tamrel.test/api/app/relay",)"
      R"("token":"TTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTT","serverKey":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=",)"
      R"("privateKey":"AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI="})";
  // The text holds exactly the required keys, in the record's field order, with no optionals, and
  // decodes to validRecord().
  const EncryptedCredentials record = coding::decode<EncryptedCredentials>(required);
  EXPECT_EQ(record, validRecord());
  // Encoding reproduces the input byte for byte, so absent optionals emit no key and the key order
  // and spacing are fixed.
  EXPECT_EQ(coding::encode(record), required);

  // null means absent; unknown keys are ignored.
  std::string withNulls = required;
  // Inserting at size() - 1 puts the extra keys just before the closing brace, and the JSON stays
  // valid.
  withNulls.insert(withNulls.size() - 1, R"(,"psk":null,"enrolled":null,"accountID":null,"extra":[1,{}])");
  const EncryptedCredentials fromNulls = coding::decode<EncryptedCredentials>(withNulls);
  EXPECT_EQ(fromNulls, validRecord());
  EXPECT_EQ(coding::encode(fromNulls), required);

  // Present optionals come back, after the required keys in field order.
  EncryptedCredentials full = validRecord();
  full.psk = "cHNr";
  full.enrolled = false;
  full.accountID = "acct-7";
  const std::string text = coding::encode(full);
  // substr drops the closing '}', and the optionals follow in field order: psk, then enrolled,
  // then accountID.
  EXPECT_EQ(text, required.substr(0, required.size() - 1) + R"(,"psk":"cHNr","enrolled":false,"accountID":"acct-7"})");
  EXPECT_EQ(coding::decode<EncryptedCredentials>(text), full);
}

TEST(EncryptedCredentialsCoding, RequiredKeysAndTypes) {
  // Each case edits this encoded valid record as text, so a case fails only because of its own
  // change.
  const std::string base = coding::encode(validRecord());
  struct Case {
    const char* name;
    std::string from, to;
    coding::DecodingError::Kind kind;
  };
  // A missing key gives keyNotFound, null for a required key gives valueNotFound, and a wrong JSON
  // type gives typeMismatch, including 1.5 for the integer version.
  const Case cases[] = {
      {"no token", R"("token":"TTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTT",)", "",
       coding::DecodingError::Kind::keyNotFound},
      {"token null", R"("token":"TTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTT")", R"("token":null)",
       coding::DecodingError::Kind::valueNotFound},
      {"version as text", R"("version":1)", R"("version":"1")", coding::DecodingError::Kind::typeMismatch},
      {"version fractional", R"("version":1)", R"("version":1.5)", coding::DecodingError::Kind::typeMismatch},
      {"device a number", R"("device":"0123456789abcdef0123456789abcdef")", R"("device":7)",
       coding::DecodingError::Kind::typeMismatch},
      {"enrolled as text", "}", R"(,"enrolled":"true"})", coding::DecodingError::Kind::typeMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = base;
    // rfind takes the last match; for "}" that is the object's closing brace, where the "enrolled
    // as text" case appends its key.
    const std::size_t at = text.rfind(c.from);
    ASSERT_NE(at, std::string::npos);
    // An empty replacement removes the key. The token pattern includes its trailing comma, so the
    // JSON stays well formed.
    text.replace(at, c.from.size(), c.to);
    try {
      coding::decode<EncryptedCredentials>(text);
      // Reached only if decoding succeeded. Any exception other than DecodingError escapes the
      // loop and fails the test.
      ADD_FAILURE() << "decoded";
    } catch (const coding::DecodingError& e) {
      EXPECT_EQ(e.kind(), c.kind);
    }
  }
  // A top-level array instead of an object is also refused with a DecodingError.
  EXPECT_THROW(coding::decode<EncryptedCredentials>("[]"), coding::DecodingError);
}

}  // namespace
}  // namespace tamrel
