// A second process on the same device for the preferences tests: boots the
// device, then answers one command per line on stdin, one line each on stdout.
//   load            reads the domain            -> "loaded <key count>"
//   set KEY VALUE   sets a string value         -> "set"
//   remove KEY      removes a key               -> "removed"
//   sync            writes the domain           -> "ok" or "failed"
//   get KEY         the value                   -> the text, or "-"
//   hold-in-write   from now on every write of the domain file stops this
//                   process (SIGSTOP) once its temporary file is written, after
//                   a line "in-write"; the domain's lock is held then (the
//                   change times file beside it is written on)
//   hold-in-times   the same for the change times file, after a line
//                   "in-times": the domain file is written then, its times not
//   clock SECONDS   moves this process's wall clock for change times by
//                   SECONDS (negative: back; 0 puts it right) -> "clock"
//   quit            exits 0
// Usage: preferences_writer <device folder> <bundle folder> <domain>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>

#include <signal.h>
#include <unistd.h>

#include "platform/foundation/atomic_file.h"
#include "platform/foundation/value.h"
#include "platform/os/preference_times.h"
#include "platform/os/preferences.h"
#include "platform/os/system.h"

int main(int argc, char** argv) {
  namespace os = platform::os;
  using platform::foundation::Value;
  if (argc != 4) return 2;
  if (!os::boot(argv[1], argv[2])) return 3;
  const std::string domain = argv[3];
  os::Preferences& prefs = os::Preferences::shared();
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream words(line);
    std::string command, key, value;
    words >> command >> key >> value;
    if (command == "load") {
      std::cout << "loaded " << prefs.copy_key_list(domain).size() << std::endl;
    } else if (command == "set") {
      prefs.set_app_value(key, Value(value), domain);
      std::cout << "set" << std::endl;
    } else if (command == "remove") {
      prefs.set_app_value(key, std::nullopt, domain);
      std::cout << "removed" << std::endl;
    } else if (command == "sync") {
      std::cout << (prefs.app_synchronize(domain) ? "ok" : "failed") << std::endl;
    } else if (command == "get") {
      auto v = prefs.copy_app_value(key, domain);
      const std::string* text = v ? v->string() : nullptr;
      std::cout << (text ? *text : std::string("-")) << std::endl;
    } else if (command == "hold-in-write" || command == "hold-in-times") {
      const bool times = command == "hold-in-times";
      std::filesystem::path file = prefs.file_for_domain(domain);
      if (times) file = os::Preferences::times_file_for(file);
      const std::string prefix = "." + file.filename().string() + ".tmp-";
      const std::string said = times ? "in-times\n" : "in-write\n";
      platform::foundation::atomic_file::set_before_rename_hook_for_testing(
          [prefix, said](const std::filesystem::path& temporary) {
            if (temporary.filename().string().rfind(prefix, 0) != 0) return;
            if (::write(1, said.data(), said.size()) != static_cast<ssize_t>(said.size())) ::_exit(4);
            ::raise(SIGSTOP);
          });
      std::cout << "holding" << std::endl;
    } else if (command == "clock") {
      os::detail::move_wall_clock_for_testing(std::chrono::seconds(std::stoll(key)));
      std::cout << "clock" << std::endl;
    } else if (command == "quit") {
      std::cout.flush();
      ::_exit(0);  // the device's threads and delayed writes end with the process
    } else {
      std::cout << "unknown " << command << std::endl;
    }
  }
  ::_exit(0);
}
