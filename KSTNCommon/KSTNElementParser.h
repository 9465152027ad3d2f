// A tree of element parsers over pugixml for the answers of web-method calls:
// each element is handed to the parser its parent chooses, which builds an
// object from the element's text and its children. Element names are local
// names (namespace prefixes dropped). Input is bounded in size and depth.
//
// A parser is used by one thread at a time.
#pragma once

#include <any>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kst {

class KSTNElementParser {
 public:
  using Attributes = std::map<std::string, std::string>;
  static constexpr size_t kMaxInputBytes = 1u << 20;
  static constexpr size_t kMaxDepth = 64;

  KSTNElementParser() = default;
  virtual ~KSTNElementParser() = default;
  KSTNElementParser(const KSTNElementParser&) = delete;
  KSTNElementParser& operator=(const KSTNElementParser&) = delete;

  static std::unique_ptr<KSTNElementParser> parser() {
    return std::make_unique<KSTNElementParser>();
  }

  // Parses the document with this parser as the first delegate; false when
  // the XML is malformed or too large or deep, or a parser refused an element.
  bool parseXML(std::string_view data);

  const std::string& elementName() const { return elementName_; }
  const Attributes& attributes() const { return attributes_; }
  KSTNElementParser* parent() const { return parent_; }
  // The finished text of the element; none when it had none.
  const std::optional<std::string>& characters() const { return immutableCharacters_; }

  // The parser for an element that starts inside this one (or, for the
  // first delegate, the document's root); nullptr aborts the parse. The base
  // class takes the root itself and hands children to its generic parser.
  virtual KSTNElementParser* parserForElementName(const std::string& name,
                                                  const Attributes& attributes);
  virtual void newElement() {}
  virtual void didEndElement();
  virtual void didParseChildElement(KSTNElementParser& child) { (void)child; }
  // The object built from the element: its text in the base class.
  virtual std::any parsedObject() const;
  KSTNElementParser& genericParser();

  // "yyyy-MM-dd'T'HH:mm:ss.SSS'Z'" in UTC.
  static std::optional<std::chrono::system_clock::time_point> dateFromString(
      const std::string& text);
  // The default locale's short date style, in UTC.
  static std::optional<std::chrono::system_clock::time_point> dateFromShortString(
      const std::string& text);
  // YES only for "true".
  static bool boolFromString(const std::string& text) { return text == "true"; }

 protected:
  bool inElement() const { return started_; }

 private:
  friend struct ElementWalker;
  void newElementName(const std::string& name, Attributes attributes, KSTNElementParser* parent);

  std::string elementName_;
  Attributes attributes_;
  KSTNElementParser* parent_ = nullptr;
  std::unique_ptr<KSTNElementParser> genericParser_;
  std::string mutableCharacters_;
  bool hasCharacters_ = false;
  std::optional<std::string> immutableCharacters_;
  bool started_ = false;
};

// What a web-method call asks of its answer's parser.
class KSTNResponseParser {
 public:
  virtual ~KSTNResponseParser() = default;
  virtual bool parseResponseData(std::string_view data) = 0;
  // The parsed result; empty when nothing could be parsed.
  virtual std::any parsedResponseObject() const = 0;
  virtual void setMethodName(const std::string& methodName) = 0;
};

// The answer of a method: a root element named after the method's last path
// component plus "Response", holding "return" elements.
class WebMethodResponseParser : public KSTNElementParser, public KSTNResponseParser {
 public:
  using ReturnValues = std::vector<std::any>;

  WebMethodResponseParser() = default;
  explicit WebMethodResponseParser(const std::string& methodName) { setMethodName(methodName); }

  void setMethodName(const std::string& methodName) override;
  bool parseResponseData(std::string_view data) override;
  // A ReturnValues once the response element started; empty otherwise.
  std::any parsedResponseObject() const override;
  std::any parsedObject() const override { return parsedResponseObject(); }

  KSTNElementParser* parserForElementName(const std::string& name,
                                          const Attributes& attributes) override;
  void newElement() override;
  void didParseChildElement(KSTNElementParser& child) override;
  // The parser of a "return" element of that type; nullptr aborts.
  virtual KSTNElementParser* parserForReturnType(const std::string& type);

  const std::string& responseElementName() const { return responseElementName_; }

 private:
  std::optional<ReturnValues> returnValuesList_;
  std::string responseElementName_;
  std::vector<std::unique_ptr<KSTNElementParser>> returnParsers_;
};

struct KSTNPair {
  std::optional<std::string> one, two;

  static KSTNPair pairWithOne(std::optional<std::string> one, std::optional<std::string> two) {
    return KSTNPair{std::move(one), std::move(two)};
  }
  // Second names of one and two.
  const std::optional<std::string>& ID() const { return one; }
  const std::optional<std::string>& name() const { return two; }
  void setID(std::optional<std::string> v) { one = std::move(v); }
  void setName(std::optional<std::string> v) { two = std::move(v); }
  // "Pair (one, two)"
  std::string description() const;
  bool operator==(const KSTNPair&) const = default;
};

class KSTNPairParser : public KSTNElementParser {
 public:
  void newElement() override { pair_ = KSTNPair{}; }
  void didParseChildElement(KSTNElementParser& child) override;
  std::any parsedObject() const override { return pair_; }

 private:
  KSTNPair pair_;
};

class KSTNPairResponseParser : public WebMethodResponseParser {
 public:
  static constexpr const char* kPairType = "kestrov.model.Pair";
  using WebMethodResponseParser::WebMethodResponseParser;
  KSTNElementParser* parserForReturnType(const std::string& type) override;

 private:
  std::unique_ptr<KSTNPairParser> pairParser_;
};

}  // namespace kst
