// RSA keys: the PKCS#1 external form, generation parameters, and key pairs
// stored in the keychain under their tags.
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/security/certificate.h"
#include "platform/security/key.h"
#include "platform/security/keychain.h"
#include "testing/fakes/tls_authority.h"
#include "tests/platform/security/fixture.h"

namespace platform::security::test {
namespace {

using foundation::Bytes;
using foundation::Dict;
using foundation::to_bytes;
using foundation::Value;

// Tests RSA keys: one key pair is generated for the whole binary and shared. Its external forms
// are parsed with OpenSSL's ASN.1 decoder to show they are PKCS#1 and parse back, while malformed
// forms and bad generation parameters are refused. Key items are then added to, read from, damaged
// in and deleted from the keychain of a temporary device that SetUp boots. key_string turns the kc
// string_view constants into std::string dictionary keys, parse_sequence reduces DER to element
// types and INTEGER hex, and pair_parameters builds the generation request.
std::string key_string(std::string_view v) { return std::string(v); }

// The top-level DER SEQUENCE as a list of its elements; empty when it is not one.
struct Sequence {
  // The ASN.1 type of each element, in order.
  std::vector<int> types;
  // Only INTEGER elements add an entry, so indexes match types only when every element is an
  // INTEGER.
  std::vector<std::string> integers;   // hex of each INTEGER element
};

// Fills out only when the whole input is a single SEQUENCE; anything that fails to parse or leaves
// bytes over gives an empty result.
Sequence parse_sequence(const Bytes& der) {
  Sequence out;
  const unsigned char* p = der.data();
  // d2i moves p past the bytes it consumed; the next check compares p with the end of der.
  ASN1_SEQUENCE_ANY* seq = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(der.size()));
  if (!seq) return out;
  // For example, a valid SEQUENCE followed by one extra byte parses, but p stops one byte short of
  // the end, so out stays empty.
  if (p == der.data() + der.size()) {
    for (int i = 0; i < sk_ASN1_TYPE_num(seq); ++i) {
      const ASN1_TYPE* t = sk_ASN1_TYPE_value(seq, i);
      out.types.push_back(t->type);
      if (t->type == V_ASN1_INTEGER) {
        BIGNUM* bn = ASN1_INTEGER_to_BN(t->value.integer, nullptr);
        // BN_bn2hex prints whole bytes in uppercase hex without leading zero bytes, so 65537
        // becomes "010001" and zero becomes "0".
        char* hex = BN_bn2hex(bn);
        out.integers.emplace_back(hex);
        // Both the string and the BIGNUM belong to this code and are freed with OpenSSL's own
        // functions.
        OPENSSL_free(hex);
        BN_free(bn);
      }
    }
  }
  // Frees the stack and each element, whether or not the length check passed.
  sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
  return out;
}

// Asks for a 2048-bit RSA pair with a shared label and separate tags and labels per key; permanent
// set to true makes generation depend on the keychain, as the last test shows.
Dict pair_parameters(bool permanent) {
  return Dict{{key_string(kc::key_type), key_string(kc::key_type_rsa)},
              {key_string(kc::key_size), 2048},
              {key_string(kc::label), "Key Pair"},
              {key_string(kc::is_permanent), permanent},
              {key_string(kc::private_key_attrs),
               Dict{{key_string(kc::application_tag), to_bytes("tag.private")}, {key_string(kc::label), "Private Key"}}},
              {key_string(kc::public_key_attrs),
               Dict{{key_string(kc::application_tag), to_bytes("tag.public")}, {key_string(kc::label), "Public Key"}}}};
}

// One RSA pair for the whole binary: generation is the slow part.
struct Pair {
  // Both stay null if generation fails.
  std::shared_ptr<Key> pub, priv;
};
const Pair& shared_pair() {
  // Generated once, on first use, and reused by every later test; a failure is reported by the
  // EXPECT inside whichever test calls first.
  static const Pair pair = [] {
    Pair p;
    EXPECT_EQ(generate_key_pair(pair_parameters(false), &p.pub, &p.priv), 0);
    return p;
  }();
  return pair;
}

TEST(Key, ExternalFormIsPkcs1AndParsesBack) {
  const Pair& pair = shared_pair();
  // Later steps dereference these without checks, so a failed generation stops the test here.
  ASSERT_TRUE(pair.pub && pair.priv);
  EXPECT_EQ(pair.pub->key_class(), KeyClass::public_);
  EXPECT_EQ(pair.priv->key_class(), KeyClass::private_);
  EXPECT_EQ(pair.pub->bits(), 2048);
  EXPECT_EQ(pair.priv->bits(), 2048);

  // RSAPublicKey ::= SEQUENCE { modulus INTEGER, publicExponent INTEGER } -- not
  // SubjectPublicKeyInfo, whose first element is the algorithm SEQUENCE.
  const Bytes pub_der = pair.pub->external_representation();
  const Sequence pub_seq = parse_sequence(pub_der);
  ASSERT_EQ(pub_seq.types, (std::vector<int>{V_ASN1_INTEGER, V_ASN1_INTEGER}));
  EXPECT_EQ(pub_seq.integers[1], "010001");
  // 2048 bits are 256 bytes, which BN_bn2hex prints as 512 hex digits.
  EXPECT_EQ(pub_seq.integers[0].size(), 512u);   // 2048-bit modulus

  // RSAPrivateKey ::= SEQUENCE { version 0, n, e, d, p, q, dp, dq, qinv }
  const Bytes priv_der = pair.priv->external_representation();
  const Sequence priv_seq = parse_sequence(priv_der);
  // Nine INTEGERs, so integers also has nine entries and the indexes below are valid.
  ASSERT_EQ(priv_seq.types, std::vector<int>(9, V_ASN1_INTEGER));
  EXPECT_EQ(priv_seq.integers[0], "0");
  // Index 1, after the version, holds the same modulus as the public key's index 0.
  EXPECT_EQ(priv_seq.integers[1], pub_seq.integers[0]);

  auto pub_again = Key::from_external(KeyClass::public_, pub_der);
  auto priv_again = Key::from_external(KeyClass::private_, priv_der);
  ASSERT_TRUE(pub_again && priv_again);
  // Re-encoding a parsed key gives back exactly the same bytes.
  EXPECT_EQ(pub_again->external_representation(), pub_der);
  EXPECT_EQ(priv_again->external_representation(), priv_der);
  EXPECT_EQ(pub_again->bits(), 2048);
  // Equality compares the public halves: a private key equals its public key.
  EXPECT_TRUE(*pub_again == *pair.pub);
  EXPECT_TRUE(*priv_again == *pair.pub);
}

TEST(Key, MalformedExternalFormsGiveNoKey) {
  const Pair& pair = shared_pair();
  const Bytes pub = pair.pub->external_representation();
  const Bytes priv = pair.priv->external_representation();
  // Each variant changes one thing about an otherwise valid public encoding.
  Bytes trailing = pub;
  trailing.push_back(0);
  Bytes truncated(pub.begin(), pub.end() - 1);
  Bytes flipped_tag = pub;
  flipped_tag[0] = 0x31;   // SET instead of SEQUENCE
  // SubjectPublicKeyInfo prefix for RSA: the form an SPKI encoder would produce.
  Bytes spki{0x30, 0x82, 0x01, 0x22, 0x30, 0x0d, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7,
             0x0d, 0x01, 0x01, 0x01, 0x05, 0x00, 0x03, 0x82, 0x01, 0x0f, 0x00};
  // Prefix plus the PKCS#1 bytes forms a whole SPKI structure around the same key, which
  // from_external must still refuse.
  spki.insert(spki.end(), pub.begin(), pub.end());

  struct Case {
    const char* what;
    KeyClass key_class;
    Bytes der;
  };
  const std::vector<Case> cases = {
      {"empty", KeyClass::public_, {}},
      {"garbage", KeyClass::public_, to_bytes("not a key at all")},
      {"trailing byte", KeyClass::public_, trailing},
      {"truncated", KeyClass::public_, truncated},
      {"wrong outer tag", KeyClass::public_, flipped_tag},
      {"SPKI instead of PKCS#1", KeyClass::public_, spki},
      {"public DER as private", KeyClass::private_, pub},
      {"private DER as public", KeyClass::public_, priv},
      {"a lone NULL", KeyClass::public_, Bytes{0x05, 0x00}},
      {"huge length", KeyClass::private_, Bytes{0x30, 0x84, 0x7f, 0xff, 0xff, 0xff, 0x02}},
  };
  // Every case must give nullptr rather than a partly parsed key.
  for (const Case& c : cases) EXPECT_EQ(Key::from_external(c.key_class, c.der), nullptr) << c.what;
}

TEST(Key, GenerationParameters) {
  std::shared_ptr<Key> pub, priv;
  struct Case {
    const char* what;
    Dict parameters;
  };
  // Each set must return -50 and leave both outputs null; a size given as text is refused, not
  // converted.
  const std::vector<Case> refused = {
      {"no type", Dict{{key_string(kc::key_size), 2048}}},
      {"EC type", Dict{{key_string(kc::key_type), "73"}, {key_string(kc::key_size), 256}}},
      {"odd size", Dict{{key_string(kc::key_type), key_string(kc::key_type_rsa)}, {key_string(kc::key_size), 1000}}},
      {"size as text", Dict{{key_string(kc::key_type), key_string(kc::key_type_rsa)}, {key_string(kc::key_size), "2048"}}},
      {"attribute set that is no dictionary",
       Dict{{key_string(kc::key_type), key_string(kc::key_type_rsa)}, {key_string(kc::private_key_attrs), "tag"}}},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(generate_key_pair(c.parameters, &pub, &priv), -50) << c.what;
    EXPECT_FALSE(pub || priv) << c.what;
  }
  // A null output pointer gets the same status even with valid parameters.
  EXPECT_EQ(generate_key_pair(pair_parameters(false), nullptr, &priv), -50);
}

class KeyPairKeychainTest : public DeviceTest {
 protected:
  // The base SetUp creates the temporary device, which has to exist before it can be booted.
  void SetUp() override {
    DeviceTest::SetUp();
    boot_device();
  }
  // Matches RSA key items by application tag; tests add return or limit keys to it with with.
  static Dict by_tag(const char* tag) {
    return Dict{{key_string(kc::class_), key_string(kc::class_key)},
                {key_string(kc::application_tag), to_bytes(tag)},
                {key_string(kc::key_type), key_string(kc::key_type_rsa)}};
  }
  // Takes d by value and returns the changed copy, so calls can be nested and the original is left
  // as it was.
  static Dict with(Dict d, std::string_view key, Value value) {
    d.set(key_string(key), std::move(value));
    return d;
  }
};

TEST_F(KeyPairKeychainTest, PermanentPairIsStoredUnderItsTags) {
  std::shared_ptr<Key> pub, priv;
  ASSERT_EQ(generate_key_pair(pair_parameters(true), &pub, &priv), 0);

  Value attributes;
  // return_attributes puts the stored attribute dictionary into attributes.
  ASSERT_EQ(item_copy_matching(with(by_tag("tag.private"), kc::return_attributes, true), &attributes), 0);
  EXPECT_EQ(attributes[kc::label], Value("Private Key"));   // the per-key set wins over the shared label
  EXPECT_EQ(attributes[kc::key_class], Value("1"));
  EXPECT_EQ(attributes[kc::key_size], Value(2048));
  EXPECT_EQ(attributes[kc::is_permanent], Value(true));
  // The store sets the modification date itself.
  EXPECT_TRUE(attributes[kc::modification_date].is_date());

  // Data is the external form; a reference is a key object equal to the generated one.
  Value data, ref;
  ASSERT_EQ(item_copy_matching(with(by_tag("tag.public"), kc::return_data, true), &data), 0);
  EXPECT_EQ(data, Value(pub->external_representation()));
  ASSERT_EQ(item_copy_matching(with(by_tag("tag.private"), kc::return_ref, true), &ref), 0);
  auto stored_private = ref.object<Key>();
  ASSERT_TRUE(stored_private);
  EXPECT_EQ(stored_private->key_class(), KeyClass::private_);
  // Compared by external form because == looks only at the public halves and would also match the
  // public key.
  EXPECT_EQ(stored_private->external_representation(), priv->external_representation());

  // Re-storing a reference under another tag (a tag migration), then finding it by reference.
  ASSERT_EQ(item_add(Dict{{key_string(kc::class_), key_string(kc::class_key)},
                          {key_string(kc::application_tag), to_bytes("tag.new")},
                          {key_string(kc::value_ref), Value::object(pub)}}),
            0);
  // The key stored by reference under tag.new reads back with the same external form as
  // tag.public.
  Value moved;
  ASSERT_EQ(item_copy_matching(with(by_tag("tag.new"), kc::return_data, true), &moved), 0);
  EXPECT_EQ(moved, data);
  // Adding the same key under the same tag again is refused.
  EXPECT_EQ(item_add(Dict{{key_string(kc::class_), key_string(kc::class_key)},
                          {key_string(kc::application_tag), to_bytes("tag.new")},
                          {key_string(kc::value_ref), Value::object(pub)}}),
            -25299);
  // Searching by value_ref with match_limit_all returns every item holding that key, whatever its
  // tag.
  EXPECT_EQ(item_copy_matching(Dict{{key_string(kc::class_), key_string(kc::class_key)}, {key_string(kc::value_ref), Value::object(pub)},
                                    {key_string(kc::match_limit), key_string(kc::match_limit_all)}, {key_string(kc::return_attributes), true}},
                               &moved),
            0);
  ASSERT_TRUE(moved.array());
  EXPECT_EQ(moved.array()->size(), 2u);   // public items under "tag.public" and "tag.new"

  // A query with only the class deletes every key item, private ones included, so the tag lookup
  // afterwards finds nothing.
  EXPECT_EQ(item_delete(Dict{{key_string(kc::class_), key_string(kc::class_key)}}), 0);
  EXPECT_EQ(item_copy_matching(by_tag("tag.public"), nullptr), -25300);
}

TEST_F(KeyPairKeychainTest, KeyItemsFromDataAreChecked) {
  const Pair& pair = shared_pair();
  // A key item with only a tag; each case adds the parts it tests.
  const Dict base{{key_string(kc::class_), key_string(kc::class_key)}, {key_string(kc::application_tag), to_bytes("t")}};
  struct Case {
    const char* what;
    Dict attributes;
    Status expected;
  };
  // Only the last case is stored, so the lookup by tag t below finds that public key.
  const std::vector<Case> cases = {
      {"neither data nor reference", base, -50},
      {"data without key class", with(base, kc::value_data, pair.pub->external_representation()), -50},
      {"undecodable key data",
       with(with(base, kc::value_data, to_bytes("junk")), kc::key_class, "0"), -26275},
      {"reference that is no key", with(base, kc::value_ref, Value::object(std::make_shared<int>(1))), -50},
      {"public key data", with(with(base, kc::value_data, pair.pub->external_representation()), kc::key_class, "0"),
       0},
  };
  for (const Case& c : cases) EXPECT_EQ(item_add(c.attributes), c.expected) << c.what;
  Value stored;
  ASSERT_EQ(item_copy_matching(with(with(by_tag("t"), kc::return_ref, true), kc::return_attributes, true), &stored),
            0);
  ASSERT_TRUE(stored[kc::value_ref].object<Key>());
  EXPECT_TRUE(*stored[kc::value_ref].object<Key>() == *pair.pub);
  EXPECT_EQ(stored[kc::key_type], Value("42"));   // derived from the key

  // One tag may hold several keys of a class; the same key twice is a duplicate.
  ::testing::fakes::TlsAuthority authority;
  // The fake authority's root certificate supplies a key that is not pair.pub to store under the
  // same tag.
  auto ec_key = Certificate::from_der(authority.root_der())->public_key();
  ASSERT_TRUE(ec_key);
  EXPECT_EQ(item_add(with(base, kc::value_ref, Value::object(ec_key))), 0);
  EXPECT_EQ(item_add(with(base, kc::value_ref, Value::object(ec_key))), -25299);
  EXPECT_EQ(item_add(with(base, kc::value_ref, Value::object(pair.priv))), 0);   // other key class
}

TEST_F(KeyPairKeychainTest, CorruptKeyDataReadsAsDecodeError) {
  // A stored key whose bytes were damaged on disk.
  ASSERT_EQ(item_add(Dict{{key_string(kc::class_), key_string(kc::class_key)},
                          {key_string(kc::application_tag), to_bytes("t")},
                          {key_string(kc::value_ref), Value::object(shared_pair().pub)}}),
            0);
  // Reads the keychain's backing plist directly to damage the bytes of the single stored item.
  const fs::path file = device_ / "Keychain" / "keychain.plist";
  auto items = foundation::plist::read_file(file);
  ASSERT_TRUE(items.has_value());
  foundation::Array array = *items->array();
  // The item and array are copies, so both are written back and the file is replaced atomically.
  foundation::Dict item = *array[0].dict();
  item.set(key_string(kc::value_data), to_bytes("damaged"));
  array[0] = item;
  ASSERT_TRUE(foundation::plist::write_file_atomically(Value(array), file).has_value());

  Value out;
  // A reference needs the bytes decoded and fails; data returns the damaged bytes unchanged.
  EXPECT_EQ(item_copy_matching(with(by_tag("t"), kc::return_ref, true), &out), -26275);
  EXPECT_EQ(item_copy_matching(with(by_tag("t"), kc::return_data, true), &out), 0);
  EXPECT_EQ(out, Value(to_bytes("damaged")));
}

TEST_F(KeyPairKeychainTest, PermanentPairNeedsTheKeychain) {
  // Resets the platform booted in SetUp so that it can be booted again with another profile.
  platform::testing::reset();
  os::DeviceProfile profile;
  profile.keychain_entitlement = false;
  boot_device(profile);
  std::shared_ptr<Key> pub, priv;
  // Without the keychain entitlement a permanent pair fails and neither key is handed out.
  EXPECT_EQ(generate_key_pair(pair_parameters(true), &pub, &priv), -34018);
  EXPECT_FALSE(pub || priv);
}

}  // namespace
}  // namespace platform::security::test
