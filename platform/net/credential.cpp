// The credential storage: per protection space (host and protocol compared
// without case), defaults, and the shared storage with its test reset.
#include "platform/net/credential.h"
#include "platform/base/thread_safety.h"

namespace platform::net {

namespace {

// Only the ASCII letters A to Z change; every other byte, including non-ASCII ones, passes through
// as it is.
std::string lower_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The map key for a space. "Example.COM" with "HTTPS" and "example.com" with "https" land in one
// entry, while port, realm and authentication method still compare exactly.
ProtectionSpace key_of(const ProtectionSpace& space) {
  ProtectionSpace k = space;
  k.host = lower_ascii(std::move(k.host));
  k.protocol = lower_ascii(std::move(k.protocol));
  return k;
}

platform::Mutex g_credentials_m;
std::shared_ptr<CredentialStorage> g_credentials GUARDED_BY(g_credentials_m);

}  // namespace

// Made on first use under g_credentials_m. After a reset, the next call makes a new empty storage,
// and holders of the old pointer keep the old one.
std::shared_ptr<CredentialStorage> CredentialStorage::shared() {
  platform::MutexLock lk(g_credentials_m);
  if (!g_credentials) g_credentials = std::make_shared<CredentialStorage>();
  return g_credentials;
}

void reset_credential_storage_for_testing() {
  platform::MutexLock lk(g_credentials_m);
  g_credentials.reset();
}

std::optional<Credential> CredentialStorage::default_credential(const ProtectionSpace& space) const {
  platform::MutexLock lk(m_);
  auto it = spaces_.find(key_of(space));
  // Nullopt when the space has no entry or no default user.
  if (it == spaces_.end() || !it->second.default_user) return std::nullopt;
  auto c = it->second.by_user.find(*it->second.default_user);
  if (c == it->second.by_user.end()) return std::nullopt;
  return c->second;
}

std::vector<Credential> CredentialStorage::credentials(const ProtectionSpace& space) const {
  platform::MutexLock lk(m_);
  std::vector<Credential> out;
  auto it = spaces_.find(key_of(space));
  if (it == spaces_.end()) return out;
  // by_user is a std::map, so the list comes out sorted by user name.
  for (const auto& [user, c] : it->second.by_user) out.push_back(c);
  return out;
}

void CredentialStorage::set(const Credential& credential, const ProtectionSpace& space, bool as_default) {
  // A credential without a user and password, or one with persistence none, is dropped silently.
  if (!credential.user_password || credential.persistence == Credential::none) return;
  const std::string& user = credential.user_password->first;
  platform::MutexLock lk(m_);
  Entry& e = spaces_[key_of(space)];
  e.by_user.insert_or_assign(user, credential);
  // Without as_default, the space's default is left unchanged.
  if (as_default) e.default_user = user;
}

void CredentialStorage::remove(const Credential& credential, const ProtectionSpace& space) {
  if (!credential.user_password) return;
  const std::string& user = credential.user_password->first;
  platform::MutexLock lk(m_);
  auto it = spaces_.find(key_of(space));
  if (it == spaces_.end()) return;
  // Matched by user name only; the password is never compared.
  it->second.by_user.erase(user);
  if (it->second.default_user == user) it->second.default_user.reset();
  // An entry with no credentials left is erased, so spaces_ only holds spaces that still have
  // credentials.
  if (it->second.by_user.empty()) spaces_.erase(it);
}

}  // namespace platform::net
