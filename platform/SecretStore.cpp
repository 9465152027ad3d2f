/*
 * Keeps named secrets in the Secret Service, with a JSON file as the second place. Reads ask the
 * service first and turn to the file when it fails or holds nothing under the name. A write
 * reaches the file only when the service did not take it, while a removal goes to both. The mutex
 * covers each whole read or rewrite of the file, but not the calls to the service.
 */
#include "platform/SecretStore.h"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "platform/Paths.h"

namespace kst {

namespace {

constexpr size_t kMaxFileBytes = 1u << 20;

// Static, since each call hands out the same pointer. The null name ends the attribute list. With
// SECRET_SCHEMA_NONE libsecret also matches the schema name, so items stored under another name
// would not be found.
const SecretSchema* schema() {
  static const SecretSchema s = {
      SecretStore::kSchemaName,
      SECRET_SCHEMA_NONE,
      {{"key", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &s;
}

// Writes with mode 0600 from the start (mkstemp), then renames over the file.
bool writePrivately(const std::filesystem::path& file, const std::string& bytes) {
  // The temporary file sits in the target's own folder because rename is atomic only within one
  // filesystem. For "secrets.json" the template is ".secrets.json.XXXXXX", whose last six
  // characters mkstemp fills in place.
  std::string tmpl = (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
  const int fd = mkstemp(tmpl.data());
  if (fd < 0) return false;
  bool ok = fchmod(fd, 0600) == 0;
  // A write may take only part of the bytes, so the offset moves on by what was taken. An
  // interrupted call is repeated from the same offset.
  for (size_t off = 0; ok && off < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) off += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  ok = ok && fsync(fd) == 0;
  // close stands first in the condition so that the descriptor is released after a failure too.
  ok = (::close(fd) == 0) && ok;
  if (ok && ::rename(tmpl.c_str(), file.c_str()) == 0) return true;
  ::unlink(tmpl.c_str());
  return false;
}

}  // namespace

SecretStore& SecretStore::standard() {
  static SecretStore store(paths::libraryDirectory() / kFallbackFolderName / kFallbackFileName);
  return store;
}

SecretStore::SecretStore(std::filesystem::path fallbackFile, bool trySecretService)
    : fallbackFile_(std::move(fallbackFile)), trySecretService_(trySecretService) {}

bool SecretStore::secretServiceWanted() const {
  // Without a session bus libsecret would try to autolaunch one.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return trySecretService_ && bus && *bus;
}

std::optional<std::string> SecretStore::get(const std::string& name) {
  if (secretServiceWanted()) {
    GError* error = nullptr;
    // A null value without an error means that the service has no such item.
    gchar* value =
        secret_password_lookup_sync(schema(), nullptr, &error, "key", name.c_str(), nullptr);
    if (!error) {
      if (!value) return fileGet(name);  // stored before a Secret Service ran
      std::string out(value);
      secret_password_free(value);
      return out;
    }
    g_error_free(error);
  }
  return fileGet(name);
}

bool SecretStore::set(const std::string& name, const std::string& value) {
  if (secretServiceWanted()) {
    GError* error = nullptr;
    const std::string label = "Kestrovia: " + name;
    const gboolean stored =
        secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                   value.c_str(), nullptr, &error, "key", name.c_str(), nullptr);
    if (!error && stored) {
      fileSet(name, std::nullopt);  // no stale copy stays behind in the file
      return true;
    }
    if (error) g_error_free(error);
  }
  return fileSet(name, value);
}

// A service error makes the result false, but the file's copy is still removed. The outcome of the
// clear call is judged by the error alone, as finding nothing to clear is no failure.
bool SecretStore::remove(const std::string& name) {
  bool ok = true;
  if (secretServiceWanted()) {
    GError* error = nullptr;
    secret_password_clear_sync(schema(), nullptr, &error, "key", name.c_str(), nullptr);
    if (error) {
      ok = false;
      g_error_free(error);
    }
  }
  return fileSet(name, std::nullopt) && ok;
}

std::optional<std::string> SecretStore::fileGet(const std::string& name) {
  std::lock_guard lock(mutex_);
  const auto text = paths::readFile(fallbackFile_, kMaxFileBytes);
  if (!text) return std::nullopt;
  // With exceptions off, bad JSON gives a discarded value, which is not an object and so reads as
  // no secret.
  const auto json = nlohmann::json::parse(*text, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  const auto it = json.find(name);
  if (it == json.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool SecretStore::fileSet(const std::string& name, const std::optional<std::string>& value) {
  std::lock_guard lock(mutex_);
  nlohmann::json json = nlohmann::json::object();
  if (const auto text = paths::readFile(fallbackFile_, kMaxFileBytes)) {
    auto parsed = nlohmann::json::parse(*text, nullptr, false);
    if (parsed.is_object()) json = std::move(parsed);
  } else if (!value) {
    return true;  // nothing stored, nothing to remove
  }
  if (value) {
    json[name] = *value;
  } else {
    // Removing an absent name ends here, without touching the folder or rewriting the file.
    if (!json.contains(name)) return true;
    json.erase(name);
  }
  const auto folder = fallbackFile_.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // The folder of secrets is private too, never wider.
  if (::chmod(folder.c_str(), 0700) != 0) return false;
  return writePrivately(fallbackFile_, json.dump());
}

}  // namespace kst
