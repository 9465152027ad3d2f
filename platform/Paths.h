// The folders of the system on Linux (XDG base directories).
//
//   log files                         $XDG_STATE_HOME/kestrovia/
//   "Library" plists                  $XDG_DATA_HOME/kestrovia/
//   capability cache                  $XDG_CACHE_HOME/kestrovia/KSTNDLNA/
//   application-support folder base   $XDG_DATA_HOME/kestrovia/
//   per-run temporary folder          mkdtemp under $XDG_RUNTIME_DIR (or /tmp), mode 0700
//   bundled resources                 $KESTROVIA_RESOURCE_DIR, else beside the executable
//                                     (installed tree or build tree), else the install data folder
//   settings                          $XDG_CONFIG_HOME/kestrovia/
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kst::paths {

namespace fs = std::filesystem;

fs::path homeDirectory();
fs::path configHome();
fs::path dataHome();
fs::path stateHome();
fs::path cacheHome();

// The user's Documents folder (XDG_DOCUMENTS_DIR from user-dirs.dirs, else ~/Documents).
fs::path documentsDirectory();

fs::path settingsDirectory();         // $XDG_CONFIG_HOME/kestrovia
fs::path logDirectory();              // $XDG_STATE_HOME/kestrovia
fs::path libraryDirectory();          // $XDG_DATA_HOME/kestrovia
fs::path capabilityCacheDirectory();  // $XDG_CACHE_HOME/kestrovia/KSTNDLNA
fs::path applicationSupportBase();    // $XDG_DATA_HOME/kestrovia

// Created once per process with mkdtemp, mode 0700; empty when it cannot be
// made. Removed when the process exits; folders of runs that died are removed
// when the next run makes its own.
fs::path temporaryDirectory();

// Where the bundled resources may be, in the order they are looked for:
// $KESTROVIA_RESOURCE_DIR alone when it is set; otherwise the data folder of
// the installed tree the executable runs from (its bin folder's
// "../share/kestrovia"), the "resources" folder of the build tree it was
// built in (the nearest folder above it holding CMakeCache.txt), and the data
// folder the build was configured to install into.
std::vector<fs::path> resourceDirectories();
// The same for an executable at `executable` with `variable` as the value of
// $KESTROVIA_RESOURCE_DIR (null: unset).
std::vector<fs::path> resourceDirectoriesFor(const fs::path& executable, const char* variable);
// The first of them that is a folder; the last of them when none is.
fs::path resourceDirectory();
// The resource "name.ext" from the first of those folders that holds it.
std::optional<fs::path> resourcePath(const std::string& name, const std::string& ext);

// Creates the folder and its parents; true when it exists as a folder afterwards.
bool ensureDirectory(const fs::path& dir);

// Writes the bytes to a temporary file beside `file`, then renames it over
// `file`, so readers see the old or the new contents, never a part.
bool writeFileAtomically(const fs::path& file, std::string_view bytes);
std::optional<std::string> readFile(const fs::path& file, size_t maxBytes = 64u << 20);

// Opens `file` for reading without ever waiting in open(): a FIFO (whose
// open waits for a writer), a device or a socket is refused, not opened.
// `dir`: the folder a relative `file` lies in (kCurrentDirectory: the
// working one); `flags` may add O_NOFOLLOW. The descriptor (close-on-exec,
// blocking reads), or -1 with errno set: EINVAL when `file` is there but no
// regular file.
constexpr int kCurrentDirectory = -100;  // AT_FDCWD
int openRegularFile(const fs::path& file, int flags = 0, int dir = kCurrentDirectory);

}  // namespace kst::paths
