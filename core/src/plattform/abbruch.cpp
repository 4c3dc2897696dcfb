#include "korvane/plattform/abbruch.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

namespace korvane::plattform {

namespace {

std::stop_source& signalquelle() {
  // Never destroyed: the signal thread may still read it while the process ends.
  static auto* quelle = new std::stop_source;
  return *quelle;
}

thread_local std::stop_token aktuell;

sigset_t abbruchmenge() {
  sigset_t menge;
  sigemptyset(&menge);
  sigaddset(&menge, SIGINT);
  sigaddset(&menge, SIGTERM);
  return menge;
}

[[noreturn]] void signalfaden(sigset_t menge) {
  bool erstes = true;
  for (;;) {
    int signal = 0;
    if (sigwait(&menge, &signal) != 0) continue;
    if (erstes) {
      erstes = false;
      signalquelle().request_stop();
      continue;
    }
    // The second one ends the process as the signal does without a handler
    // (exit status 128 + the signal's number in a shell).
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    sigaction(signal, &standard, nullptr);
    sigset_t nur;
    sigemptyset(&nur);
    sigaddset(&nur, signal);
    pthread_sigmask(SIG_UNBLOCK, &nur, nullptr);
    raise(signal);
    _exit(128 + signal);  // not reached
  }
}

}  // namespace

void abbruchsignale_einrichten() {
  static bool eingerichtet = false;
  if (eingerichtet) return;
  eingerichtet = true;
  (void)signalquelle();
  const sigset_t menge = abbruchmenge();
  if (pthread_sigmask(SIG_BLOCK, &menge, nullptr) != 0) return;
  try {
    std::thread(signalfaden, menge).detach();
  } catch (...) {
    // No thread to take them: the signals end the process as before.
    pthread_sigmask(SIG_UNBLOCK, &menge, nullptr);
  }
}

std::stop_token abbruchsignal() { return signalquelle().get_token(); }

std::stop_token abbruch_hier() { return aktuell; }

Abbruchbereich::Abbruchbereich(std::stop_token abbruch) : vorher_(std::move(aktuell)) { aktuell = std::move(abbruch); }

Abbruchbereich::~Abbruchbereich() { aktuell = std::move(vorher_); }

}  // namespace korvane::plattform
