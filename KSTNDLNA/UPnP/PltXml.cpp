/*
 * Loads XML into a pugixml tree, checks its size and shape, and then answers look-ups by local
 * name and namespace. Parsing must succeed first, since a failure leaves an empty document whose
 * root is a null node. Look-ups find an element's namespace by climbing its ancestors for xmlns
 * attributes each time, with nothing cached. The nodes and name views they return point into the
 * document and last only as long as its tree.
 */
#include "KSTNDLNA/UPnP/PltXml.h"

#include <cstring>
#include <vector>

namespace kst::upnp {

std::string PltCutUtf8(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return std::string(text);
  // The text is longer than the limit here, so reading the byte at `end` stays in range. With "é"
  // as C3 A9, cutting "aé" to 2 bytes starts at A9, steps back to C3 and keeps "a".
  size_t end = maxBytes;
  // Step back over continuation bytes (10xxxxxx) to the start of the
  // character that would be split, and drop it whole.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

// The selector copies the URI, so it stays usable after the document is gone.
PltXmlNs PltXmlNs::SameAs(pugi::xml_node element) {
  auto ns = PltXml::Namespace(element);
  return ns ? Exact(*ns) : None();
}

bool PltXmlNs::Matches(const std::optional<std::string>& uri) const {
  switch (kind_) {
    case Kind::kAny:
      return true;
    case Kind::kNone:
      return !uri.has_value();
    case Kind::kExact:
      return uri.has_value() && *uri == uri_;
  }
  return false;
}

NPT_Result PltXmlDocument::Parse(std::string_view text, const PltXmlLimits& limits) {
  // Dropping the old tree first means a refused text never leaves the previous document readable.
  doc_.reset();
  if (text.size() > limits.maxBytes) return NPT_ERROR_OUT_OF_RANGE;
  // No DOCTYPE node is kept and no entity beyond the five predefined ones and
  // character references is expanded; white space inside texts is kept.
  const unsigned options = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_wconv_attribute |
                           pugi::parse_eol | pugi::parse_ws_pcdata;
  pugi::xml_parse_result result =
      doc_.load_buffer(text.data(), text.size(), options, pugi::encoding_utf8);
  if (!result || !doc_.document_element()) {
    doc_.reset();
    return NPT_ERROR_INVALID_SYNTAX;
  }
  // Walk without recursion so that a deep document cannot exhaust the stack.
  size_t nodes = 0;
  std::vector<std::pair<pugi::xml_node, unsigned>> stack{{doc_.document_element(), 1}};
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    // Only elements are counted, not texts or attributes. The document element has depth 1, and a
    // value equal to its limit still passes: with the defaults depth 64 is accepted and 65
    // refused.
    if (++nodes > limits.maxNodes || depth > limits.maxDepth) {
      doc_.reset();
      return NPT_ERROR_OUT_OF_RANGE;
    }
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling())
      if (child.type() == pugi::node_element) stack.emplace_back(child, depth + 1);
  }
  return NPT_SUCCESS;
}

namespace PltXml {

std::string_view LocalName(pugi::xml_node element) {
  std::string_view name = element.name();
  auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

namespace {

// The nearest declaration wins because the climb starts at the element itself; it ends at the
// document node, which is not an element. An undeclared prefix gives the same result as no
// namespace.
std::optional<std::string> resolvePrefix(pugi::xml_node element, std::string_view prefix) {
  const std::string attr = prefix.empty() ? std::string("xmlns") : "xmlns:" + std::string(prefix);
  for (pugi::xml_node n = element; n && n.type() == pugi::node_element; n = n.parent()) {
    if (pugi::xml_attribute a = n.attribute(attr.c_str())) {
      std::string uri = a.value();
      // xmlns="" takes the element out of any default namespace.
      if (uri.empty()) return std::nullopt;
      return uri;
    }
  }
  // The XML namespaces standard binds this prefix without any declaration.
  if (prefix == "xml") return std::string("http://www.w3.org/XML/1998/namespace");
  return std::nullopt;
}

std::string_view prefixOf(std::string_view qname) {
  auto colon = qname.find(':');
  return colon == std::string_view::npos ? std::string_view() : qname.substr(0, colon);
}

}  // namespace

std::optional<std::string> Namespace(pugi::xml_node element) {
  if (!element || element.type() != pugi::node_element) return std::nullopt;
  return resolvePrefix(element, prefixOf(element.name()));
}

bool IsElement(pugi::xml_node node, std::string_view tag, const PltXmlNs& ns) {
  // The namespace test comes last because it climbs the ancestors, while type and name are cheap
  // to compare.
  return node.type() == pugi::node_element && LocalName(node) == tag && ns.Matches(Namespace(node));
}

// A null parent has no children, so look-ups can be chained and checked once at the end.
pugi::xml_node GetChild(pugi::xml_node parent, std::string_view tag, const PltXmlNs& ns) {
  for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling())
    if (IsElement(child, tag, ns)) return child;
  return {};
}

pugi::xml_node FirstElementChild(pugi::xml_node parent) {
  for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling())
    if (child.type() == pugi::node_element) return child;
  return {};
}

std::string Text(pugi::xml_node element, size_t maxBytes) {
  std::string out;
  for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
    // Text inside child elements is left out: <a>x<b>y</b>z</a> gives "xz".
    if (child.type() != pugi::node_pcdata && child.type() != pugi::node_cdata) continue;
    out += child.value();
    // Whatever follows would be cut off anyway, so a long element is not joined in full.
    if (out.size() > maxBytes) break;
  }
  return PltCutUtf8(out, maxBytes);
}

std::optional<std::string> ChildText(pugi::xml_node parent, std::string_view tag,
                                     const PltXmlNs& ns, size_t maxBytes) {
  pugi::xml_node child = GetChild(parent, tag, ns);
  // An absent child gives none, while one that is present but empty gives an empty string.
  if (!child) return std::nullopt;
  return Text(child, maxBytes);
}

pugi::xml_attribute GetAttribute(pugi::xml_node element, std::string_view name,
                                 const PltXmlNs& ns) {
  for (pugi::xml_attribute a = element.first_attribute(); a; a = a.next_attribute()) {
    std::string_view qname = a.name();
    std::string_view prefix = prefixOf(qname);
    // pugixml lists namespace declarations as ordinary attributes; without this, xmlns:id="..."
    // would be returned for the name "id" under Any().
    if (prefix == "xmlns" || qname == "xmlns") continue;
    std::string_view local = prefix.empty() ? qname : qname.substr(prefix.size() + 1);
    if (local != name) continue;
    // Unprefixed attributes are in no namespace (not the element's default one).
    std::optional<std::string> uri = prefix.empty() ? std::nullopt : resolvePrefix(element, prefix);
    // On a mismatch the search goes on, since a:id and b:id may stand on the same element.
    if (ns.Matches(uri)) return a;
  }
  return {};
}

}  // namespace PltXml
}  // namespace kst::upnp
