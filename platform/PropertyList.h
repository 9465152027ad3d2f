// Property lists (binary and XML) through libplist, as JSON values.
//
// Mapping: dict <-> object, array <-> array, string <-> string, boolean <->
// boolean, integer <-> integer, real <-> float, data <-> binary. Dates read as
// a float of seconds since 2001-01-01 (the plist epoch) and are written back as reals.
//
// Strings and keys are bytes: text that is not valid UTF-8 reads back as it
// was written (binary: kept byte for byte in a single-byte string object,
// which libplist and plistutil read unchanged; XML: as it is). Valid UTF-8 is
// stored as usual.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kst::plist {

// Input larger than this is refused before parsing.
constexpr size_t kMaxPropertyListBytes = 32u << 20;

// None when the input is refused; `error` then says why (hostile structure
// included: a binary list is checked in time linear in its size).
std::optional<nlohmann::json> parse(std::string_view bytes, std::string* error = nullptr);
std::optional<nlohmann::json> readFile(const std::filesystem::path& file);

// Empty when the value cannot be written: what parse would refuse is never
// written. That is nesting deeper than parse takes (a value more than 64
// levels below the root), a dictionary key holding a NUL character (the
// reader refuses it), and text holding one that is not valid UTF-8 (libplist
// reads it only up to the NUL). An unsigned integer above INT64_MAX is
// written as one and reads back so.
std::string toBinary(const nlohmann::json& value);
// XML holds no NUL character: a string is cut at its first.
std::string toXml(const nlohmann::json& value);

// False, and the file unchanged, when the value cannot be written.
bool writeBinaryFileAtomically(const nlohmann::json& value, const std::filesystem::path& file);

}  // namespace kst::plist
