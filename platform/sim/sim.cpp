// The simulator's boot: os::boot, the modules' runtime classes by the
// profile's frameworks, the executable's synthetic image header, console
// capture and the page observer; and its test reset.
#include "platform/sim/sim.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "platform/kernel/loader.h"
#include "platform/location/manager.h"
#include "platform/net/session.h"
#include "platform/notify/center.h"
#include "platform/notify/system.h"
#include "platform/os/bundle.h"
#include "platform/sim/output.h"
#include "platform/sim/internal.h"
#include "platform/store/store.h"
#include "platform/ui/application.h"
#include "platform/web/web_view.h"

namespace platform::sim {

namespace {

// The bundle's executable holds the main image's synthetic header, so that
// readers of the running executable's file find the loaded image's UUID. The
// file is replaced atomically, and only when its bytes differ.
void sim_write_executable_image() {
  const std::filesystem::path path = os::Bundle::main().executable_path();
  const std::span<const std::uint8_t> header = kernel::image_header_bytes(0);
  if (path.empty() || header.empty()) return;
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      const std::vector<char> old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (old.size() == header.size() && std::equal(old.begin(), old.end(), header.begin(),
                                                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; })) {
        return;
      }
    }
  }
  std::filesystem::path temp = path;
  temp += ".tmp-" + std::to_string(::getpid());
  std::error_code ec;
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
    if (!out.flush()) {
      out.close();
      std::filesystem::remove(temp, ec);
      return;
    }
  }
  std::filesystem::rename(temp, path, ec);
  if (ec) std::filesystem::remove(temp, ec);
}

}  // namespace

foundation::Expected<void> boot(const std::filesystem::path& device_dir, const std::filesystem::path& bundle_dir,
                                os::BootOptions options) {
  options.bind_main_thread = true;
  auto booted = os::boot(device_dir, bundle_dir, std::move(options));
  if (!booted) return booted;
  sim_write_executable_image();
  ui::register_runtime_classes();
  net::register_runtime_classes();
  notify::register_runtime_classes();
  store::register_runtime_classes();
  location::register_runtime_classes();
  web::register_runtime_classes();
  detail::install_console_capture();
  detail::mark_system_log_start();
  detail::install_page_observer();
  notify::system::set_delivery_observer([](const notify::Notification& n) {
    const notify::Content& c = n.request.content;
    std::string text = c.title.empty() ? c.body : c.body.empty() ? c.title : c.title + ": " + c.body;
    emit(Tag::os, "notification delivered " + n.request.identifier + (text.empty() ? "" : " \"" + text + "\""));
  });
  return {};
}

void reset_for_testing() {
  notify::system::set_delivery_observer({});
  detail::remove_page_observer();
  detail::reset_device();
  detail::reset_output();
  detail::reset_services();
  detail::reset_app_image();
  detail::reset_system_log_mark();
}

}  // namespace platform::sim
