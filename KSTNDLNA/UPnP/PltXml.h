// Bounded, namespace-aware XML reading for descriptions, SCPDs and SOAP.
//
// Our own helper over pugixml. pugixml never loads external entities and
// does not expand entities declared in a DTD (the DOCTYPE is skipped), so a
// description cannot pull in files or grow without bound; on top of that the
// input size, the nesting depth and the node count are capped before any
// caller walks the tree.
#pragma once

#include <pugixml.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "KSTNDLNA/UPnP/PltResult.h"

namespace kst::upnp {

struct PltXmlLimits {
  size_t maxBytes = 1u << 20;
  unsigned maxDepth = 64;
  size_t maxNodes = 50'000;
};

// Namespace selector for child and attribute look-ups: the element must be in
// `uri` exactly; Any() accepts every namespace; None() only elements without one.
class PltXmlNs {
 public:
  static PltXmlNs Exact(std::string_view uri) { return PltXmlNs(Kind::kExact, uri); }
  static PltXmlNs Any() { return PltXmlNs(Kind::kAny, {}); }
  static PltXmlNs None() { return PltXmlNs(Kind::kNone, {}); }
  // The namespace of `element` itself (None() when it has none).
  static PltXmlNs SameAs(pugi::xml_node element);

  bool Matches(const std::optional<std::string>& uri) const;

 private:
  enum class Kind { kExact, kAny, kNone };
  PltXmlNs(Kind kind, std::string_view uri) : kind_(kind), uri_(uri) {}
  Kind kind_;
  std::string uri_;
};

class PltXmlDocument {
 public:
  // Parses `text`, keeping white space inside texts. Fails with
  // NPT_ERROR_INVALID_SYNTAX for malformed XML or no document element, and
  // NPT_ERROR_OUT_OF_RANGE when a limit is exceeded.
  NPT_Result Parse(std::string_view text, const PltXmlLimits& limits = {});
  pugi::xml_node Root() const { return doc_.document_element(); }

 private:
  pugi::xml_document doc_;
};

namespace PltXml {

// The tag without its prefix.
std::string_view LocalName(pugi::xml_node element);
// The namespace URI of an element (its prefix, or the default namespace,
// resolved through the xmlns attributes of it and its ancestors); none when
// it is in no namespace.
std::optional<std::string> Namespace(pugi::xml_node element);
// True for an element with local name `tag` (exact) in namespace `ns`.
bool IsElement(pugi::xml_node node, std::string_view tag, const PltXmlNs& ns);
// The first element child with local name `tag` (exact) in namespace `ns`.
pugi::xml_node GetChild(pugi::xml_node parent, std::string_view tag, const PltXmlNs& ns);
// The first element child, skipping texts and comments.
pugi::xml_node FirstElementChild(pugi::xml_node parent);
// The element's own text (its text and CDATA children joined), cut to at
// most `maxBytes` on a UTF-8 character boundary.
std::string Text(pugi::xml_node element, size_t maxBytes = SIZE_MAX);
// The text of child `tag` in `ns`; none when the child is absent.
std::optional<std::string> ChildText(pugi::xml_node parent, std::string_view tag,
                                     const PltXmlNs& ns, size_t maxBytes = SIZE_MAX);
// An attribute by local name in a namespace (None(): an unprefixed attribute).
pugi::xml_attribute GetAttribute(pugi::xml_node element, std::string_view name, const PltXmlNs& ns);

}  // namespace PltXml

// Cuts `text` to at most `maxBytes` bytes without splitting a UTF-8 character.
std::string PltCutUtf8(std::string_view text, size_t maxBytes);

}  // namespace kst::upnp
