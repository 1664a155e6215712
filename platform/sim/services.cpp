// Recorded service requests with their svc lines, the header display switch,
// and the service control's scripted answers, under one lock.
#include "platform/sim/services.h"

#include <mutex>

#include "platform/base/thread_safety.h"
#include "platform/sim/internal.h"
#include "platform/sim/output.h"

namespace platform::sim {

namespace {
platform::Mutex g_services_mutex;
bool g_show_headers GUARDED_BY(g_services_mutex) = false;
ServiceControl g_control GUARDED_BY(g_services_mutex);
// The list is a function-local static, built on first use; every caller must hold
// g_services_mutex, as the REQUIRES annotation demands.
std::vector<ServiceRequest>& requests() REQUIRES(g_services_mutex) {
  static std::vector<ServiceRequest> all;
  return all;
}
}  // namespace

void record_service_request(ServiceRequest request) {
  // The svc line is built before anything is locked: for example service "api", method "GET", path
  // "/items" and status 200 give "api GET /items -> 200", and status 0 gives "-> no answer".
  std::string line = request.service + " " + request.method + " " + request.path + " -> " +
                     (request.status == 0 ? std::string("no answer") : std::to_string(request.status));
  {
    platform::MutexLock lock(g_services_mutex);
    // Headers are read here, before the request is moved into the list below; each one adds a line
    // indented by two spaces.
    if (g_show_headers)
      for (const auto& [name, value] : request.headers) line += "\n  " + name + ": " + value;
  }
  {
    platform::MutexLock lock(g_services_mutex);
    requests().push_back(std::move(request));
  }
  // Emitted after the lock is released.
  emit(Tag::svc, line);
}

std::vector<ServiceRequest> service_requests() {
  platform::MutexLock lock(g_services_mutex);
  return requests();
}

void set_show_request_headers(bool show) {
  platform::MutexLock lock(g_services_mutex);
  g_show_headers = show;
}

void set_service_control(ServiceControl control) {
  platform::MutexLock lock(g_services_mutex);
  g_control = std::move(control);
}

std::string set_service_answer(const ServiceAnswer& answer) {
  std::function<std::string(const ServiceAnswer&)> set;
  {
    platform::MutexLock lock(g_services_mutex);
    // The callback is copied under the lock and called outside it, so the lock is not held while
    // the control's code runs.
    set = g_control.set_answer;
  }
  return set ? set(answer) : "no services to answer for " + answer.service;
}

void reset_service_answers() {
  std::function<void()> reset;
  {
    platform::MutexLock lock(g_services_mutex);
    reset = g_control.reset_answers;
  }
  if (reset) reset();
}

namespace detail {
void reset_services() {
  platform::MutexLock lock(g_services_mutex);
  requests().clear();
  g_show_headers = false;
  // The scripted-answer callbacks are dropped too, so later answers get the "no services" text.
  g_control = {};
}
}  // namespace detail

}  // namespace platform::sim
