/*
 * Turns the text of an update feed into items and picks the release to offer. parseAppcast checks
 * size, XML form, DOCTYPE, depth and root in turn, and a failure ends the parse with its own code;
 * a malformed item is instead counted and left out. bestUpdate then ranks the items through
 * compareBuilds, which relies on the same number parser that readItem uses to accept a build. No
 * state is shared between calls.
 */
#include "app/feeds/Appcast.h"

#include <boost/url/parse.hpp>
#include <charconv>
#include <pugixml.hpp>

namespace kst::feeds {
namespace {

constexpr const char* kDomain = "Appcast";

Error fail(int code, std::string message) { return Error{kDomain, code, std::move(message)}; }

// Splits at the dots and accepts digits only: "2.10" gives {2, 10}, while "2..1", "2.", "2.1b" and
// a number that overflows give nothing.
std::optional<std::vector<unsigned long long>> buildNumbers(std::string_view text) {
  std::vector<unsigned long long> numbers;
  if (text.empty() || text.size() > 64) return std::nullopt;
  size_t at = 0;
  while (true) {
    const size_t dot = std::min(text.find('.', at), text.size());
    const std::string_view piece = text.substr(at, dot - at);
    unsigned long long n = 0;
    if (piece.empty() || piece.front() == '+') return std::nullopt;
    const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
    if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    numbers.push_back(n);
    if (dot == text.size()) break;
    at = dot + 1;
  }
  return numbers;
}

std::string_view trimmed(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The namespace a "prefix:name" element is in, from the xmlns declarations
// in force at it; empty for an unknown prefix.
std::string_view namespaceOf(const pugi::xml_node& node, std::string_view prefix) {
  const std::string attribute = prefix.empty() ? "xmlns" : "xmlns:" + std::string(prefix);
  // Walks outwards from the element itself, so the nearest declaration wins, as XML scoping asks.
  for (pugi::xml_node n = node; n; n = n.parent())
    if (pugi::xml_attribute a = n.attribute(attribute.c_str())) return a.value();
  return {};
}

bool isHttpsURL(std::string_view text) {
  auto url = boost::urls::parse_absolute_uri(text);
  return url && url->scheme_id() == boost::urls::scheme::https && !url->host().empty();
}

bool tooDeep(pugi::xml_document& doc) {
  struct Walker : pugi::xml_tree_walker {
    bool deep = false;
    bool for_each(pugi::xml_node&) override {
      // The root element is at depth 0, so 16 nested levels pass and a node at depth 16 stops the
      // walk; text nodes count as levels too.
      if (depth() >= kMaxAppcastDepth) deep = true;
      return !deep;
    }
  } walker;
  doc.traverse(walker);
  return walker.deep;
}

std::optional<AppcastItem> readItem(const pugi::xml_node& item) {
  AppcastItem out;
  for (pugi::xml_node child = item.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    const std::string_view name = child.name();
    const size_t colon = name.find(':');
    const std::string_view prefix = colon == std::string_view::npos ? "" : name.substr(0, colon);
    const std::string_view local = colon == std::string_view::npos ? name : name.substr(colon + 1);
    // Elements are matched by namespace, not by prefix, so a feed may bind kAppcastNamespace to a
    // prefix other than kst.
    const std::string_view ns = namespaceOf(child, prefix);
    const std::string value(trimmed(child.text().get()));
    // When an element occurs twice in an item, the later value replaces the earlier.
    if (ns.empty() && local == "title")
      out.title = value;
    else if (ns.empty() && local == "link")
      out.link = value;
    else if (ns.empty() && local == "description")
      out.description = value;
    else if (ns == kAppcastNamespace && local == "displayVersion")
      out.displayVersion = value;
    else if (ns == kAppcastNamespace && local == "build")
      out.build = value;
  }
  // A missing element leaves its string empty, which fails here as well; title and description may
  // stay empty.
  if (!isHttpsURL(out.link) || out.displayVersion.empty() || !buildNumbers(out.build))
    return std::nullopt;
  return out;
}

}  // namespace

Result<Appcast> parseAppcast(std::string_view body) {
  if (body.size() > kMaxAppcastBytes) return fail(1, "the feed is larger than 1 MiB");
  pugi::xml_document doc;
  // A DOCTYPE is kept as a node so it can be refused; pugixml never expands
  // entities beyond the five predefined ones and character references.
  const unsigned options = (pugi::parse_default | pugi::parse_doctype) & ~pugi::parse_pi;
  const pugi::xml_parse_result parsed =
      doc.load_buffer(body.data(), body.size(), options, pugi::encoding_utf8);
  if (!parsed) return fail(2, std::string("the feed is not XML: ") + parsed.description());
  for (pugi::xml_node n = doc.first_child(); n; n = n.next_sibling())
    if (n.type() == pugi::node_doctype) return fail(3, "the feed declares a DTD");
  if (tooDeep(doc)) return fail(4, "the feed is nested too deeply");
  const pugi::xml_node rss = doc.document_element();
  if (std::string_view(rss.name()) != "rss" || !rss.child("channel"))
    return fail(5, "the feed is not an RSS channel");
  Appcast appcast;
  size_t count = 0;
  for (pugi::xml_node item : rss.child("channel").children("item")) {
    // Malformed items count towards the cap too, so a 501st item fails the whole feed whatever the
    // others hold.
    if (++count > kMaxAppcastItems) return fail(6, "the feed holds too many items");
    if (auto read = readItem(item))
      appcast.items.push_back(std::move(*read));
    else
      ++appcast.skippedItems;
  }
  return appcast;
}

std::optional<int> compareBuilds(std::string_view a, std::string_view b) {
  auto x = buildNumbers(a), y = buildNumbers(b);
  if (!x || !y) return std::nullopt;
  // Padding with zeros makes "2" and "2.0" equal, and the vectors then compare number by number:
  // {2, 10} is above {2, 9}, where text order would say otherwise.
  const size_t n = std::max(x->size(), y->size());
  x->resize(n, 0);
  y->resize(n, 0);
  if (*x < *y) return -1;
  if (*x > *y) return 1;
  return 0;
}

std::optional<AppcastItem> bestUpdate(const Appcast& appcast, std::string_view currentBuild) {
  std::optional<AppcastItem> best;
  for (const AppcastItem& item : appcast.items) {
    const auto aboveOurs = compareBuilds(item.build, currentBuild);
    // A currentBuild that is not dotted integers makes every comparison empty, so nothing is
    // offered.
    if (!aboveOurs || *aboveOurs <= 0) continue;
    if (!best || compareBuilds(item.build, best->build).value_or(0) > 0) best = item;
  }
  return best;
}

}  // namespace kst::feeds
