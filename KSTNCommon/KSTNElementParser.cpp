/*
 * Turns XML answers into objects by loading the whole document and replaying it as events to
 * linked parsers. The current parser picks the one that takes each new element; ElementWalker
 * resets that parser, feeds it text and children, ends it and reports it to its parent, which then
 * becomes current again. WebMethodResponseParser collects the objects of its "return" elements in
 * a list, and the pair parsers build a KSTNPair from child elements. Parsers are reused for
 * sibling elements, so a parent must copy what it needs when the child is reported.
 */
#include "KSTNCommon/KSTNElementParser.h"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>

#include <ctime>
#include <mutex>
#include <pugixml.hpp>

namespace kst {

namespace {

// Keeps what follows the last colon: "ns2:return" gives "return".
std::string localName(const char* name) {
  const std::string_view s(name);
  const size_t colon = s.rfind(':');
  return std::string(colon == std::string_view::npos ? s : s.substr(colon + 1));
}

}  // namespace

// Replays a parsed document as the start, text and end events of a
// streaming parser, switching the delegate as the parsers choose.
struct ElementWalker {
  // The parser now receiving text and children. It moves down when an element goes to another
  // parser and back to the parent when that element ends.
  KSTNElementParser* delegate;

  bool element(const pugi::xml_node& node, size_t depth) {
    // Each level of nesting costs a stack frame, so the depth is bounded; the root counts as 1.
    if (depth > KSTNElementParser::kMaxDepth) return false;
    const std::string name = localName(node.name());
    KSTNElementParser::Attributes attributes;
    for (const auto& a : node.attributes()) attributes[localName(a.name())] = a.value();

    KSTNElementParser* current = delegate;
    KSTNElementParser* next = current->parserForElementName(name, attributes);
    if (!next) return false;
    // The parser took the element itself, as at the root: it has no parent to report to and stays
    // the delegate.
    if (next == current) {
      next->newElementName(name, std::move(attributes), nullptr);
    } else {
      next->newElementName(name, std::move(attributes), current);
      delegate = next;
    }
    for (const auto& child : node.children()) {
      if (child.type() == pugi::node_element) {
        if (!element(child, depth + 1)) return false;
      } else if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
        // Once a child has ended, the delegate is this element's parser again, so text around
        // children is joined: "a<b/>c" collects "ac".
        delegate->mutableCharacters_ += child.value();
        delegate->hasCharacters_ = true;
      }
    }
    KSTNElementParser* ended = delegate;
    // Must come before the report to the parent, which reads characters() and parsedObject(); both
    // depend on the text fixed here.
    ended->didEndElement();
    if (ended->parent_) {
      ended->parent_->didParseChildElement(*ended);
      delegate = ended->parent_;
    }
    return true;
  }
};

bool KSTNElementParser::parseXML(std::string_view data) {
  if (data.size() > kMaxInputBytes) return false;
  pugi::xml_document document;
  // No DOCTYPE handling: pugixml never loads external entities.
  if (!document.load_buffer(data.data(), data.size(), pugi::parse_default | pugi::parse_cdata))
    return false;
  const pugi::xml_node root = document.document_element();
  if (!root) return false;
  ElementWalker walker{this};
  // After a false result, whatever was built before the failure is still in the parsers, so check
  // the result before using their objects.
  return walker.element(root, 1);
}

// Clears what a previous sibling left behind. newElement comes last, so an override already sees
// the new name, attributes and parent.
void KSTNElementParser::newElementName(const std::string& name, Attributes attributes,
                                       KSTNElementParser* parent) {
  elementName_ = name;
  attributes_ = std::move(attributes);
  parent_ = parent;
  mutableCharacters_.clear();
  hasCharacters_ = false;
  immutableCharacters_.reset();
  // Never reset: it is how a parser tells the root from elements inside it. Use a new first
  // delegate for each document.
  started_ = true;
  newElement();
}

KSTNElementParser* KSTNElementParser::parserForElementName(const std::string& name,
                                                           const Attributes& attributes) {
  (void)name, (void)attributes;
  return started_ ? &genericParser() : this;
}

void KSTNElementParser::didEndElement() {
  immutableCharacters_ =
      hasCharacters_ ? std::optional<std::string>(mutableCharacters_) : std::nullopt;
}

std::any KSTNElementParser::parsedObject() const {
  return immutableCharacters_ ? std::any(*immutableCharacters_) : std::any();
}

// Made on demand because the generic parser has a generic parser of its own; building it in the
// constructor would recurse without end.
KSTNElementParser& KSTNElementParser::genericParser() {
  if (!genericParser_) genericParser_ = std::make_unique<KSTNElementParser>();
  return *genericParser_;
}

std::optional<std::chrono::system_clock::time_point> KSTNElementParser::dateFromString(
    const std::string& text) {
  static std::mutex formatter;  // one parse at a time, as the shared formatter allowed
  std::lock_guard lock(formatter);
  std::tm tm{};
  int millis = 0;
  char tail = 0;
  // The tail and the length together pin down the form: "%3d" alone would accept "05.6Z", and text
  // after the "Z" would go unnoticed.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c", &tm.tm_year, &tm.tm_mon,
                  &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &millis, &tail) != 8 ||
      tail != 'Z' || text.size() != 24)
    return std::nullopt;
  // timegm carries an oversized field into the next unit, so month 13 would turn into January; it
  // is refused here instead. Second 60 passes, as leap seconds use it.
  if (tm.tm_mon < 1 || tm.tm_mon > 12 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 ||
      tm.tm_min > 59 || tm.tm_sec > 60)
    return std::nullopt;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  const time_t seconds = timegm(&tm);
  return std::chrono::system_clock::from_time_t(seconds) + std::chrono::milliseconds(millis);
}

std::optional<std::chrono::system_clock::time_point> KSTNElementParser::dateFromShortString(
    const std::string& text) {
  static std::mutex mutex;
  static std::unique_ptr<icu::DateFormat> format;
  std::lock_guard lock(mutex);
  // Built once and shared under the mutex, because a DateFormat is costly to create and must not
  // parse on two threads at once. A later change of the default locale has no effect.
  if (!format) {
    format.reset(
        icu::DateFormat::createDateInstance(icu::DateFormat::kShort, icu::Locale::getDefault()));
    if (!format) return std::nullopt;
    format->adoptTimeZone(icu::TimeZone::createTimeZone("UTC"));
    format->setLenient(false);
  }
  UErrorCode status = U_ZERO_ERROR;
  const UDate ms = format->parse(icu::UnicodeString::fromUTF8(text), status);
  if (U_FAILURE(status)) return std::nullopt;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::duration<double, std::milli>(ms)));
}

// ---- web-method answers ----

void WebMethodResponseParser::setMethodName(const std::string& methodName) {
  // "a/b/getPair" gives "getPairResponse"; a name without a slash is used whole. Set it before
  // parsing, since the root is compared with it.
  const size_t slash = methodName.rfind('/');
  const std::string last = slash == std::string::npos ? methodName : methodName.substr(slash + 1);
  responseElementName_ = last + "Response";
}

bool WebMethodResponseParser::parseResponseData(std::string_view data) { return parseXML(data); }

std::any WebMethodResponseParser::parsedResponseObject() const {
  return returnValuesList_ ? std::any(*returnValuesList_) : std::any();
}

KSTNElementParser* WebMethodResponseParser::parserForElementName(const std::string& name,
                                                                 const Attributes& attributes) {
  if (!inElement()) return name == responseElementName_ ? this : nullptr;
  if (name != "return") return nullptr;
  auto type = attributes.find("type");
  return parserForReturnType(type == attributes.end() ? std::string() : type->second);
}

void WebMethodResponseParser::newElement() { returnValuesList_.emplace(); }

void WebMethodResponseParser::didParseChildElement(KSTNElementParser& child) {
  // A plain "return" element without text yields an empty value and is left out, so list positions
  // need not match element positions.
  std::any value = child.parsedObject();
  if (value.has_value() && returnValuesList_) returnValuesList_->push_back(std::move(value));
}

KSTNElementParser* WebMethodResponseParser::parserForReturnType(const std::string& type) {
  (void)type;
  // The walker and parent links hold raw pointers, so the parser is owned here. Growing the vector
  // moves only the unique_ptrs, not the parsers.
  returnParsers_.push_back(std::make_unique<KSTNElementParser>());
  return returnParsers_.back().get();
}

std::string KSTNPair::description() const {
  return "Pair (" + one.value_or("(null)") + ", " + two.value_or("(null)") + ")";
}

// Children with other names are ignored, and a repeated one overwrites the earlier value.
void KSTNPairParser::didParseChildElement(KSTNElementParser& child) {
  if (child.elementName() == "one") pair_.one = child.characters();
  if (child.elementName() == "two") pair_.two = child.characters();
}

KSTNElementParser* KSTNPairResponseParser::parserForReturnType(const std::string& type) {
  if (type != kPairType) return nullptr;
  // One parser can serve all the pairs: parsedObject copies the pair out before newElement clears
  // it for the next.
  if (!pairParser_) pairParser_ = std::make_unique<KSTNPairParser>();
  return pairParser_.get();
}

}  // namespace kst
