// Canonical private-view paths, addresses and the private-view route test.

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "core/client/built_in.hpp"
#include "core/client/encryption_error.hpp"
#include "core/private/private_view_address.hpp"
#include "platform/errors/error.hpp"

namespace tamrel {
namespace {

// A 32-digit lower-case hex identifier for the routes whose pattern wants one; in the route test a
// 31-digit cut of it makes "projects/<id>" fail to match.
const std::string hex32 = "0123456789abcdef0123456789abcdef";
// The two messages the canonicalizer throws, one for a fault in the path itself and one for a
// fault in a query pair; tables compare them as "error: " plus the message.
const std::string pathError = "Invalid private view path.";
const std::string parameterError = "Invalid private view parameter.";

// The canonical form, or the message it failed with.
std::string canonicalOrError(const std::string& route) {
  // Turns a thrown Error into text so that one table can hold both canonical forms and failures;
  // each failure must also carry domain TamrelEncryption and code 1, so the wrong error kind fails
  // here even when its message matches.
  try {
    return canonicalPrivateViewPath(route);
  } catch (const Error& e) {
    EXPECT_EQ(e.domain(), "TamrelEncryption");
    EXPECT_EQ(e.code(), 1);
    return "error: " + e.message();
  }
}

// One row: an input route and what canonicalOrError must return for it.
struct CanonicalCase {
  std::string route;
  std::string expected;  // canonical form, or "error: " + message
};

// The rows show the rules: the /api/mobile/v1/ prefix is dropped, limit=40 is added only to
// contexts/<id>/messages, listed names are dropped per route, empty values and offset=0 (only the
// exact text "0") vanish, and names sort by scalar after NFC. For example
// "projects?offset=0&query=&id=" leaves only "projects", while "offset=00" stays.
TEST(CanonicalPrivateViewPath, CasesAndIdempotence) {
  // 4,094 'a'. Cutting 4,092 of them gives "x?" + 4,092 + "=1" = 4,096 characters, which passes;
  // cutting 4,093 gives 4,097, which fails, with or without the prefix.
  const std::string longName(4096 - 2, 'a');
  std::string accents;  // 4,096 "é": 4,096 characters, 8,192 bytes
  // Exactly at the 4,096 limit in characters; one more "é" fails, though the bytes were already
  // 8,192.
  for (int i = 0; i < 4096; ++i) accents += "\xC3\xA9";
  const CanonicalCase cases[] = {
      // Prefix, default limit, ignored names.
      {"/api/mobile/v1/contexts/AB12CD/messages", "contexts/AB12CD/messages?limit=40"},
      {"contexts/AB12CD/messages?limit=40", "contexts/AB12CD/messages?limit=40"},
      {"contexts/AB12CD/messages?limit=10&since=5", "contexts/AB12CD/messages?limit=10"},
      {"contexts/AB12CD/messages?since=1&wait=2&signal=3&delta=4",
       "contexts/AB12CD/messages?limit=40"},
      {"contexts/AB12CD/messages/live?after=9&wait=25", "contexts/AB12CD/messages/live"},
      {"contexts/ab12cd/messages", "contexts/ab12cd/messages"},
      {"contexts/AB12CD/messages?after=3", "contexts/AB12CD/messages?after=3&limit=40"},
      {"shared-projects/" + hex32 + "/conversation?limit=5",
       "shared-projects/" + hex32 + "/conversation"},
      {"projects?limit=5", "projects?limit=5"},
      // Empty values and the default offset.
      {"projects?offset=0&query=&id=", "projects"},
      {"projects?offset=00", "projects?offset=00"},
      {"projects?query=a", "projects?query=a"},
      // Order of names: by scalar, so upper case first.
      {"x?b=2&a=1", "x?a=1&b=2"},
      {"x?a=1&B=2", "x?B=2&a=1"},
      // By the names' NFC forms: a decomposed "é" sorts as U+00E9, after "f", and keeps its
      // own bytes in the path.
      {"x?e\xCC\x81=1&f=2", "x?f=2&e%CC%81=1"},
      // One encoding of spaces, escapes and non-ASCII.
      {"x?q=a+b", "x?q=a+b"},
      {"x?q=a%20b", "x?q=a+b"},
      {"x?q=a b", "x?q=a+b"},
      {"x?q=a%2Bb", "x?q=a%2Bb"},
      {"x?t=10:00", "x?t=10%3A00"},
      {"x?q=%C3%A9", "x?q=%C3%A9"},
      {"x?q=%c3%a9", "x?q=%C3%A9"},
      {"x?q=\xC3\xA9", "x?q=%C3%A9"},
      {"x?a=1=2", "x?a=1%3D2"},
      {"x?a=..", "x?a=.."},
      {"x?", "x"},
      {"", ""},
      // Query faults.
      {"x?a=1&", "error: " + parameterError},
      {"x?a=1&&b=2", "error: " + parameterError},
      {"x?flag", "error: " + parameterError},
      {"x?wait=1&wait=2", "error: " + parameterError},
      {"x?a=1&%61=2", "error: " + parameterError},
      {"x?a=%ZZ", "error: " + parameterError},
      {"x?a=%C3", "error: " + parameterError},
      {"x?e\xCC\x81=1&\xC3\xA9=2", "error: " + parameterError},
      // Path faults.
      {"a?b?c", "error: " + pathError},
      {"/contexts", "error: " + pathError},
      {"contexts/../x", "error: " + pathError},
      {"x%2Fy", "error: " + pathError},
      {"files/a:b", "error: " + pathError},
      {"x?a=#", "error: " + pathError},
      {"x?a=\\", "error: " + pathError},
      {"x?a=1\n", "error: " + pathError},
      {"x?a=1\r", "error: " + pathError},
      {std::string("x?a=\0", 5), "error: " + pathError},
      {"x\xFF", "error: " + pathError},
      // Length, counted after the prefix.
      {"x?" + longName.substr(0, 4096 - 4) + "=1", "x?" + longName.substr(0, 4096 - 4) + "=1"},
      {"/api/mobile/v1/x?" + longName.substr(0, 4096 - 4) + "=1",
       "x?" + longName.substr(0, 4096 - 4) + "=1"},
      {"x?" + longName.substr(0, 4096 - 3) + "=1", "error: " + pathError},
      // Characters, not bytes.
      {accents, accents},
      {accents + "\xC3\xA9", "error: " + pathError},
  };
  // Every accepted result is canonicalized a second time and must come back unchanged, so forms
  // such as "+" for a space or upper-case escapes must be stable under a second pass.
  for (const CanonicalCase& c : cases) {
    // Routes are cut to 80 characters in the trace so the long rows stay readable.
    SCOPED_TRACE(c.route.size() > 80 ? c.route.substr(0, 80) + "..." : c.route);
    std::string canonical = canonicalOrError(c.route);
    EXPECT_EQ(canonical, c.expected);
    // Error texts are not routes, so only successes are fed back in.
    if (!canonical.starts_with("error: ")) {
      EXPECT_EQ(canonicalOrError(canonical), canonical);
    }
  }
}

// The limit is counted on the input, so idempotence holds only below it: each "é" becomes
// "%C3%A9", six characters, making "x?q=" plus 2,000 of them 4 + 12,000 = 12,004 characters, which
// a second pass rejects.
TEST(CanonicalPrivateViewPath, LimitAppliesAgainToTheEncodedForm) {
  // 2,000 "é" are 2,000 characters before encoding and 12,000 after.
  std::string value;
  for (int i = 0; i < 2000; ++i) value += "\xC3\xA9";
  // Not wrapped, so a throw here fails the test outright.
  std::string canonical = canonicalPrivateViewPath("x?q=" + value);
  EXPECT_EQ(canonical.size(), 4u + 6 * 2000);
  EXPECT_EQ(canonicalOrError(canonical), "error: " + pathError);
}

// Matching is case-sensitive and exact, a duplicate query name gives false instead of throwing,
// and a bare leading slash without the full prefix does not match.
TEST(IsPrivateViewPath, FixedRoutesAndPattern) {
  // 180 is the longest file name that matches; one more 'a' fails.
  const std::string name180(180, 'a');
  const std::pair<std::string, bool> cases[] = {
      {"widgets", true},
      {"/api/mobile/v1/widgets", true},
      {"contexts?scope=standard", true},
      {"desktop/devices", true},
      {"contexts/AB12CD/messages?since=3", true},
      {"contexts/AB12CD/messages/live", true},
      {"contexts/AB12CD/files/" + name180, true},
      {"contexts/AB12CD/projects/native-" + hex32 + "/dashboard-data", true},
      {"contexts/AB12CD/questions/" + hex32 + "/design", true},
      {"shared-projects/" + hex32 + "/design-history", true},
      {"notes/abcdefab-cdef-abcd-efab-cdefabcdefab", true},
      {"tool-settings/AB12CD", true},
      {"binding/native-" + hex32, true},
      {"contexts/ab12cd/messages", false},
      {"contexts/AB12CD/files/" + name180 + "a", false},
      {"widgets/extra", false},
      {"Widgets", false},
      {"shared-projects/" + hex32 + "/designs", false},
      {"projects/" + hex32.substr(0, 31), false},
      {"xcontexts/AB12CD/media", false},
      {"", false},
      {"widgets?a=1&a=2", false},
      {"/widgets", false},
  };
  // Each route is traced so a failing row can be found.
  for (const auto& [route, expected] : cases) {
    SCOPED_TRACE(route);
    EXPECT_EQ(isPrivateViewPath(route), expected);
  }
}

// A fixed record for the test vector; the device, the account and the private key each change the
// address, as BoundToDeviceAndAccount checks, so editing any of them changes the expected hex
// below.
EncryptedCredentials vectorRecord() {
  EncryptedCredentials keys;
  keys.version = 1;
  keys.device = "00112233445566778899aabbccddeeff";
  // FailuresInOrder shows a server key that is not base64 fails with "Invalid encryption key."
  keys.serverKey = std::string(built_in::defaultServerKey);
  keys.privateKey = "AQBPDPPGJosQGbeWIF8RUIWUAkTEOslSROadLV6rVfP=";  // bytes 1 to 32
  keys.accountID = "acct-vector";
  return keys;
}

// Unlike canonicalOrError, only the message is compared, not the domain or code.
std::string addressOrError(const std::string& route, const EncryptedCredentials& keys) {
  try {
    return privateViewAddress(route, keys);
  } catch (const Error& e) {
    return "error: " + e.message();
  }
}

// The address is taken over the canonical form: the prefixed route with limit=40 and an ignored
// wait gives the same hex as the bare route.
TEST(PrivateViewAddress, FixedVector) {
  // Computed apart from this code (X25519, HKDF-SHA256 and HMAC-SHA256 of another library).
  EncryptedCredentials keys = vectorRecord();
  EXPECT_EQ(privateViewAddress("contexts/AB12CD/messages", keys),
            "a0a3ea47004cda07a9c1db03a43a73a5ce648ce19d10f3632fe6854a0426169c");
  EXPECT_EQ(privateViewAddress("/api/mobile/v1/contexts/AB12CD/messages?limit=40&wait=3", keys),
            "a0a3ea47004cda07a9c1db03a43a73a5ce648ce19d10f3632fe6854a0426169c");
  EXPECT_EQ(privateViewAddress("widgets", keys),
            "47869fe029fcf26382bd856cd30acef9db3e37af743f115d095edb4a6187b190");
}

// The same inputs always give the same address, and changing any one of device, account or private
// key, or the route, gives a different one.
TEST(PrivateViewAddress, BoundToDeviceAndAccount) {
  EncryptedCredentials keys = vectorRecord();
  const std::string base = privateViewAddress("widgets", keys);
  EXPECT_EQ(privateViewAddress("widgets", keys), base);

  EncryptedCredentials otherDevice = keys;
  otherDevice.device = "ffeeddccbbaa99887766554433221100";
  EncryptedCredentials otherAccount = keys;
  otherAccount.accountID = "acct-other";
  EncryptedCredentials otherKey = keys;
  otherKey.privateKey = "AgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4fICE=";  // bytes 2 to 33
  // Each record differs from keys in one field only.
  for (const EncryptedCredentials* other : {&otherDevice, &otherAccount, &otherKey}) {
    EXPECT_NE(privateViewAddress("widgets", *other), base);
  }
  EXPECT_NE(privateViewAddress("widgets", keys), privateViewAddress("workspace", keys));
}

// The checks run in a fixed order: account, then key decoding, then the route, and the first fault
// wins.
TEST(PrivateViewAddress, FailuresInOrder) {
  EncryptedCredentials noAccount = vectorRecord();
  noAccount.accountID.reset();
  EncryptedCredentials badBase64 = vectorRecord();
  badBase64.serverKey = "not base64";
  EncryptedCredentials shortKey = vectorRecord();
  shortKey.privateKey = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHw==";  // 31 bytes

  // Without an account nothing else is looked at, not even the route.
  EXPECT_EQ(addressOrError("a?b?c", noAccount), "error: Sign in first.");
  // The key is checked before the route; otherwise "a?b?c" would give the path message.
  EXPECT_EQ(addressOrError("a?b?c", badBase64), "error: Invalid encryption key.");
  // Only the failure is required here; its message is not fixed.
  EXPECT_NE(addressOrError("widgets", shortKey).find("error: "), std::string::npos);
  // With valid keys the route's own faults come through.
  EXPECT_EQ(addressOrError("a?b?c", vectorRecord()), "error: " + pathError);
  EXPECT_EQ(addressOrError("x?flag", vectorRecord()), "error: " + parameterError);
}

}  // namespace
}  // namespace tamrel
