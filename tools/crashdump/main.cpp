// crashdump DIR: prints the lines of every record file (*.clsrecord) in a
// report folder, one "<file>: <line>" per line in file-name order, with the
// hex-encoded texts decoded. A folder that cannot be read exits with 1.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "crash/capture/record_file.h"
#include "platform/foundation/json.h"

namespace {

namespace fs = std::filesystem;
using platform::foundation::Array;
using platform::foundation::Dict;
using platform::foundation::Value;

// The members that hold hex text, by section.
const std::set<std::pair<std::string_view, std::string_view>>& crashdump_hex_members() {
  static const std::set<std::pair<std::string_view, std::string_view>> members = {
      {"log", "msg"},          {"kv", "key"},        {"kv", "value"},      {"exception", "name"},
      {"exception", "reason"}, {"error", "domain"},  {"error", "info"},    {"error", "extra_info"},
      {"frame", "symbol"},     {"frame", "library"}, {"frame", "file"},    {"crash_info", "message"},
      {"crash_info", "message2"},
  };
  return members;
}

Value crashdump_decode_all(const Value& value) {
  if (const auto* text = value.string()) {
    auto decoded = crash::CLSHexStringToString(*text);
    return decoded ? Value(*decoded) : value;
  }
  if (const auto* array = value.array()) {
    Array out;
    for (const auto& element : *array) out.push_back(crashdump_decode_all(element));
    return Value(std::move(out));
  }
  return value;
}

Value crashdump_decode(std::string_view section, const Value& value) {
  if (const auto* dict = value.dict()) {
    Dict out;
    for (const auto& [key, member] : *dict) {
      if (crashdump_hex_members().count({section, key})) {
        out.set(key, crashdump_decode_all(member));
      } else if (key == "frames") {
        out.set(key, crashdump_decode("frame", member));
      } else {
        out.set(key, crashdump_decode(section, member));
      }
    }
    return Value(std::move(out));
  }
  if (const auto* array = value.array()) {
    Array out;
    for (const auto& element : *array) out.push_back(crashdump_decode(section, element));
    return Value(std::move(out));
  }
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: crashdump DIR\n");
    return 2;
  }
  std::error_code ec;
  std::vector<fs::path> files;
  for (fs::directory_iterator it(argv[1], ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".clsrecord") files.push_back(it->path());
  }
  if (ec) {
    std::fprintf(stderr, "crashdump: cannot read %s: %s\n", argv[1], ec.message().c_str());
    return 1;
  }
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) {
    auto lines = crash::CLSFileReadSections(file.c_str(), false);
    if (!lines) {
      std::printf("%s: (unreadable)\n", file.filename().c_str());
      continue;
    }
    for (const Value& line : *lines) {
      Value decoded = line;
      if (const auto* dict = line.dict(); dict && dict->size() == 1) {
        const auto& [section, body] = *dict->begin();
        decoded = Value(Dict{{section, crashdump_decode(section, body)}});
      }
      auto text = platform::foundation::json::serialize(decoded);
      const std::string out = text ? std::string(text->begin(), text->end()) : std::string("(not printable)");
      std::printf("%s: %s\n", file.filename().c_str(), out.c_str());
    }
  }
  return 0;
}
