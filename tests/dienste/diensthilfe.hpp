#pragma once
// Small helpers of the storage-service tests.

#include <span>
#include <string>
#include <string_view>

#include "korvane/meldung.hpp"

namespace korvane::test {

inline std::span<const std::byte> bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// The `details` argument of a message, empty when it has none.
inline std::string details(const Meldung& m) {
  auto it = m.werte.find("details");
  return it == m.werte.end() ? std::string() : it->second.get<std::string>();
}

// `groesse` bytes whose content depends on the position.
inline std::string muster(std::size_t groesse) {
  std::string s(groesse, '\0');
  for (std::size_t i = 0; i < groesse; ++i) s[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
  return s;
}

}  // namespace korvane::test
