#pragma once
// An SSH server of libssh's on 127.0.0.1, in a thread of the test, for one
// connection: it answers up to a chosen step of the connect and then falls
// silent, with the connection left open.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace korvane::test {

enum class Halt {
  anmeldung,  // the sign-in request gets no answer
  kanal,      // signed in; the channel is never opened
  subsystem,  // the channel is open; the "sftp" subsystem request gets no answer
  sftp,       // the subsystem runs; the SFTP version handshake gets no answer
};

class Stillstand {
 public:
  explicit Stillstand(Halt halt);
  ~Stillstand();
  Stillstand(const Stillstand&) = delete;
  Stillstand& operator=(const Stillstand&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  void dienen();
  void schweigen();

  Halt halt_;
  int lauscher_ = -1;
  std::uint16_t port_ = 0;
  std::mutex sperre_;
  std::condition_variable signal_;
  bool ende_ = false;
  std::thread faden_;
};

}  // namespace korvane::test
