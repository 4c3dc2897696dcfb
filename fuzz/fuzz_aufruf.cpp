// The argument grammar: aufruf_lesen against a second, plain reading of the
// same grammar. The input is the argument list, each argument ended by a NUL
// (a last argument without one counts too).

#include "aufruf.hpp"
#include "hilfe.hpp"

namespace korvane::fuzz {
namespace {

using cli::Aufruf;

// The grammar once more, written as a table walk.
std::optional<Aufruf> erwartet(const std::vector<std::string>& args) {
  // Options and flags the arguments never name keep the defaults of Aufruf. A repeated flag or
  // option sets its member again, so the last value wins.
  Aufruf a;
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& x = args[i++];
    if (x == "--json") a.json = true;
    else if (x == "--still") a.still = true;
    else if (x == "--ziel-anlegen") a.ziel_anlegen = true;
    else if (x == "--hilfe" || x == "--help" || x == "-h") a.hilfe = true;
    else if (x == "--version") a.version = true;
    else if (x == "--daten" || x == "--sprache" || x == "--nach" || x == "--ueberschreiben") {
      // An option that takes a value but stands last refuses the whole command line. For example,
      // {"--nach"} gives nullopt, and so does {"--daten"}.
      if (i == args.size()) return std::nullopt;
      const std::string& wert = args[i++];
      if (x == "--daten") a.daten = wert;
      else if (x == "--sprache") a.sprache = wert;
      else if (x == "--nach") a.nach = wert;
      else if (wert == "immer") a.ueberschreiben = Ueberschreiben::immer;
      else if (wert == "nie") a.ueberschreiben = Ueberschreiben::nie;
      else return std::nullopt;
    } else if (x.size() >= 2 && x[0] == '-' && x[1] == '-') {
      // Any other text starting with "--" is an unknown option and refuses the line. A single "-"
      // or a "-x" other than -h is not refused: it becomes the command or an argument.
      return std::nullopt;
    } else if (!a.befehl) {
      // The first non-option becomes the command and every later one is appended to argumente in
      // order. Options may stand between them, e.g. {"a", "--json", "b"} gives command "a" and
      // arguments {"b"}.
      a.befehl = x;
    } else {
      a.argumente.push_back(x);
    }
  }
  return a;
}

bool gleich(const Aufruf& a, const Aufruf& b) {
  return a.befehl == b.befehl && a.argumente == b.argumente && a.daten == b.daten && a.sprache == b.sprache &&
         a.nach == b.nach && a.ziel_anlegen == b.ziel_anlegen && a.json == b.json && a.still == b.still &&
         a.hilfe == b.hilfe && a.version == b.version && a.ueberschreiben == b.ueberschreiben;
}

std::string beschreiben(const Aufruf& a) {
  // A missing optional text prints as JSON null, so in the failure message an empty string stays
  // distinguishable from no value.
  const auto opt = [](const std::optional<std::string>& t) { return t ? nlohmann::json(*t) : nullptr; };
  nlohmann::json j = {{"befehl", opt(a.befehl)},
                      {"argumente", a.argumente},
                      {"daten", opt(a.daten)},
                      {"sprache", opt(a.sprache)},
                      {"nach", opt(a.nach)},
                      {"ziel_anlegen", a.ziel_anlegen},
                      {"json", a.json},
                      {"still", a.still},
                      {"hilfe", a.hilfe},
                      {"version", a.version},
                      {"ueberschreiben", a.ueberschreiben ? nlohmann::json(name_von(*a.ueberschreiben)) : nullptr}};
  // The replace error handler turns invalid UTF-8 in an argument into replacement characters
  // instead of making dump throw while a mismatch is being reported.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace
}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* daten, std::size_t groesse) {
  using namespace korvane;
  using namespace korvane::fuzz;
  std::string_view text = als_text(daten, groesse);
  std::vector<std::string> args;
  while (!text.empty()) {
    // Each NUL ends one argument, and a non-empty tail after the last NUL is one more. "a\0\0b"
    // gives "a", "", "b", while "a\0" gives only "a".
    const std::size_t nul = text.find('\0');
    args.emplace_back(text.substr(0, nul));
    text.remove_prefix(nul == std::string_view::npos ? text.size() : nul + 1);
  }

  const auto gelesen = cli::aufruf_lesen(args);
  const std::optional<cli::Aufruf> soll = erwartet(args);
  // Both readings must first agree on accepting or refusing; the message says which side accepted.
  pruefen(gelesen.has_value() == soll.has_value(),
          gelesen ? "a command line was read that the grammar refuses" : "a command line was refused that the grammar reads");
  // When the line is read, both results are compared member by member, and on a difference both
  // are printed as JSON one above the other.
  if (gelesen)
    pruefen(gleich(*gelesen, *soll), "a command line was read differently from the grammar",
            beschreiben(*gelesen) + "\n" + beschreiben(*soll));
  return 0;
}
