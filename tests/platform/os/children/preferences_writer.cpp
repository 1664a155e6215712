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
//   quit            exits 0
// Usage: preferences_writer <device folder> <bundle folder> <domain>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>

#include <signal.h>
#include <unistd.h>

#include "platform/foundation/atomic_file.h"
#include "platform/foundation/value.h"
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
    } else if (command == "hold-in-write") {
      const std::string prefix = "." + prefs.file_for_domain(domain).filename().string() + ".tmp-";
      platform::foundation::atomic_file::set_before_rename_hook_for_testing(
          [prefix](const std::filesystem::path& temporary) {
            if (temporary.filename().string().rfind(prefix, 0) != 0) return;
            constexpr char said[] = "in-write\n";
            if (::write(1, said, sizeof said - 1) != sizeof said - 1) ::_exit(4);
            ::raise(SIGSTOP);
          });
      std::cout << "holding" << std::endl;
    } else if (command == "quit") {
      std::cout.flush();
      ::_exit(0);  // the device's threads and delayed writes end with the process
    } else {
      std::cout << "unknown " << command << std::endl;
    }
  }
  ::_exit(0);
}
