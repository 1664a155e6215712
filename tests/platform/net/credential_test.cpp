// Credential storage: defaults and lists per protection space, which spaces
// differ, what is not kept, and the shared storage until a reset.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/net/credential.h"
#include "platform/net/session.h"
#include "platform/testing/reset.h"

namespace platform::net::test {
namespace {

// Builds a basic-auth https space; the defaults let a test change one field (host, port or realm)
// and compare it with the plain default space.
ProtectionSpace basic_space(std::string host = "intranet.example.org", int port = 443, std::string realm = "staff") {
  return ProtectionSpace{std::move(host), port, "https", std::move(realm), std::string(ProtectionSpace::method_http_basic)};
}

// Keeps the list's order, so the comparisons below check the order of users as well as who is
// listed.
std::vector<std::string> users(const std::vector<Credential>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(*c.user());
  return out;
}

class CredentialTest : public ::testing::Test {
 protected:
  // Resets platform state after each test, so a credential saved to shared storage in one test
  // cannot be seen by the next.
  void TearDown() override { platform::testing::reset(); }
};

TEST_F(CredentialTest, DefaultAndListPerProtectionSpace) {
  CredentialStorage store;
  const auto space = basic_space();
  EXPECT_FALSE(store.default_credential(space).has_value());

  store.set(Credential::for_user("bob", "b1", Credential::for_session), space, false);
  EXPECT_FALSE(store.default_credential(space).has_value());  // listed, not the default
  store.set(Credential::for_user("alice", "a1", Credential::permanent), space, true);
  // Setting a user already listed replaces that entry in place: the list still holds alice then
  // bob, once each, with bob's newer password.
  store.set(Credential::for_user("bob", "b2", Credential::for_session), space, false);  // replaces bob's

  auto def = store.default_credential(space);
  ASSERT_TRUE(def.has_value());
  EXPECT_EQ(*def->user(), "alice");
  auto list = store.credentials(space);
  EXPECT_EQ(users(list), (std::vector<std::string>{"alice", "bob"}));
  EXPECT_EQ(list[1].user_password->second, "b2");

  // Setting an existing user with the default flag moves the default from alice to bob.
  store.set(Credential::for_user("bob", "b3", Credential::for_session), space, true);
  EXPECT_EQ(*store.default_credential(space)->user(), "bob");

  // Removal matches bob even with an empty password and no persistence, and since bob was the
  // default, no default is left.
  store.remove(Credential::for_user("bob", "", Credential::none), space);
  EXPECT_FALSE(store.default_credential(space).has_value());
  EXPECT_EQ(users(store.credentials(space)), std::vector<std::string>{"alice"});
}

// Host and protocol match regardless of case, but a different host, port, realm or authentication
// method is a separate space with its own default and list.
TEST_F(CredentialTest, SpacesAreDistinctByEveryFieldButCaseOfHostAndProtocol) {
  CredentialStorage store;
  store.set(Credential::for_user("u", "p", Credential::for_session), basic_space(), true);

  ProtectionSpace same_upper = basic_space("INTRANET.Example.ORG");
  same_upper.protocol = "HTTPS";
  EXPECT_TRUE(store.default_credential(same_upper).has_value());

  ProtectionSpace digest = basic_space();
  digest.authentication_method = std::string(ProtectionSpace::method_http_digest);
  for (const ProtectionSpace& other : {basic_space("push.example.net"), basic_space("intranet.example.org", 8443),
                                       basic_space("intranet.example.org", 443, "admins"), digest}) {
    EXPECT_FALSE(store.default_credential(other).has_value()) << other.host << ":" << other.port << " " << other.realm;
    EXPECT_TRUE(store.credentials(other).empty());
  }
}

TEST_F(CredentialTest, CredentialsWithoutUserOrPersistenceAreNotKept) {
  CredentialStorage store;
  const auto space = basic_space();
  // Persistence none and a trust credential with no user are both dropped, even when asked to be
  // the default.
  store.set(Credential::for_user("u", "p", Credential::none), space, true);
  store.set(Credential::for_trust(nullptr), space, true);
  EXPECT_FALSE(store.default_credential(space).has_value());
  EXPECT_TRUE(store.credentials(space).empty());
}

TEST_F(CredentialTest, SharedStorageIsOneUntilReset) {
  auto shared = CredentialStorage::shared();
  EXPECT_EQ(shared, CredentialStorage::shared());
  shared->set(Credential::for_user("u", "p", Credential::permanent), basic_space(), true);
  // After this net reset, shared() hands out a new, empty storage, not the one that held the
  // credential.
  platform::net::reset_for_testing();
  auto fresh = CredentialStorage::shared();
  EXPECT_NE(fresh, shared);
  EXPECT_FALSE(fresh->default_credential(basic_space()).has_value());
}

}  // namespace
}  // namespace platform::net::test
