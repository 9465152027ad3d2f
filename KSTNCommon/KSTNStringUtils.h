// String and list operations used across the casting library.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Result.h"

namespace kst {

// ---- lists ----

template <class T, class F>
void forEach(const std::vector<T>& list, F&& f) {
  for (const auto& e : list) f(e);
}

// The block's results in order; none for an empty list.
template <class T, class F>
auto select(const std::vector<T>& list, F&& f)
    -> std::optional<std::vector<decltype(f(list.front()))>> {
  if (list.empty()) return std::nullopt;
  std::vector<decltype(f(list.front()))> out;
  out.reserve(list.size());
  for (const auto& e : list) out.push_back(f(e));
  return out;
}

// The matching elements (possibly none); none for an empty list.
template <class T, class F>
std::optional<std::vector<T>> where(const std::vector<T>& list, F&& pred) {
  if (list.empty()) return std::nullopt;
  std::vector<T> out;
  for (const auto& e : list)
    if (pred(e)) out.push_back(e);
  return out;
}

// The first match (it does not check that only one matches).
template <class T, class F>
std::optional<T> singleOrDefault(const std::vector<T>& list, F&& pred) {
  for (const auto& e : list)
    if (pred(e)) return e;
  return std::nullopt;
}

// True when any of `strings` equals any element, exactly.
bool containsStringFromArray(const std::vector<std::string>& list,
                             const std::vector<std::string>& strings);
// An element equal to s; without caseSensitive, equal ignoring case (Unicode case folding).
bool containsNSString(const std::vector<std::string>& list, std::string_view s, bool caseSensitive);
// `("a", "b")`
std::string descriptionsOfItemsInOneLine(const std::vector<std::string>& list);

// ---- regular expressions (ICU) ----

// Patterns come from downloaded lists and texts from the network: every match
// runs in ICU with this time limit, never std::regex.
constexpr int32_t kRegexTimeLimitMs = 100;

// Whether `pattern` matches somewhere in `text`; an error for a bad pattern or
// a match that ran out of time.
Result<bool> regexSearch(std::string_view pattern, std::string_view text,
                         int32_t timeLimitMs = kRegexTimeLimitMs);
// The first pattern that matches somewhere in text; bad or slow patterns are skipped.
std::optional<std::string> firstRegexMatchingString(const std::vector<std::string>& patterns,
                                                    std::string_view text);

// ---- strings ----

bool containsString(std::string_view haystack, std::string_view needle, bool caseSensitive);
// Case-insensitive equality (Unicode case folding).
bool equalsIgnoringCase(std::string_view a, std::string_view b);

// Replaces every target in turn by its replacement. Throws std::invalid_argument
// ("The targets and replacements arrays lengths don't match") when a list is
// empty or the counts differ: a programming error.
std::string stringByReplacingOccurrencesOfStrings(std::string s,
                                                  const std::vector<std::string>& targets,
                                                  const std::vector<std::string>& replacements);

// Legacy URL escaping: every byte outside RFC 2396's reserved and unreserved
// characters becomes "%XX" (so "&", "=", "/", "?" stay).
std::string legacyURLEscape(std::string_view s);
// "%XX" (upper-case hex) for every byte outside `keep` and the ASCII letters and digits.
std::string percentEncodeKeeping(std::string_view s, std::string_view keep);
// Escaping for one query value: everything but RFC 3986's unreserved characters.
std::string percentEncodeQueryValue(std::string_view s);
// Escaping for one URL path segment built from outside text: RFC 3986's
// unreserved characters and ":" stay, so "/", "?", "#" and blanks cannot
// change the URL's shape.
std::string percentEncodePathSegment(std::string_view s);
// Removes percent escapes; none for an invalid escape.
std::optional<std::string> stringByURLDecoding(std::string_view s);
// Decodes, then escapes again with legacyURLEscape; none for an invalid escape.
std::optional<std::string> stringByURLEncoding(std::string_view s);

std::string stringByXMLBracketsEncoding(std::string_view s);  // "&" -> "&amp;" only
std::string stringByXMLBracketsDecoding(std::string_view s);  // "&amp;" -> "&" only
// Escapes &, <, >, " and ' for XML text and attribute values.
std::string xmlEscape(std::string_view s);
// Control characters (below 0x20 and 0x7f) as \xNN and a backslash doubled, so text from
// the network cannot forge or split a log line.
std::string escapeControlCharacters(std::string_view s);

std::string stringByRemovingHTMLTags(std::string_view s);
std::string stringByRemovingHTMLTags2(std::string_view s);

bool isValidUTF8(std::string_view s);
std::string trimWhitespace(std::string_view s);
std::string toLowerASCII(std::string_view s);
bool hasSuffix(std::string_view s, std::string_view suffix);
bool hasPrefix(std::string_view s, std::string_view prefix);
// The parts between separators, empty ones included ("a::b" gives "a", "", "b").
std::vector<std::string> componentsSeparatedByString(std::string_view s, char separator);

// A URL query with each value passed through `map`; items without "=" stay as they are.
template <class Map>
std::string mapQueryValues(std::string_view query, Map&& map) {
  std::string out;
  size_t at = 0;
  while (at <= query.size()) {
    const size_t amp = std::min(query.find('&', at), query.size());
    const std::string_view item = query.substr(at, amp - at);
    const size_t equals = item.find('=');
    if (equals == std::string_view::npos) {
      out += item;
    } else {
      out += item.substr(0, equals + 1);
      out += map(item.substr(equals + 1));
    }
    if (amp < query.size()) out += '&';
    at = amp + 1;
  }
  return out;
}

}  // namespace kst
