#include "platform/PropertyList.h"

#include <plist/plist.h>

#include <cstdlib>
#include <memory>

#include "platform/Paths.h"

namespace kst::plist {
namespace {

struct PlistFree {
  void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

constexpr int kMaxDepth = 64;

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
      // libplist keeps negative integers as their 64-bit two's complement.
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

}  // namespace

std::optional<nlohmann::json> parse(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kMaxPropertyListBytes) return std::nullopt;
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  if (!root) return std::nullopt;
  PlistPtr owner(root);
  return toJson(root, 0);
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

}  // namespace

std::string toBinary(const nlohmann::json& value) {
  return serialize(value, plist_to_bin, plist_to_bin_free);
}
std::string toXml(const nlohmann::json& value) {
  return serialize(value, plist_to_xml, plist_to_xml_free);
}

bool writeBinaryFileAtomically(const nlohmann::json& value, const std::filesystem::path& file) {
  return paths::writeFileAtomically(file, toBinary(value));
}

}  // namespace kst::plist
