#include "platform/PropertyList.h"

#include <plist/plist.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/Paths.h"

namespace kst::plist {
namespace {

struct PlistFree {
  void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

constexpr int kMaxDepth = 64;

void appendBigEndian(std::string& out, uint64_t v, size_t width) {
  for (size_t i = width; i-- > 0;) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// An integer node of sixteen bytes, as libplist's readers make for one above
// INT64_MAX (binary: the 16-byte form; XML: its digits). libplist keeps such
// a value and a negative one in the same 64 bits and tells them apart only by
// that width, which nothing but its node comparison shows.
PlistPtr wideInteger(uint64_t v) {
  std::string list = "bplist00\x14";
  appendBigEndian(list, 0, 8);
  appendBigEndian(list, v, 8);
  list += '\x08';  // the offset table: object 0 at 8
  list += std::string(6, '\0');
  list += "\x01\x01";            // offsets and references of one byte
  appendBigEndian(list, 1, 8);   // one object
  appendBigEndian(list, 0, 8);   // the root
  appendBigEndian(list, 25, 8);  // the offset table's place
  plist_t node = nullptr;
  plist_from_bin(list.data(), static_cast<uint32_t>(list.size()), &node);
  return PlistPtr(node);
}

std::optional<nlohmann::json> toJson(plist_t node, int depth) {
  if (depth > kMaxDepth) return std::nullopt;
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(node, &b);
      return nlohmann::json(b != 0);
    }
    case PLIST_UINT: {
      uint64_t v = 0;
      plist_get_uint_val(node, &v);
      // libplist keeps negative integers as their 64-bit two's complement;
      // one above INT64_MAX has the same bits in a wider node.
      if (v > static_cast<uint64_t>(INT64_MAX)) {
        const PlistPtr wide = wideInteger(v);
        if (wide && plist_compare_node_value(node, wide.get())) return nlohmann::json(v);
      }
      return nlohmann::json(static_cast<int64_t>(v));
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      return nlohmann::json(d);
    }
    case PLIST_DATE: {
      int32_t sec = 0, usec = 0;
      plist_get_date_val(node, &sec, &usec);
      return nlohmann::json(sec + usec / 1e6);
    }
    case PLIST_STRING: {
      // The length-taking read: a string with an embedded NUL makes libplist's
      // copying getter abort.
      uint64_t length = 0;
      const char* s = plist_get_string_ptr(node, &length);
      return nlohmann::json(s ? std::string(s, length) : std::string());
    }
    case PLIST_KEY: {
      char* s = nullptr;
      plist_get_string_val(node, &s);
      nlohmann::json j = s ? std::string(s) : std::string();
      std::free(s);
      return j;
    }
    case PLIST_DATA: {
      char* d = nullptr;
      uint64_t len = 0;
      plist_get_data_val(node, &d, &len);
      std::vector<uint8_t> bytes(d, d + len);
      std::free(d);
      return nlohmann::json::binary(std::move(bytes));
    }
    case PLIST_ARRAY: {
      nlohmann::json arr = nlohmann::json::array();
      uint32_t n = plist_array_get_size(node);
      for (uint32_t i = 0; i < n; ++i) {
        auto item = toJson(plist_array_get_item(node, i), depth + 1);
        if (!item) return std::nullopt;
        arr.push_back(std::move(*item));
      }
      return arr;
    }
    case PLIST_DICT: {
      nlohmann::json obj = nlohmann::json::object();
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      for (;;) {
        char* key = nullptr;
        plist_t val = nullptr;
        plist_dict_next_item(node, it, &key, &val);
        if (!val) {
          std::free(key);
          break;
        }
        auto item = toJson(val, depth + 1);
        std::string k = key ? key : "";
        std::free(key);
        if (!item) {
          std::free(it);
          return std::nullopt;
        }
        obj[k] = std::move(*item);
      }
      std::free(it);
      return obj;
    }
    default:
      return nullptr;
  }
}

plist_t fromJson(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::boolean:
      return plist_new_bool(j.get<bool>() ? 1 : 0);
    case nlohmann::json::value_t::number_integer:
      return plist_new_uint(static_cast<uint64_t>(j.get<int64_t>()));
    case nlohmann::json::value_t::number_unsigned:
      // Above INT64_MAX a node of libplist's own width: its writers then
      // write the value, not a negative one of the same bits.
      if (const auto v = j.get<uint64_t>(); v > static_cast<uint64_t>(INT64_MAX))
        if (PlistPtr wide = wideInteger(v)) return wide.release();
      return plist_new_uint(j.get<uint64_t>());
    case nlohmann::json::value_t::number_float:
      return plist_new_real(j.get<double>());
    case nlohmann::json::value_t::string:
      return plist_new_string(j.get_ref<const std::string&>().c_str());
    case nlohmann::json::value_t::binary: {
      const auto& b = j.get_binary();
      return plist_new_data(reinterpret_cast<const char*>(b.data()), b.size());
    }
    case nlohmann::json::value_t::array: {
      plist_t arr = plist_new_array();
      for (const auto& item : j) plist_array_append_item(arr, fromJson(item));
      return arr;
    }
    case nlohmann::json::value_t::object: {
      plist_t dict = plist_new_dict();
      for (const auto& [k, v] : j.items()) plist_dict_set_item(dict, k.c_str(), fromJson(v));
      return dict;
    }
    default:
      return plist_new_string("");
  }
}

// A binary list checked before libplist reads it, in time linear in its size.
//
// The dictionary keys: libplist aborts the process (an assertion in its key
// getter) on a key that holds a NUL character, which its binary reader lets
// through. Every dictionary's key references and each key's characters are
// read, once per offset: offset-table entries may share an object, and
// objects may overlap, so the bytes read are also capped by the input's size,
// which a list of disjoint objects never reaches.
//
// The tree from the root: libplist builds an object once per reference to
// it, so a few shared references can stand for billions of nodes, and it
// recurses once per level (a long chain overflows the stack). The walk counts
// the nodes libplist would build and refuses more than the input has bytes
// (unshared, each node but the root takes a reference of at least a byte),
// nesting deeper than toJson takes, a reference to an object that contains
// it, and references beyond the input.
//
// Structure the walks cannot follow is left to libplist, which refuses it
// when it is reached.
class BinaryListCheck {
 public:
  explicit BinaryListCheck(std::string_view bytes) : bytes_(bytes), budget_(bytes.size()) {}

  // Why the list is refused; empty when libplist may read it.
  std::string refusal() {
    constexpr size_t kTrailer = 32;
    if (bytes_.size() < 8 + kTrailer || bytes_.substr(0, 8) != "bplist00") return {};
    const size_t trailer = bytes_.size() - kTrailer;
    offsetSize_ = byte(trailer + 6);
    refSize_ = byte(trailer + 7);
    const auto objects = uintAt(trailer + 8, 8);
    const auto table = uintAt(trailer + 24, 8);
    if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8 || !objects || !table ||
        *table < 8 || *table > trailer || *objects > (trailer - *table) / offsetSize_)
      return {};
    table_ = static_cast<size_t>(*table);
    objects_ = static_cast<size_t>(*objects);
    dictionaryWalked_.assign(table_, false);
    keyChecked_.assign(table_, false);
    for (size_t i = 0; i < objects_; ++i)
      if (const Verdict v = walkDictionary(i); v != Verdict::kSafe) return why(v);
    const auto root = uintAt(trailer + 16, 8);
    if (!root || *root >= objects_) return {};
    return why(walkTree(static_cast<size_t>(*root)));
  }

 private:
  enum class Verdict { kSafe, kNulInKey, kOverBudget, kTooManyNodes, kTooDeep, kCycle, kOutside };

  static std::string why(Verdict v) {
    switch (v) {
      case Verdict::kSafe:
        return {};
      case Verdict::kNulInKey:
        return "a dictionary key holds a NUL character";
      case Verdict::kOverBudget:
        return "its dictionaries refer to more key data than the list holds";
      case Verdict::kTooManyNodes:
        return "its shared references make more values than the list has bytes";
      case Verdict::kTooDeep:
        return "nested deeper than " + std::to_string(kMaxDepth) + " levels";
      case Verdict::kCycle:
        return "a container refers to itself";
      case Verdict::kOutside:
        return "a container's references lie outside the list";
    }
    return {};
  }

  uint8_t byte(size_t at) const { return static_cast<uint8_t>(bytes_[at]); }

  // A big-endian unsigned integer of n bytes at `at`, when it lies in the input.
  std::optional<uint64_t> uintAt(size_t at, size_t n) const {
    if (at > bytes_.size() || n > bytes_.size() - at) return std::nullopt;
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | byte(at + i);
    return v;
  }

  // Where object i begins, when that lies before the offset table. libplist
  // takes any offset there, the header's bytes included.
  std::optional<size_t> objectAt(size_t i) const {
    const auto offset = uintAt(table_ + i * offsetSize_, offsetSize_);
    if (!offset || *offset >= table_) return std::nullopt;
    return static_cast<size_t>(*offset);
  }

  // An object's count (the marker's low nibble, or the integer after it) and
  // where its contents begin.
  std::optional<std::pair<uint64_t, size_t>> countAt(size_t at) const {
    const uint64_t nibble = byte(at) & 0x0F;
    if (nibble != 0x0F) return std::make_pair(nibble, at + 1);
    if (at + 1 >= table_ || (byte(at + 1) & 0xF0) != 0x10) return std::nullopt;
    const size_t width = size_t{1} << (byte(at + 1) & 0x0F);
    if (width > 8) return std::nullopt;
    const auto count = uintAt(at + 2, width);
    if (!count) return std::nullopt;
    return std::make_pair(*count, at + 2 + width);
  }

  // Takes `n` bytes of reading from the budget; false when it has run out.
  bool spend(uint64_t n) {
    if (n > budget_) return false;
    budget_ -= static_cast<size_t>(n);
    return true;
  }

  Verdict walkDictionary(size_t i) {
    const auto at = objectAt(i);
    if (!at || (byte(*at) & 0xF0) != 0xD0 || dictionaryWalked_[*at]) return Verdict::kSafe;
    dictionaryWalked_[*at] = true;
    const auto count = countAt(*at);
    if (!count || count->first > (table_ - std::min(table_, count->second)) / refSize_)
      return Verdict::kSafe;
    if (!spend(count->first * refSize_)) return Verdict::kOverBudget;
    for (uint64_t k = 0; k < count->first; ++k) {
      const auto key = uintAt(count->second + k * refSize_, refSize_);
      if (!key || *key >= objects_) continue;
      if (const Verdict v = checkKey(static_cast<size_t>(*key)); v != Verdict::kSafe) return v;
    }
    return Verdict::kSafe;
  }

  // ASCII (0x5n) and UTF-16 (0x6n) strings: no NUL byte, no NUL code unit.
  Verdict checkKey(size_t i) {
    const auto at = objectAt(i);
    if (!at || keyChecked_[*at]) return Verdict::kSafe;
    keyChecked_[*at] = true;
    const uint8_t type = byte(*at) & 0xF0;
    if (type != 0x50 && type != 0x60) return Verdict::kSafe;
    const auto count = countAt(*at);
    if (!count) return Verdict::kSafe;
    const size_t unit = type == 0x60 ? 2 : 1;
    const size_t start = count->second;
    if (start > table_ || count->first > (table_ - start) / unit) return Verdict::kSafe;
    if (!spend(count->first * unit)) return Verdict::kOverBudget;
    for (size_t c = 0; c < count->first; ++c) {
      bool zero = true;
      for (size_t b = 0; b < unit; ++b) zero = zero && byte(start + c * unit + b) == 0;
      if (zero) return Verdict::kNulInKey;
    }
    return Verdict::kSafe;
  }

  // Where the references of a container object begin and how many it has;
  // none for other objects. Arrays and sets (0xA, 0xC) hold one reference per
  // element, dictionaries (0xD) two per entry.
  std::optional<std::pair<size_t, uint64_t>> referencesOf(size_t i) const {
    const auto at = objectAt(i);
    if (!at) return std::nullopt;
    const uint8_t type = byte(*at) & 0xF0;
    if (type != 0xA0 && type != 0xC0 && type != 0xD0) return std::nullopt;
    const auto count = countAt(*at);
    if (!count) return std::nullopt;
    return std::make_pair(count->second, type == 0xD0 ? count->first * 2 : count->first);
  }

  // Depth first from the root, each object's subtree counted once and its
  // node count and height remembered. `built` is the number of nodes libplist
  // would have built for what the walk has passed so far; each reference read
  // adds at least one, so the walk ends within as many steps as the input has
  // bytes.
  Verdict walkTree(size_t root) {
    constexpr uint32_t kOpen = UINT32_MAX;
    const uint64_t limit = bytes_.size();
    std::vector<uint32_t> nodes(objects_, 0);  // 0: not reached yet
    std::vector<uint8_t> height(objects_, 0);
    struct Frame {
      size_t index, at;
      uint64_t left, nodes;
      size_t height;
    };
    std::vector<Frame> stack;
    uint64_t built = 0;
    // Object i reached at the depth the stack gives: a leaf is done, a
    // container opens a frame.
    const auto reach = [&](size_t i) -> Verdict {
      if (++built > limit) return Verdict::kTooManyNodes;
      if (stack.size() > static_cast<size_t>(kMaxDepth)) return Verdict::kTooDeep;
      const auto refs = referencesOf(i);
      if (!refs) {
        nodes[i] = 1;
        height[i] = 1;
        return Verdict::kSafe;
      }
      if (refs->first > bytes_.size() || refs->second > (bytes_.size() - refs->first) / refSize_)
        return Verdict::kOutside;
      nodes[i] = kOpen;
      stack.push_back({i, refs->first, refs->second, 1, 1});
      return Verdict::kSafe;
    };
    // A finished subtree counted into the container holding it.
    const auto count = [&](size_t i) {
      if (stack.empty()) return;
      stack.back().nodes += nodes[i];
      stack.back().height = std::max<size_t>(stack.back().height, size_t{height[i]} + 1);
    };
    if (const Verdict v = reach(root); v != Verdict::kSafe) return v;
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.left == 0) {
        const Frame done = top;
        stack.pop_back();
        nodes[done.index] = static_cast<uint32_t>(done.nodes);
        height[done.index] = static_cast<uint8_t>(done.height);
        count(done.index);
        continue;
      }
      const auto child = uintAt(top.at, refSize_);
      top.at += refSize_;
      --top.left;
      // libplist refuses such a reference when it reads it.
      if (!child || *child >= objects_) continue;
      const auto c = static_cast<size_t>(*child);
      if (nodes[c] == kOpen) return Verdict::kCycle;
      if (nodes[c] != 0) {
        built += nodes[c];
        if (built > limit) return Verdict::kTooManyNodes;
        if (stack.size() + height[c] - 1 > static_cast<size_t>(kMaxDepth)) return Verdict::kTooDeep;
        count(c);
        continue;
      }
      if (const Verdict v = reach(c); v != Verdict::kSafe) return v;
      if (nodes[c] == 1) count(c);
    }
    return Verdict::kSafe;
  }

  std::string_view bytes_;
  size_t offsetSize_ = 0, refSize_ = 0, table_ = 0, objects_ = 0;
  // Bytes of key references and key characters still to be read.
  size_t budget_;
  // By offset: objects of the offset table may share one.
  std::vector<bool> dictionaryWalked_;
  std::vector<bool> keyChecked_;
};

}  // namespace

std::optional<nlohmann::json> parse(std::string_view bytes, std::string* error) {
  const auto refuse = [&](std::string why) -> std::optional<nlohmann::json> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  if (bytes.empty()) return refuse("no data");
  if (bytes.size() > kMaxPropertyListBytes)
    return refuse("larger than " + std::to_string(kMaxPropertyListBytes) + " bytes");
  if (auto why = BinaryListCheck(bytes).refusal(); !why.empty()) return refuse(std::move(why));
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  if (!root) return refuse("not a property list");
  PlistPtr owner(root);
  auto value = toJson(root, 0);
  if (!value) return refuse("nested deeper than " + std::to_string(kMaxDepth) + " levels");
  return value;
}

std::optional<nlohmann::json> readFile(const std::filesystem::path& file) {
  auto bytes = paths::readFile(file, kMaxPropertyListBytes);
  if (!bytes) return std::nullopt;
  return parse(*bytes);
}

namespace {

std::string serialize(const nlohmann::json& value, void (*write)(plist_t, char**, uint32_t*),
                      void (*release)(char*)) {
  PlistPtr root(fromJson(value));
  char* out = nullptr;
  uint32_t len = 0;
  write(root.get(), &out, &len);
  std::string s(out ? out : "", len);
  release(out);
  return s;
}

// `text` as UTF-16 code units when it is valid UTF-8 (no overlong forms, no
// surrogates, nothing past U+10FFFF); none otherwise.
std::optional<std::vector<uint16_t>> utf16(std::string_view text) {
  std::vector<uint16_t> units;
  units.reserve(text.size());
  const auto at = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  for (size_t i = 0; i < text.size();) {
    const uint8_t lead = at(i);
    size_t length = 0;
    uint32_t c = 0, least = 0;
    if (lead < 0x80) {
      length = 1, c = lead;
    } else if (lead >= 0xC2 && lead < 0xE0) {
      length = 2, c = lead & 0x1F, least = 0x80;
    } else if (lead >= 0xE0 && lead < 0xF0) {
      length = 3, c = lead & 0x0F, least = 0x800;
    } else if (lead >= 0xF0 && lead < 0xF5) {
      length = 4, c = lead & 0x07, least = 0x10000;
    } else {
      return std::nullopt;
    }
    if (length > text.size() - i) return std::nullopt;
    for (size_t k = 1; k < length; ++k) {
      if ((at(i + k) & 0xC0) != 0x80) return std::nullopt;
      c = (c << 6) | (at(i + k) & 0x3F);
    }
    if (c < least || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) return std::nullopt;
    if (c >= 0x10000) {
      units.push_back(static_cast<uint16_t>(0xD800 + ((c - 0x10000) >> 10)));
      units.push_back(static_cast<uint16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      units.push_back(static_cast<uint16_t>(c));
    }
    i += length;
  }
  return units;
}

// The fewest of 1, 2, 4 or 8 bytes that hold `v`.
size_t widthFor(uint64_t v) {
  if (v <= 0xFF) return 1;
  if (v <= 0xFFFF) return 2;
  if (v <= 0xFFFFFFFF) return 4;
  return 8;
}

// The binary format, written here rather than by libplist: its writer turns
// every string that is not ASCII into UTF-16, cutting short text that is not
// valid UTF-8 (or writing a list its reader refuses), and takes a string only
// up to a NUL.
// Valid UTF-8 is stored as libplist stores it (ASCII as single bytes, the
// rest as UTF-16). Other text keeps its bytes in a single-byte string object,
// which libplist (and plistutil) read back unchanged.
class BinaryWriter {
 public:
  // Empty when the value cannot be written (see toBinary).
  std::string write(const nlohmann::json& root) {
    const uint64_t count = countObjects(root, 0);
    if (refused_) return {};
    refSize_ = widthFor(count);
    objects_.assign(count, {});
    add(root, 0);  // object 0
    if (refused_) return {};
    std::string out = "bplist00";
    std::vector<uint64_t> offsets;
    offsets.reserve(objects_.size());
    for (const auto& object : objects_) {
      offsets.push_back(out.size());
      out += object;
    }
    const uint64_t table = out.size();
    const size_t offsetSize = widthFor(table);
    for (uint64_t offset : offsets) appendBigEndian(out, offset, offsetSize);
    out += std::string(6, '\0');
    out += static_cast<char>(offsetSize);
    out += static_cast<char>(refSize_);
    appendBigEndian(out, objects_.size(), 8);
    appendBigEndian(out, 0, 8);  // the root is object 0
    appendBigEndian(out, table, 8);
    return out;
  }

 private:
  // The objects `j` takes at `depth` (the root's is 0). Nesting deeper than
  // the reader takes (a value at a depth past kMaxDepth, as parse counts it)
  // is refused here, before anything is placed, and not followed further.
  uint64_t countObjects(const nlohmann::json& j, int depth) {
    if (depth > kMaxDepth) {
      refused_ = true;
      return 1;
    }
    uint64_t n = 1;
    if (j.is_object())
      for (const auto& [key, value] : j.items()) n += 1 + countObjects(value, depth + 1);
    else if (j.is_array())
      for (const auto& item : j) n += countObjects(item, depth + 1);
    return n;
  }

  // A marker with its count: in its low nibble, or as an integer after it.
  static void appendMarker(std::string& out, uint8_t type, uint64_t count) {
    if (count < 15) {
      out += static_cast<char>(type | count);
      return;
    }
    out += static_cast<char>(type | 0x0F);
    appendInteger(out, count);
  }

  static void appendInteger(std::string& out, uint64_t v) {
    // Eight bytes are read as signed: larger values take sixteen.
    if (v > static_cast<uint64_t>(INT64_MAX)) {
      out += '\x14';
      appendBigEndian(out, 0, 8);
      appendBigEndian(out, v, 8);
      return;
    }
    const size_t width = widthFor(v);
    out += static_cast<char>(0x10 | (width == 1 ? 0 : width == 2 ? 1 : width == 4 ? 2 : 3));
    appendBigEndian(out, v, width);
  }

  // libplist reads a single-byte string only up to a NUL: text holding one
  // goes as UTF-16, and is refused when it is not valid UTF-8.
  std::string stringObject(std::string_view text) {
    std::string out;
    const bool ascii = std::all_of(text.begin(), text.end(), [](char c) {
      return c != '\0' && static_cast<uint8_t>(c) < 0x80;
    });
    const auto units = ascii ? std::nullopt : utf16(text);
    if (!units) {
      if (text.find('\0') != std::string_view::npos) refused_ = true;
      appendMarker(out, 0x50, text.size());
      out += text;
      return out;
    }
    appendMarker(out, 0x60, units->size());
    for (uint16_t unit : *units) appendBigEndian(out, unit, 2);
    return out;
  }

  // Places `j` and what it holds; returns its index.
  uint64_t add(const nlohmann::json& j, int depth) {
    const uint64_t index = next_++;
    std::string out;
    switch (j.type()) {
      case nlohmann::json::value_t::boolean:
        out = j.get<bool>() ? "\x09" : "\x08";
        break;
      case nlohmann::json::value_t::number_integer:
        if (const auto v = j.get<int64_t>(); v < 0) {
          out = "\x13";
          appendBigEndian(out, static_cast<uint64_t>(v), 8);
        } else {
          appendInteger(out, static_cast<uint64_t>(v));
        }
        break;
      case nlohmann::json::value_t::number_unsigned:
        appendInteger(out, j.get<uint64_t>());
        break;
      case nlohmann::json::value_t::number_float: {
        const double d = j.get<double>();
        uint64_t bits = 0;
        std::memcpy(&bits, &d, sizeof bits);
        out = "\x23";
        appendBigEndian(out, bits, 8);
        break;
      }
      case nlohmann::json::value_t::string:
        out = stringObject(j.get_ref<const std::string&>());
        break;
      case nlohmann::json::value_t::binary: {
        const auto& b = j.get_binary();
        appendMarker(out, 0x40, b.size());
        out.append(reinterpret_cast<const char*>(b.data()), b.size());
        break;
      }
      case nlohmann::json::value_t::array: {
        appendMarker(out, 0xA0, j.size());
        for (const auto& item : j) appendBigEndian(out, add(item, depth + 1), refSize_);
        break;
      }
      case nlohmann::json::value_t::object: {
        appendMarker(out, 0xD0, j.size());
        std::string values;
        for (const auto& [key, value] : j.items()) {
          if (key.find('\0') != std::string::npos) refused_ = true;
          const uint64_t keyIndex = next_++;
          objects_[keyIndex] = stringObject(key);
          appendBigEndian(out, keyIndex, refSize_);
          appendBigEndian(values, add(value, depth + 1), refSize_);
        }
        out += values;
        break;
      }
      default:
        out = stringObject("");
        break;
    }
    objects_[index] = std::move(out);
    return index;
  }

  size_t refSize_ = 1;
  uint64_t next_ = 0;
  bool refused_ = false;
  std::vector<std::string> objects_;
};

}  // namespace

std::string toBinary(const nlohmann::json& value) { return BinaryWriter().write(value); }
std::string toXml(const nlohmann::json& value) {
  return serialize(value, plist_to_xml, plist_to_xml_free);
}

bool writeBinaryFileAtomically(const nlohmann::json& value, const std::filesystem::path& file) {
  const std::string bytes = toBinary(value);
  return !bytes.empty() && paths::writeFileAtomically(file, bytes);
}

}  // namespace kst::plist
