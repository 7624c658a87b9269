// Lookups shared by the transcript readers. A key looked up in a value that is not an
// object finds nothing; a "string" is a JSON string value, and an empty one counts.
#pragma once
#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace nimbet::state::tj {

using Json = nlohmann::json;

inline const Json* get(const Json* v, std::string_view key) {
  if (!v || !v->is_object()) return nullptr;
  auto it = v->find(key);
  return it == v->end() ? nullptr : &*it;
}
inline const Json* get(const Json& v, std::string_view key) { return get(&v, key); }

inline const std::string* str(const Json* v) {
  return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

// The member as an object, or null.
inline const Json* obj(const Json* v, std::string_view key) {
  const Json* m = get(v, key);
  return m && m->is_object() ? m : nullptr;
}
inline const Json* obj(const Json& v, std::string_view key) { return obj(&v, key); }

inline bool str_is(const Json* v, std::string_view want) {
  const std::string* s = str(v);
  return s && *s == want;
}

// The first of the values that is a string, else `fallback`.
inline std::string id_chain(std::initializer_list<const Json*> candidates, std::string_view fallback = {}) {
  for (const Json* c : candidates) {
    if (const std::string* s = str(c)) return *s;
  }
  return std::string(fallback);
}

}  // namespace nimbet::state::tj
