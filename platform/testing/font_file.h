#pragma once
// Builds sfnt font files for tests: tables by tag, a name table with UTF-16BE
// (Windows) or Mac Roman (Macintosh) records, and the beta token table.
// Header only; any thread.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/foundation/value.h"

namespace platform::testing {

class FontFile {
 public:
  struct Name {
    std::uint16_t id;        // 4 full name, 6 PostScript name
    std::string text;        // UTF-16BE: ASCII only; Mac Roman: the encoded bytes
    bool mac_roman = false;  // platform 1 encoding 0, else platform 3 encoding 1
  };

  explicit FontFile(std::uint32_t version = 0x00010000) : version_(version) {}

  FontFile& table(std::string_view tag, foundation::Bytes bytes) {
    tables_.emplace_back(std::string(tag.substr(0, 4)), std::move(bytes));
    return *this;
  }
  FontFile& names(const std::vector<Name>& entries) { return table("name", name_table(entries)); }

  // The "CRSH" layout: version, length, text (the length may lie).
  static foundation::Bytes token_table(std::uint32_t version, std::string_view text, std::uint32_t length) {
    foundation::Bytes out;
    put32(out, version);
    put32(out, length);
    out.insert(out.end(), text.begin(), text.end());
    return out;
  }
  static foundation::Bytes token_table(std::uint32_t version, std::string_view text) {
    return token_table(version, text, static_cast<std::uint32_t>(text.size()));
  }

  static foundation::Bytes name_table(const std::vector<Name>& entries) {
    foundation::Bytes head, storage;
    put16(head, 0);
    put16(head, static_cast<std::uint16_t>(entries.size()));
    put16(head, static_cast<std::uint16_t>(6 + 12 * entries.size()));
    for (const auto& entry : entries) {
      foundation::Bytes encoded;
      for (char c : entry.text) {
        if (!entry.mac_roman) encoded.push_back(0);
        encoded.push_back(static_cast<std::uint8_t>(c));
      }
      put16(head, entry.mac_roman ? 1 : 3);
      put16(head, entry.mac_roman ? 0 : 1);
      put16(head, entry.mac_roman ? 0 : 0x409);
      put16(head, entry.id);
      put16(head, static_cast<std::uint16_t>(encoded.size()));
      put16(head, static_cast<std::uint16_t>(storage.size()));
      storage.insert(storage.end(), encoded.begin(), encoded.end());
    }
    head.insert(head.end(), storage.begin(), storage.end());
    return head;
  }

  // Header, records (16 bytes each), then the tables, 4-byte aligned.
  foundation::Bytes bytes() const {
    foundation::Bytes out;
    put32(out, version_);
    put16(out, static_cast<std::uint16_t>(tables_.size()));
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
    std::size_t offset = 12 + 16 * tables_.size();
    foundation::Bytes data;
    for (const auto& [tag, table] : tables_) {
      for (char c : tag) out.push_back(static_cast<std::uint8_t>(c));
      put32(out, 0);
      put32(out, static_cast<std::uint32_t>(offset + data.size()));
      put32(out, static_cast<std::uint32_t>(table.size()));
      data.insert(data.end(), table.begin(), table.end());
      while (data.size() % 4) data.push_back(0);
    }
    out.insert(out.end(), data.begin(), data.end());
    return out;
  }

  // A font named `name` (IDs 4 and 6) with a "CRSH" table of `token`.
  static foundation::Bytes token_font(std::string_view name, const foundation::Bytes& token) {
    return FontFile().names({{4, std::string(name)}, {6, std::string(name)}}).table("CRSH", token).bytes();
  }

  static void put16(foundation::Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  static void put32(foundation::Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
  }

 private:
  std::uint32_t version_;
  std::vector<std::pair<std::string, foundation::Bytes>> tables_;
};

}  // namespace platform::testing
