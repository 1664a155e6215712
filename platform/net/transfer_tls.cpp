// TLS trust of a transfer: the server's chain goes to the session's
// challenge handlers, else to the default trust evaluation. A handler's
// answer is not waited for inside the handshake (on the engine's thread):
// the handshake stops, and the hop starts again once the answer is there.
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "platform/net/transfer.h"

namespace platform::net::detail {

namespace {
// The index of the SSL_CTX data naming the session's lane whose connection it is.
int lane_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}
}  // namespace

void Run::claim_tls(void* ctx) {
  if (ctx == trust.ctx) return;
  release_tls();
  trust.ctx = ctx;
  lane->tls_users[ctx] = this;
}

void Run::claim_connection_tls() {
  curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || !info ||
      info->backend != CURLSSLBACKEND_OPENSSL || !info->internals)
    return;
  claim_tls(SSL_get_SSL_CTX(static_cast<SSL*>(info->internals)));
}

void Run::release_tls() {
  if (!trust.ctx) return;
  if (auto it = lane->tls_users.find(trust.ctx); it != lane->tls_users.end() && it->second == this) {
    lane->tls_users.erase(it);
  }
  trust.ctx = nullptr;
}

bool Run::verify_server(X509_STORE_CTX* x) {
  std::vector<std::shared_ptr<security::Certificate>> chain;
  auto add = [&](X509* cert) {
    if (auto c = security::Certificate::from_native(cert)) chain.push_back(std::move(c));
  };
  X509* leaf = X509_STORE_CTX_get0_cert(x);
  if (leaf) add(leaf);
  if (STACK_OF(X509)* rest = X509_STORE_CTX_get0_untrusted(x)) {
    for (int i = 0; i < sk_X509_num(rest); ++i) {
      X509* c = sk_X509_value(rest, i);
      if (leaf && X509_cmp(c, leaf) == 0) continue;
      add(c);
    }
  }
  auto host = req.url->host().value_or("");
  std::shared_ptr<security::Trust> evaluation;
  if (chain.empty() || security::Trust::create(chain, {security::Policy::ssl(true, host)}, &evaluation) != 0 ||
      !evaluation) {
    abort = Abort::trust_failed;
    return false;
  }
  Challenge challenge;
  challenge.space.host = host;
  challenge.space.port = req.url->port().value_or(443);
  challenge.space.protocol = "https";
  challenge.space.authentication_method = std::string(auth_method_server_trust);
  challenge.server_trust = evaluation;

  bool evaluate_default = true;
  bool session_level = core->implements(Callback::session_challenge);
  if (session_level || core->implements(Callback::task_challenge)) {
    // The chain, as the key of the answer asked for it.
    std::string key;
    for (const auto& c : chain) {
      const auto& der = c->der();
      key.append(reinterpret_cast<const char*>(der.data()), der.size());
      key.push_back('\0');
    }
    if (!trust.decided || trust.decided->first != key) {
      trust.decided.reset();
      trust.asked = ask_challenge(challenge, session_level);
      trust.chain = std::move(key);
      abort = Abort::trust_asked;
      return false;
    }
    auto reply = std::move(trust.decided->second);
    trust.decided.reset();
    switch (reply.first) {
      case AuthDisposition::use_credential:
        if (reply.second && reply.second->server_trust) evaluate_default = false;
        break;
      case AuthDisposition::perform_default: break;
      case AuthDisposition::cancel:
      case AuthDisposition::reject_protection_space: abort = Abort::cancelled; return false;
    }
  }
  if (evaluate_default) {
    security::TrustResult result = security::TrustResult::invalid;
    if (evaluation->evaluate(&result) != 0 ||
        (result != security::TrustResult::unspecified && result != security::TrustResult::proceed)) {
      abort = Abort::trust_failed;
      return false;
    }
  }
  X509_STORE_CTX_set_error(x, X509_V_OK);
  return true;
}

int Run::verify_cb(X509_STORE_CTX* x, void*) {
  // The transfer the connection serves now; a check on a connection no
  // transfer uses (a renegotiation while it lies idle) fails. OpenSSL calls
  // inside the handshake that the driving thread's curl call makes.
  if (auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(x, SSL_get_ex_data_X509_STORE_CTX_idx()))) {
    SSL_CTX* ctx = SSL_get_SSL_CTX(ssl);
    if (auto* lane = static_cast<Lane*>(SSL_CTX_get_ex_data(ctx, lane_index()))) {
      lane->baton.assert_held();
      if (auto it = lane->tls_users.find(ctx); it != lane->tls_users.end()) {
        Run& run = *it->second;
        check_run(lane->baton, run);
        if (run.verify_server(x)) return 1;
      }
    }
  }
  X509_STORE_CTX_set_error(x, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

CURLcode Run::ssl_ctx_cb(CURL*, void* ssl_ctx, void* arg) {
  auto& r = *static_cast<Run*>(arg);
  r.lane->baton.assert_held();
  // The context is the new connection's: it names its session's lane for the check.
  SSL_CTX_set_ex_data(static_cast<SSL_CTX*>(ssl_ctx), lane_index(), r.lane);
  r.claim_tls(ssl_ctx);
  SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(ssl_ctx), &Run::verify_cb, nullptr);
  return CURLE_OK;
}

}  // namespace platform::net::detail
