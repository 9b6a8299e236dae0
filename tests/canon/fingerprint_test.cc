// Fingerprints and state previews. The expected digests were computed
// independently with sha256sum over the exact input text.
#include <string>

#include <gtest/gtest.h>

#include "canon/canon.h"
#include "canon/fingerprint.h"
#include "support/json_text.h"
#include "util/json.h"

namespace orvex {
namespace {

using testkit::parsed;

// Checks the SHA-256 fingerprint of a decision and the short preview stored beside it, both
// derived from the canonical redacted state. The hashed text is the model, the schema's
// id@version, a salt if there is one, and the state, joined by newlines; the preview is the start
// of the state alone. route_schema builds the common schema, and its extra_members are pasted in
// before the closing brace, so they must begin with a comma.
Schema route_schema(std::string_view extra_members = "") {
  Schema schema;
  schema.id = "support.route";
  schema.version = 1;
  schema.document = parsed(std::string(R"({"id": "support.route", "version": 1, "questions": {"queue": {"instructions": "Which team"}},
      "redaction": {"drop": ["ticket_id"], "mask": ["customer.email"], "lowercase": ["priority"],
                    "orderInsensitive": ["tags"]})") +
                           std::string(extra_members) + "}");
  return schema;
}

// Shared by the cases that must hash the same text. A salt that is a number or null counts as no
// salt.
constexpr char kRefundDigest[] = "91d40dac936f2198af6f7002661ac8c352c44160273a2e1464583edecde238db";

TEST(Sha256Hex, known_digests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The length 3 keeps the NUL and the b after it, so a hash that stopped at the NUL would fail
  // here.
  EXPECT_EQ(sha256_hex(std::string("a\0b", 3)), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138");
}

TEST(Fingerprint, input_is_model_key_salt_and_canonical_state) {
  struct Case {
    const char* model;
    const char* extra_members;  // added to the schema document
    const char* state;
    const char* digest;
  };
  // In the first case ticket_id is dropped and the leading spaces are trimmed, which leaves the
  // same state as in the cases after it. A salt gets a line of its own between schema and state.
  // The last state is a bare string, which shows that a state need not be an object.
  const Case cases[] = {
      // "default\nsupport.route@1\n{"body":"Refund please"}", 48 bytes.
      {"default", "", R"({"body": "  Refund please", "ticket_id": "T-9"})", kRefundDigest},
      {"default", R"(, "salt": "")", R"({"body": "Refund please"})", kRefundDigest},
      {"default", R"(, "salt": 5)", R"({"body": "Refund please"})", kRefundDigest},
      {"default", R"(, "salt": null)", R"({"body": "Refund please"})", kRefundDigest},
      // "default\nsupport.route@1\npepper\n{"body":"Refund please"}"
      {"default", R"(, "salt": "pepper")", R"({"body": "Refund please"})",
       "d667a94244b7c0abf245b93f6c070cc8c439d13ac4a44589db5ca12c1633c449"},
      // "default\nsupport.route@1\n"ünïcödé ✓""
      {"default", "", R"("ünïcödé ✓ ")", "76b7afd567b5c2001a232794f2acfcfec2a92bd2f6dec0b333593eb1d0e72696"},
  };
  for (const auto& c : cases) {
    const Schema schema = route_schema(c.extra_members);
    const Json state = parsed(c.state);
    EXPECT_EQ(fingerprint(c.model, schema, state), c.digest) << c.extra_members << " " << c.state;
    // The same digest must come out when the canonical text is already at hand, so the two entry
    // points can replace each other.
    EXPECT_EQ(fingerprint_of_canonical(c.model, schema, canonical_state(schema, state)), c.digest);
  }
}

TEST(Fingerprint, support_ticket_example) {
  // "gpt\nsupport.route@2\n" followed by the canonical state of the ticket.
  Schema schema = route_schema();
  // Only the field changes; the document still says version 1. The hashed text has @2, so the
  // version comes from the field.
  schema.version = 2;
  // The delimiter state is needed because the email value contains a closing parenthesis followed
  // by a quote, which would end a plain raw string early.
  const Json state = parsed(R"state({"ticket_id": "T-1", "createdAt": "2024-05-01T10:00:00Z", "priority": " HIGH ",
      "tags": ["vip", "billing"], "note": "order 123456789, call 555-123-4567",
      "amount": 12.50, "count": 3, "customer": {"email": "(any text)", "plan": "Pro"}})state");
  EXPECT_EQ(fingerprint("gpt", schema, state), "ed0ec8ed3fd673c2c85d6dd3f680fb8a03c73ec2bd98209748c9262beb3f0249");
}

TEST(Fingerprint, what_changes_it_and_what_does_not) {
  const Schema schema = route_schema();
  const Json state = parsed(R"({"body": "Refund please", "n": 1, "customer": {"email": "a", "plan": "Pro"}})");
  const std::string base = fingerprint("default", schema, state);
  // 32 digest bytes give 64 hex digits, in lowercase only.
  ASSERT_EQ(base.size(), 64u);
  EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), std::string::npos);

  Schema other_version = schema;
  other_version.version = 2;
  Schema other_id = schema;
  other_id.id = "support.route2";
  const Schema salted = route_schema(R"(, "salt": "s")");
  EXPECT_NE(fingerprint("default", other_version, state), base);
  EXPECT_NE(fingerprint("default", other_id, state), base);
  EXPECT_NE(fingerprint("default", salted, state), base);
  EXPECT_NE(fingerprint("other", schema, state), base);
  EXPECT_NE(fingerprint("default", schema, parsed(R"({"body": "Refund please", "n": 2, "customer": {"plan": "Pro"}})")),
            base);

  // Each state differs from the base only in ways that must not count: member order, outer spaces,
  // 1 against 1.0 or 1e0, and a masked email of another value or even another type. The nested id
  // and updated_at are ignored although the drop list names only ticket_id.
  const char* same_states[] = {
      R"({"customer": {"plan": "Pro", "email": "b"}, "n": 1.0, "body": "  Refund please\n"})",
      R"({"body": "Refund please", "n": 1, "customer": {"email": "a", "plan": "Pro", "id": 7}, "ticket_id": "x"})",
      R"({"body": "Refund please", "n": 1e0, "customer": {"email": {"x": 1}, "plan": "Pro"}, "updated_at": 5})",
  };
  for (const char* same : same_states) EXPECT_EQ(fingerprint("default", schema, parsed(same)), base) << same;

  // Members of the document other than the id, version, salt and redaction take no part.
  Schema reworded = schema;
  reworded.document["questions"]["queue"]["instructions"] = "Which queue";
  reworded.document["title"] = "anything";
  EXPECT_EQ(fingerprint("default", reworded, state), base);
}

TEST(Preview, cut_after200_characters) {
  struct Case {
    std::string canonical;
    std::string preview;
  };
  const std::string ascii_200(200, 'a');
  // This is 400 bytes long, so a cut made by bytes would keep only 100 of the characters.
  std::string accented_200;  // 200 characters of two bytes each
  for (int i = 0; i < 200; ++i) accented_200 += "\xC3\xA9";
  std::string mixed_199;  // 199 characters of one to four bytes
  // A full group is 10 bytes and 4 characters. 49 groups give 196 characters, and the last one,
  // cut to 6 bytes, adds 3 more: 199. The 200th character in the table is then a four-byte one,
  // which must be kept whole.
  for (int i = 0; i < 50; ++i) mixed_199 += std::string("a\xC3\xA9\xE2\x9C\x93\xF0\x9F\x98\x80").substr(0, i == 49 ? 6 : 10);
  const Case cases[] = {
      {"", ""},
      {"{}", "{}"},
      {ascii_200, ascii_200},
      {ascii_200 + "b", ascii_200},
      {ascii_200 + "bcdef", ascii_200},
      {accented_200, accented_200},
      {accented_200 + "\xC3\xA9", accented_200},
      {mixed_199 + "\xF0\x9F\x98\x80" "\xF0\x9F\x98\x80", mixed_199 + "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(preview_of_canonical(c.canonical), c.preview) << c.canonical.size();
  }
}

TEST(Preview, shows_the_redacted_state) {
  // The salt belongs to the hashed text only; the check for pepper below makes sure it never shows
  // in a preview.
  const Schema schema = route_schema(R"(, "salt": "pepper-salt")");
  const Json state = parsed(R"({"ticket_id": "T-1", "customer": {"email": "x@y.com", "plan": "Pro"},
      "note": "mail jo@example.com or call +1 (555) 123-4567, ref 1234567890", "priority": "HIGH"})");
  const std::string preview = preview_state(schema, state);
  // ticket_id is gone, and the free text in note is redacted although no rule in the schema names
  // it.
  EXPECT_EQ(preview,
            R"({"customer":{"email":"<masked>","plan":"Pro"},)"
            R"("note":"mail <email> or call <phone>, ref <num>","priority":"high"})");
  EXPECT_EQ(preview.find("pepper"), std::string::npos);

  // A long state: the preview is the first 200 characters of the canonical state.
  const Json long_state = parsed(R"({"body": ")" + std::string(300, 'x') + R"("})");
  const std::string canonical = canonical_state(schema, long_state);
  // substr counts bytes, which equals characters here because the text is ASCII. The opening
  // {"body":" takes 9 of the 200, so the preview ends inside the value and is not valid JSON
  // itself.
  EXPECT_EQ(preview_state(schema, long_state), canonical.substr(0, 200));
}

}  // namespace
}  // namespace orvex
