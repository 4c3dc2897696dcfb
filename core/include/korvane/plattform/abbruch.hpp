#pragma once
// Cancelling a run from outside: Ctrl-C and SIGTERM, and the stop token the
// work of a thread answers to.
//
// The first SIGINT or SIGTERM asks the process's work to stop (the token of
// `abbruchsignal` is stopped); the run ends as cancelled, cleaning up what
// it made. A second one ends the process at once, as without a handler.
// The signals are taken by a thread of their own (sigwait), so no code runs
// inside a signal handler and no system call is interrupted.
//
// Each thread carries the stop token of the work it does now
// (`abbruch_hier`): the run sets it on its thread, the connection pool on
// its workers, the network runtime hands the caller's on to the thread that
// does the call. Transfers, waits and connects read it and end early.

#include <stop_token>

namespace korvane::plattform {

// Once, at start, before any other thread exists (the signals are blocked
// in the calling thread, and so in every thread made after it).
void abbruchsignale_einrichten();

// Stopped by the first SIGINT or SIGTERM (never without
// `abbruchsignale_einrichten`).
std::stop_token abbruchsignal();

// The stop token of the work the calling thread does now; one that can
// never be stopped when none was set.
std::stop_token abbruch_hier();

// Sets the calling thread's token for its lifetime (the one before comes
// back afterwards). An empty token marks work that must finish whatever
// happened before: the cleanup after a cancel, the log copy.
class Abbruchbereich {
 public:
  explicit Abbruchbereich(std::stop_token abbruch);
  ~Abbruchbereich();
  Abbruchbereich(const Abbruchbereich&) = delete;
  Abbruchbereich& operator=(const Abbruchbereich&) = delete;

 private:
  std::stop_token vorher_;
};

}  // namespace korvane::plattform
