// The current user's registry (HKEY_CURRENT_USER), kept as a small INI file.
//
// The file is "registry" in the user's Vellumkeep home (see vellumkeepHome()). Each key is
// a section named by its path below HKEY_CURRENT_USER, e.g. "[Software\Vellumkeep]", and
// each value is one "name=value" line holding text (UTF-8). Key paths and value names
// compare ASCII case-insensitively, as registry names do. In values, a backslash starts an
// escape: "\\" is a backslash, "\n" a line feed, "\r" a carriage return, "\0" a NUL; any
// other backslash is kept as it stands, so hand-written paths read back unchanged.
// Lines that are neither sections nor values (comments, blank lines) are kept on rewrite.
//
// Reading a missing file, key or value gives no value. Writing takes an advisory lock
// (flock on "registry.lock" in the same folder), reads the current file, and replaces it
// atomically (a temporary file in the same folder, flushed to disk, then renamed), so two
// processes storing values at once both keep their values and a crash never leaves a
// half-written file. The home folder is created (mode 0700) on the first write.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The key under which the program keeps its settings ("hashAlgo", "ssp", "certSizeCache").
inline constexpr char kVellumkeepKey[] = "Software\\Vellumkeep";

// The user's Vellumkeep folder: $VELLUMKEEP_HOME when set and non-empty, otherwise
// $XDG_CONFIG_HOME/vellumkeep (when that is an absolute path), otherwise
// $HOME/.config/vellumkeep (the password database's home folder when HOME is unset).
// Empty when none of these can be found.
std::filesystem::path vellumkeepHome();

// Path of the registry file: vellumkeepHome() / "registry" (empty when there is no home).
std::filesystem::path registryFilePath();

// The text of value `name` under key `keyPath`, or nothing when the file, the key or the
// value is missing or the file cannot be read.
std::optional<std::string> registryReadString(std::string_view keyPath, std::string_view name);

// Stores value `name` under key `keyPath` (creating the key). A name must be non-empty and
// hold no '=', line feed, carriage return or leading/trailing blank; key paths hold no ']'
// or line breaks. Returns false when the arguments are invalid or the file cannot be
// written (the old file is then left as it was).
bool registryWriteString(std::string_view keyPath, std::string_view name, std::string_view value);

// Removes value `name` under key `keyPath`. Returns true when the value is absent afterwards
// (also when it never existed), false when the file could not be rewritten.
bool registryDeleteValue(std::string_view keyPath, std::string_view name);

} // namespace platform
