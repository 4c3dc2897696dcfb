#pragma once
// The storage-service backend: WebDAV, S3, OneDrive, Google Drive and Dropbox
// behind the storage interface, on one HTTP layer of our own.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvane/meldung.hpp"
#include "korvane/speicher/fernspeicher.hpp"

namespace korvane {

// A service's configuration: key/value pairs in the order they were added
// ("endpoint", "bucket", "username", "refresh_token", "root", ...).
using Dienstkonfiguration = std::vector<std::pair<std::string, std::string>>;

// Builds the backend of the named service ("webdav", "s3", "onedrive",
// "gdrive", "dropbox") from its configuration; nothing is sent yet.
// Failure: "fehler.ziel_nicht_erreichbar" {details}.
std::expected<Fernspeicher_ptr, Meldung> dienstspeicher_bauen(std::string_view dienst,
                                                              const Dienstkonfiguration& paare);

}  // namespace korvane
