// crashdump DIR: prints the lines of every record file (*.clsrecord) in a
// report folder, one "<file>: <line>" per line in file-name order, with the
// hex-encoded texts decoded. A folder that cannot be read exits with 1.
//
// Lines are read as the crash reporter reads them (each alone: a broken line
// costs only itself; only objects and arrays, at most 512 deep) and written
// as the platform's JSON writer writes them, except that every integer keeps
// all its digits: the platform's values hold no integer above 2^63 - 1 and
// read one as a real, which prints an abort's code 18446744073709551610 as
// 18446744073709551616.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "crash/capture/record_file.h"
#include "platform/foundation/json.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using platform::foundation::Value;

constexpr std::size_t kCrashdumpMaxDepth = 512;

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

Json crashdump_decode_all(const Json& value) {
  if (value.is_string()) {
    auto decoded = crash::CLSHexStringToString(value.get_ref<const std::string&>());
    return decoded ? Json(*decoded) : value;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& element : value) out.push_back(crashdump_decode_all(element));
    return out;
  }
  return value;
}

Json crashdump_decode(std::string_view section, const Json& value) {
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, member] : value.items()) {
      if (crashdump_hex_members().count({section, key})) {
        out[key] = crashdump_decode_all(member);
      } else if (key == "frames") {
        out[key] = crashdump_decode("frame", member);
      } else {
        out[key] = crashdump_decode(section, member);
      }
    }
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& element : value) out.push_back(crashdump_decode(section, element));
    return out;
  }
  return value;
}

// Whether the brackets outside strings nest no deeper than the reader allows.
bool crashdump_depth_within_limit(std::string_view line) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kCrashdumpMaxDepth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

// A scalar in the platform writer's form; nullopt when it cannot write it.
std::optional<std::string> crashdump_scalar(const Value& value) {
  auto text = platform::foundation::json::serialize(value, {.fragments_allowed = true});
  if (!text) return std::nullopt;
  return std::string(text->begin(), text->end());
}

bool crashdump_write(const Json& value, std::string& out) {
  switch (value.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ',';
        first = false;
        auto name = crashdump_scalar(Value(key));
        if (!name) return false;
        out += *name;
        out += ':';
        if (!crashdump_write(member, out)) return false;
      }
      out += '}';
      return true;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        if (!crashdump_write(element, out)) return false;
      }
      out += ']';
      return true;
    }
    case Json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); return true;
    case Json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); return true;
    case Json::value_t::null: out += "null"; return true;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return true;
    case Json::value_t::number_float: {
      auto text = crashdump_scalar(Value(value.get<double>()));
      if (!text) return false;
      out += *text;
      return true;
    }
    case Json::value_t::string: {
      auto text = crashdump_scalar(Value(value.get_ref<const std::string&>()));
      if (!text) return false;
      out += *text;
      return true;
    }
    default: return false;
  }
}

// The file's records, each line alone; nullopt when the file cannot be read.
std::optional<std::vector<Json>> crashdump_read(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  std::vector<Json> records;
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\n', start);
    if (end == std::string::npos) end = bytes.size();
    const std::string_view line(bytes.data() + start, end - start);
    start = end + 1;
    if (line.empty() || !crashdump_depth_within_limit(line)) continue;
    Json parsed = Json::parse(line, nullptr, false);
    if (parsed.is_discarded() || !(parsed.is_object() || parsed.is_array())) continue;
    records.push_back(std::move(parsed));
  }
  return records;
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
    auto lines = crashdump_read(file);
    if (!lines) {
      std::printf("%s: (unreadable)\n", file.filename().c_str());
      continue;
    }
    for (const Json& line : *lines) {
      Json decoded = line;
      if (line.is_object() && line.size() == 1) {
        const auto only = line.begin();
        decoded = Json::object();
        decoded[only.key()] = crashdump_decode(only.key(), only.value());
      }
      std::string out;
      if (!crashdump_write(decoded, out)) out = "(not printable)";
      std::printf("%s: %s\n", file.filename().c_str(), out.c_str());
    }
  }
  return 0;
}
