// Digests and Base64 for SFTP fingerprints and the sign-in's code challenge.

#include <openssl/evp.h>

#include "korvane/text.hpp"

namespace korvane::text {

std::array<unsigned char, 32> sha256(std::string_view bytes) {
  std::array<unsigned char, 32> md{};
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md.data(), &n, EVP_sha256(), nullptr);
  return md;
}

std::string base64_ohne_fuellung(std::span<const unsigned char> bytes, bool url_sicher) {
  // EVP_EncodeBlock writes four characters for each started group of three bytes, with "=" fill,
  // then a NUL; for 5 bytes that is 4*((5+2)/3)+1 = 9.
  std::string aus(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(aus.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  // n counts the characters without the NUL, so the buffer shrinks to the encoded text.
  aus.resize(static_cast<std::size_t>(n));
  while (!aus.empty() && aus.back() == '=') aus.pop_back();
  // Swapping "+" and "/" gives the URL-safe alphabet.
  if (url_sicher) {
    for (char& c : aus) {
      if (c == '+') c = '-';
      else if (c == '/') c = '_';
    }
  }
  return aus;
}

}  // namespace korvane::text
