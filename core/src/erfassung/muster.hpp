#pragma once
// The file-name matcher in the prepared form the scan uses: both texts
// lower-cased once and decoded into code points.

#include <string>
#include <string_view>

namespace korvane::erfassung_intern {

// `text` in full Unicode lower case as code points, written into `aus`
// (reused by the caller). Bytes that are not valid UTF-8 become U+FFFD. The
// final sigma is folded into the ordinary one, so that a name and a pattern
// with the same letters match wherever the letter stands.
void vergleichszeichen(std::string_view text, std::u32string& aus);

// '*' and '?' against a name, both in vergleichszeichen form.
bool passt(std::u32string_view muster, std::u32string_view name);

}  // namespace korvane::erfassung_intern
