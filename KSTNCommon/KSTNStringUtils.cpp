/*
 * Text helpers for matching, replacing, escaping and splitting UTF-8 strings. Work that needs
 * Unicode knowledge (case folding, validity, regular expressions) converts to ICU strings first,
 * while the rest runs directly on bytes. The URL escapers share one template and differ in the
 * predicate that says which bytes stay. The functions keep no state between calls and hand back
 * new strings, lists or results.
 */
#include "KSTNCommon/KSTNStringUtils.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <stdexcept>

namespace kst {
namespace {

icu::UnicodeString u(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

// Full case folding can change the length ("ß" becomes "ss"), so positions in the folded text must
// not be applied to the original.
icu::UnicodeString folded(std::string_view s) {
  icu::UnicodeString us = u(s);
  us.foldCase();
  return us;
}

bool isUnreserved3986(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// "%" is not in the set, so text that is already escaped gets escaped again: "%20" becomes
// "%2520".
bool isLegacyAllowed(unsigned char c) {
  // RFC 2396 unreserved: alphanum - _ . ! ~ * ' ( ); reserved: ; / ? : @ & = + $ ,
  if (std::isalnum(c)) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '!':
    case '~':
    case '*':
    case '\'':
    case '(':
    case ')':
    case ';':
    case '/':
    case '?':
    case ':':
    case '@':
    case '&':
    case '=':
    case '+':
    case '$':
    case ',':
      return true;
    default:
      return false;
  }
}

template <class Allowed>
std::string escape(std::string_view s, Allowed allowed) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Works byte by byte, so "é" (C3 A9) becomes "%C3%A9". The unsigned type keeps the table index
  // in 0 to 15 and the argument valid for std::isalnum.
  for (unsigned char c : s) {
    if (allowed(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Zero is a real digit value, so -1 marks a character that is not a hex digit.
  return -1;
}

}  // namespace

// ICU replaces ill-formed sequences, so a round trip tells whether s was valid.
bool isValidUTF8(std::string_view s) {
  // An ill-formed byte comes back as U+FFFD (EF BF BD) and makes the comparison fail, whereas a
  // U+FFFD that was properly encoded in s survives the trip.
  std::string back;
  u(s).toUTF8String(back);
  return back == s;
}

bool containsStringFromArray(const std::vector<std::string>& list,
                             const std::vector<std::string>& strings) {
  for (const auto& s : strings)
    if (std::find(list.begin(), list.end(), s) != list.end()) return true;
  return false;
}

bool containsNSString(const std::vector<std::string>& list, std::string_view s,
                      bool caseSensitive) {
  for (const auto& e : list)
    if (caseSensitive ? e == s : equalsIgnoringCase(e, s)) return true;
  return false;
}

// An empty list gives "()". Quotes inside an item are not escaped, so the result is for reading,
// not for parsing back.
std::string descriptionsOfItemsInOneLine(const std::vector<std::string>& list) {
  std::string out = "(";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += "\"" + list[i] + "\"";
  }
  return out + ")";
}

Result<bool> regexSearch(std::string_view pattern, std::string_view text, int32_t timeLimitMs) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError{};
  std::unique_ptr<icu::RegexPattern> compiled(
      icu::RegexPattern::compile(u(pattern), 0, parseError, status));
  if (U_FAILURE(status))
    return Error{"ICU", status, "bad regular expression: " + std::string(pattern)};
  // The matcher refers to this string and to the compiled pattern without copying them, so both
  // must outlive it.
  icu::UnicodeString subject = u(text);
  std::unique_ptr<icu::RegexMatcher> matcher(compiled->matcher(subject, status));
  if (U_FAILURE(status)) return Error{"ICU", status, u_errorName(status)};
  // The limit counts match steps in units of about a millisecond.
  matcher->setTimeLimit(timeLimitMs, status);
  // A match that runs out of time also returns false here; the status check that follows is what
  // separates it from a plain non-match.
  bool found = matcher->find(status);
  if (U_FAILURE(status)) return Error{"ICU", status, u_errorName(status)};
  return found;
}

std::optional<std::string> firstRegexMatchingString(const std::vector<std::string>& patterns,
                                                    std::string_view text) {
  // List order decides which pattern wins. The time limit applies to each pattern separately, so a
  // long list of slow patterns can take about 100 ms times its length.
  for (const auto& p : patterns) {
    auto r = regexSearch(p, text);
    if (r.ok() && r.value()) return p;
  }
  return std::nullopt;
}

bool containsString(std::string_view haystack, std::string_view needle, bool caseSensitive) {
  if (caseSensitive) return haystack.find(needle) != std::string_view::npos;
  // Both sides are folded, so "STRASSE" is found in "straße".
  return folded(haystack).indexOf(folded(needle)) >= 0;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) { return folded(a) == folded(b); }

std::string stringByReplacingOccurrencesOfStrings(std::string s,
                                                  const std::vector<std::string>& targets,
                                                  const std::vector<std::string>& replacements) {
  if (targets.empty() || replacements.empty() || targets.size() != replacements.size())
    throw std::invalid_argument("The targets and replacements arrays lengths don't match");
  // Each pass works on the previous pass's output, so the order of pairs matters: with a to b and
  // then b to c, "ab" becomes "bb" and then "cc".
  for (size_t i = 0; i < targets.size(); ++i) {
    const auto& t = targets[i];
    // An empty target would match at the same position forever, as pos would not advance.
    if (t.empty()) continue;
    std::string out;
    size_t pos = 0;
    // The search resumes after the hit in the old string, so inserted text is not scanned again
    // for the same target; "&" to "&amp;" therefore ends.
    for (size_t hit; (hit = s.find(t, pos)) != std::string::npos; pos = hit + t.size()) {
      out.append(s, pos, hit - pos);
      out += replacements[i];
    }
    out.append(s, pos);
    s = std::move(out);
  }
  return s;
}

// keep is a set of single bytes, not a substring to preserve.
std::string percentEncodeKeeping(std::string_view s, std::string_view keep) {
  return escape(s, [keep](unsigned char c) {
    return std::isalnum(c) || keep.find(char(c)) != std::string_view::npos;
  });
}

std::string legacyURLEscape(std::string_view s) { return escape(s, isLegacyAllowed); }
std::string percentEncodeQueryValue(std::string_view s) { return escape(s, isUnreserved3986); }
std::string percentEncodePathSegment(std::string_view s) {
  return escape(s, [](unsigned char c) { return isUnreserved3986(c) || c == ':'; });
}

// "%41" gives 4 * 16 + 1 = 65, "A". A "+" stays a plus sign and is not turned into a blank.
std::optional<std::string> stringByURLDecoding(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Two digits must follow the percent sign: "%4" has size 2, and 0 + 2 >= 2 rejects it.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  // Checked after the loop because a multi-byte character arrives as several escapes; "%FF" is
  // well-formed as an escape but fails here.
  if (!isValidUTF8(out)) return std::nullopt;
  return out;
}

std::optional<std::string> stringByURLEncoding(std::string_view s) {
  // Decoding first prevents double escaping: "a%20b" becomes "a b" and then "a%20b" again.
  // Reserved characters stay bare afterwards, so "%26" comes out as "&".
  auto decoded = stringByURLDecoding(s);
  if (!decoded) return std::nullopt;
  return legacyURLEscape(*decoded);
}

std::string stringByXMLBracketsEncoding(std::string_view s) {
  return stringByReplacingOccurrencesOfStrings(std::string(s), {"&"}, {"&amp;"});
}

std::string stringByXMLBracketsDecoding(std::string_view s) {
  // Undoes one level of escaping: "&amp;amp;" becomes "&amp;".
  return stringByReplacingOccurrencesOfStrings(std::string(s), {"&amp;"}, {"&"});
}

std::string xmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // A single pass over the input means the "&" of an inserted entity is not escaped again.
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string trimWhitespace(std::string_view s) {
  auto ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string stringByRemovingHTMLTags(std::string_view s) {
  std::string work(s);
  // Tags are located in the untouched s while work is edited, so positions stay valid. Replacing a
  // tag removes all its repeats at once, and later rounds for those find nothing. "<b>Hi</b>"
  // becomes " Hi " and is trimmed to "Hi". A "<" without a closing ">" ends the loop and stays in
  // the text.
  for (size_t lt = s.find('<'); lt != std::string_view::npos; lt = s.find('<', lt + 1)) {
    size_t gt = s.find('>', lt);
    if (gt == std::string_view::npos) break;
    std::string tag(s.substr(lt, gt - lt));
    work = stringByReplacingOccurrencesOfStrings(work, {tag + ">"}, {" "});
  }
  return trimWhitespace(work);
}

std::string stringByRemovingHTMLTags2(std::string_view s) {
  std::string out;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t lt = s.find('<', pos);
    std::string_view piece =
        s.substr(pos, lt == std::string_view::npos ? std::string_view::npos : lt - pos);
    if (lt == std::string_view::npos) {
      out += piece;
      break;
    }
    // The blank follows text rather than tags, so "a<br><br>b" gives "a b", where
    // stringByRemovingHTMLTags leaves two blanks.
    if (!piece.empty()) {
      out += piece;
      out += ' ';
    }
    size_t gt = s.find('>', lt);
    // An unclosed "<" drops the rest: "a<b" gives "a".
    if (gt == std::string_view::npos) break;
    pos = gt + 1;
  }
  return trimWhitespace(out);
}

std::string toLowerASCII(std::string_view s) {
  std::string out(s);
  // Bytes outside A to Z, including those of multi-byte characters, pass through unchanged
  // whatever the locale.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool hasSuffix(std::string_view s, std::string_view suffix) {
  // The size test must come first, since the subtraction would wrap around for a suffix longer
  // than s.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool hasPrefix(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

std::vector<std::string> componentsSeparatedByString(std::string_view s, char separator) {
  std::vector<std::string> parts;
  // There is one part more than there are separators: an empty string gives one empty part and
  // "a:" gives "a" and "".
  for (size_t start = 0;;) {
    const auto at = s.find(separator, start);
    parts.emplace_back(
        s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

std::string escapeControlCharacters(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // Doubling the backslash keeps a typed "\x0a" distinct from an escaped newline. Bytes from
    // 0x80 up pass through, so UTF-8 text stays readable.
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace kst
