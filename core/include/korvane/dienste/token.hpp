#pragma once
// The answer of an OAuth token endpoint, read in one place for the browser
// sign-in (the code exchange) and for the refresh of an access token.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace korvane::dienste {

struct Tokenantwort {
  std::string zugriff;        // access_token; empty when a sign-in answer holds none
  std::int64_t sekunden = 0;  // expires_in, at most one day; 0 when a sign-in answer holds none
  std::string refresh_token;  // empty: none
};

// What the answer is read for: the sign-in needs a refresh token; a refresh
// needs an access token that can be used.
enum class Tokenanlass : std::uint8_t { anmeldung, erneuerung };

// Reads a token endpoint's answer from its status and body.
// - anmeldung: a success with a non-empty refresh_token string. Otherwise the
//   error text is the answer's error_description, else its error (a string as
//   it is, any other value as compact JSON), else the status when it is no
//   success, else "refresh_token".
// - erneuerung: a success with a non-empty access_token of printable ASCII,
//   token_type Bearer and a positive expires_in: a JSON number in any form
//   or a string holding one (part of a second is read as a second, more
//   than a day as a day, also a number beyond double's range); a missing
//   or null one is read as an hour, zero, a negative number or anything
//   else makes the answer invalid. A
//   refresh_token in it is a new one. An invalid_grant refusal says to sign
//   in again.
// Either way an answer above 256 KiB, or a token in it above 64 KiB, is
// refused with a message of its own.
std::expected<Tokenantwort, std::string> tokenantwort_lesen(long status, std::string_view koerper, Tokenanlass anlass);

// The code exchange of the browser sign-in: POSTs the form body `koerper`
// to the token endpoint (trusting the address table's CA file) and reads
// the answer for the sign-in; the transport's or the answer's error text.
std::expected<Tokenantwort, std::string> token_anfordern(std::string_view endpunkt, std::string_view koerper);

}  // namespace korvane::dienste
