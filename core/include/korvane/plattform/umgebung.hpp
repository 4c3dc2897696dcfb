#pragma once
// The process's surroundings: environment variables, console output, start-up.

#include <optional>
#include <string>
#include <string_view>

namespace korvane::plattform {

// The raw value of an environment variable (bytes; need not be UTF-8).
std::optional<std::string> umgebungsvariable(const char* name);

// Once at start: SIGPIPE ignored (a closed pipe must not end a backup half
// way), the fixed character type C.UTF-8 (nothing else of the user's locale),
// and one heap for all threads, so memory one thread gave back serves another.
void prozess_vorbereiten();

enum class Strom : unsigned char { ausgabe, fehler };

// Writes everything to standard output or standard error. A write that fails
// (a closed pipe, a full disk) is dropped: output never stops the program.
void schreiben(Strom strom, std::string_view text);

}  // namespace korvane::plattform
