// Whether a text names this machine, for the checks that what we send or
// show names no host. A host name may be as short as "vm", which stands inside
// ordinary text ("kvm", "vmx", a word of a log line): the name is looked for
// as a whole word only, never as a piece of a longer one.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace kst::test {

// This machine's host name as gethostname gives it ("" when it cannot).
inline std::string thisHostName() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) return {};
  return host;
}

// Where `name` stands in `text` as a word of its own (npos if nowhere): not
// next to a letter, a digit, '-' or '_', the characters that continue a host
// name's label. A dotted name is looked for as its first label too, so
// "vm.example.org" is found as "vm" and as itself.
inline size_t findAsAWord(std::string_view text, std::string_view name) {
  if (name.empty()) return std::string_view::npos;
  const auto inWord = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  };
  for (const std::string_view word : {name, name.substr(0, name.find('.'))})
    for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
      const size_t end = at + word.size();
      if ((at == 0 || !inWord(text[at - 1])) && (end == text.size() || !inWord(text[end])))
        return at;
    }
  return std::string_view::npos;
}

// The text around `at`, for a failure's message.
inline std::string_view around(std::string_view text, size_t at) {
  const size_t from = at < 80 ? 0 : at - 80;
  return text.substr(std::min(from, text.size()), 160);
}

}  // namespace kst::test
