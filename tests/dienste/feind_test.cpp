// The WebDAV and S3 backends against hostile servers (played by the cloud
// stand-in, tests/server/cloud/fake.py): answers no real server gives, but a
// broken or malicious one may.

#include <gtest/gtest.h>

#include <chrono>

#include "attrappe.hpp"
#include "diensthilfe.hpp"
#include "korvane/dienste/dienstspeicher.hpp"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using test::details;

Dienstkonfiguration s3_konfig(const std::string& art) {
  return {{"bucket", "b"}, {"access_key_id", "k"}, {"secret_access_key", "s"}, {"root", "/"},
          {"region", "auto"}, {"endpoint", test::feind_url(art)}};
}

// Continuation tokens that run A, B, A: the listing ends with an error.
TEST(FeindS3, TokenImKreisBeendetDieListe) {
  auto sp = dienstspeicher_bauen("s3", s3_konfig("s3-kreis"));
  ASSERT_TRUE(sp);
  auto l = test::binnen(30s, [&] { return (*sp)->auflisten("ordner"); });
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().schluessel, "datei.fehler_unbekannt");
  EXPECT_NE(details(l.error()).find("repeated a page pointer"), std::string::npos) << details(l.error());
}

}  // namespace
}  // namespace korvane
