// Redirects and authentication of a transfer: the next hop's request, the
// delegate's answers, the credentials to send.
#include <tuple>

#include "platform/net/transfer.h"

namespace platform::net::detail {

namespace {

// Counted against `redirects` in after_hop before each redirect is followed. So 16 redirects are
// followed, and a 17th redirect response ends the run with http_too_many_redirects.
constexpr std::size_t kMaxRedirects = 16;

// Strips spaces, tabs, CR and LF from both ends, so a Location of " /next\r\n" parses as "/next".
std::string_view trim_value(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Scheme, host and effective port: a move to any other keeps no credential.
std::tuple<std::string, std::string, int> origin_of(const Url& url) {
  auto scheme = lower(url.scheme().value_or(""));
  int port = url.port().value_or(scheme == "https" ? 443 : scheme == "http" ? 80 : -1);
  return {std::move(scheme), lower(url.host().value_or("")), port};
}
}  // namespace

std::optional<Request> Run::redirected_request() {
  auto location = block_headers().get("Location");
  // A relative Location is resolved against the current URL. A missing or unparsable one gives
  // nullopt, and after_hop then delivers the redirect response itself as the final one.
  auto next_url = location ? Url::parse(trim_value(*location), *req.url) : std::nullopt;
  if (!next_url) return std::nullopt;
  Request next = req;
  next.url = next_url;
  const int status = block.status;
  // 301 and 302 turn only POST into GET, and 303 turns every method but HEAD into GET. 307 and 308
  // keep the method, the body and the body headers unchanged.
  bool to_get = ((status == 301 || status == 302) && req.method == "POST") || (status == 303 && req.method != "HEAD");
  if (to_get) {
    next.method = status == 303 && req.method == "HEAD" ? "HEAD" : "GET";
    // Both body sources and the headers that describe a body go. The transfer's body kind is set
    // to none as well, so the next hop sends no body.
    next.body.reset();
    next.body_stream.reset();
    for (auto name : {"Content-Type", "Content-Length", "Content-Encoding", "Transfer-Encoding"})
      next.headers.remove(name);
    tr.body = Transfer::Body::none;
  }
  // The whole tuple is compared. Resetting auth.credential too keeps a credential chosen in
  // decide_auth from being sent to the new origin.
  if (origin_of(*req.url) != origin_of(*next_url)) {
    // Credentials set on the request stay with their host.
    next.headers.remove("Authorization");
    next.headers.remove("Proxy-Authorization");
    next.headers.remove("Cookie");
    auth.credential.reset();
  }
  return next;
}

void Run::handle_auth() {
  // A 407 comes from a proxy, so the offer is read from Proxy-Authenticate instead of
  // WWW-Authenticate.
  bool proxy = block.status == 407;
  auto offer = parse_auth_offer(block_headers().get(proxy ? "Proxy-Authenticate" : "WWW-Authenticate").value_or(""));
  // Every non-redirect response from after_hop comes through here. When no basic or digest offer
  // parses (header absent or another scheme), the response is delivered as the final one.
  if (!offer) return deliver_block([this]() REQUIRES(lane->baton) { finish(std::nullopt); });
  Challenge challenge;
  challenge.space.host = req.url->host().value_or("");
  challenge.space.port = req.url->port().value_or(req.url->scheme() == "https" ? 443 : 80);
  challenge.space.protocol = req.url->scheme().value_or("http");
  challenge.space.realm = offer->realm;
  challenge.space.authentication_method =
      std::string(offer->scheme == "digest" ? auth_method_digest : auth_method_basic);
  // The number of credentials already tried in this run, so a handler can see how many have
  // failed.
  challenge.previous_failure_count = auth.rounds;
  challenge.failure_response = response_now();
  const long scheme = offer->scheme == "digest" ? CURLAUTH_DIGEST : CURLAUTH_BASIC;
  // Without a task-level challenge handler, only the stored default credential can be used.
  if (!core->implements(Callback::task_challenge)) return decide_auth(std::nullopt, false, challenge, scheme);
  const auto asked = deadline_now();
  await<ChallengeReply>(asked, ask_challenge(challenge, false),
                        [this, challenge, scheme](std::optional<ChallengeReply> reply) REQUIRES(lane->baton) {
                          // No reply before the deadline ends the run with abort_error.
                          if (!reply) return finish(abort_error(CURLE_OK));
                          decide_auth(reply, true, challenge, scheme);
                        });
}

void Run::decide_auth(const std::optional<ChallengeReply>& reply, bool asked, const Challenge& challenge, long scheme) {
  std::optional<std::pair<std::string, std::string>> use;
  // Stays true unless the delegate supplies a credential. So perform_default, or no delegate being
  // asked, falls through to the stored default.
  bool default_handling = true;
  if (asked && reply) {
    switch (reply->first) {
      case AuthDisposition::use_credential:
        default_handling = false;
        // use_credential without a user and password leaves `use` empty and skips the default, so
        // the response is delivered.
        if (reply->second && reply->second->user_password) {
          use = reply->second->user_password;
          // Stored under the challenge's protection space unless its persistence is none.
          if (reply->second->persistence != Credential::none) {
            CredentialStorage::shared()->set(*reply->second, challenge.space, true);
          }
        }
        break;
      case AuthDisposition::perform_default: break;
      case AuthDisposition::cancel: return finish(url_error(ue::cancelled, {}, req.url));
      case AuthDisposition::reject_protection_space:
        return deliver_block([this]() REQUIRES(lane->baton) { finish(std::nullopt); });
    }
  }
  // default_tried offers the stored default at most once per run. If it is rejected, the next 401
  // or 407 is delivered instead of asked again.
  if (default_handling && !auth.default_tried) {
    auth.default_tried = true;
    if (auto stored = CredentialStorage::shared()->default_credential(challenge.space);
        stored && stored->user_password) {
      use = stored->user_password;
    }
  }
  if (!use) return deliver_block([this]() REQUIRES(lane->baton) { finish(std::nullopt); });
  auth.credential = use;
  auth.scheme = scheme;
  // rounds becomes the next challenge's previous_failure_count.
  ++auth.rounds;
  next_hop();
}

void Run::after_hop(std::optional<Error> err) {
  // A transport error, or a hop that produced no candidate response, ends the run here.
  if (err || !block.candidate) return finish(std::move(err));
  // Non-redirect statuses, and a redirect status without Location, go to handle_auth.
  if (!(is_redirect_status(block.status) && block_headers().contains("Location"))) return handle_auth();
  // A redirect.
  auto next = redirected_request();
  if (!next) return deliver_block([this]() REQUIRES(lane->baton) { finish(std::nullopt); });
  if (redirects >= kMaxRedirects) return finish(url_error(ue::http_too_many_redirects, {}, req.url));
  if (!core->implements(Callback::task_redirect)) return follow_redirect(std::move(next));
  auto answer = make_answer<std::optional<Request>>();
  // Copies are captured because the closure runs in the session's post, outside this run's lane.
  auto t = task;
  auto response = response_now();
  auto proposed = *next;
  const auto asked = deadline_now();
  core->post([t, response, proposed, answer](Session& s, SessionDelegate* d) {
    auto handler = [answer](std::optional<Request> r) { answer->set(std::move(r)); };
    // A delegate that no longer implements the callback gets the proposed request followed
    // unchanged.
    if (d && d->implements(Callback::task_redirect))
      d->will_perform_redirection(s, *t, *response, proposed, handler);
    else
      handler(proposed);
  });
  await<std::optional<Request>>(asked, answer,
                                [this](std::optional<std::optional<Request>> decided) REQUIRES(lane->baton) {
                                  // An empty outer optional means no decision arrived before the
                                  // deadline. An inner nullopt means the delegate refused the
                                  // redirect, and follow_redirect then delivers the redirect
                                  // response.
                                  if (!decided) return finish(abort_error(CURLE_OK));
                                  follow_redirect(std::move(*decided));
                                });
}

void Run::follow_redirect(std::optional<Request> next) {
  // A refused redirect, or a request without a URL, makes the redirect response the final one.
  if (!next || !next->url) return deliver_block([this]() REQUIRES(lane->baton) { finish(std::nullopt); });
  ++redirects;
  metrics.redirect_count = redirects;
  req = std::move(*next);
  // The replaced request is marked unpublished before next_hop starts a hop with it.
  req_published = false;
  next_hop();
}

}  // namespace platform::net::detail
