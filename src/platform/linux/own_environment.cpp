/*
 * Keeps the names of variables this program sets for itself, under one mutex, so that the
 * environment handed to started programs can leave them out.
 */
#include "platform/own_environment.h"

#include <cstdlib>
#include <mutex>
#include <set>
#include <string_view>

extern char** environ;

namespace nimbet::platform {

namespace {

std::mutex& own_mu() {
  static std::mutex mu;
  return mu;
}

std::set<std::string, std::less<>>& own_names() {
  static std::set<std::string, std::less<>> names;
  return names;
}

}  // namespace

void set_own_variable(const char* name, const char* value) {
  // A variable that exists, even an empty one, is not recorded and so is still inherited.
  if (std::getenv(name) != nullptr) return;
  std::lock_guard lk(own_mu());
  if (::setenv(name, value, 0) == 0) own_names().emplace(name);
}

std::vector<std::string> inherited_environment() {
  std::lock_guard lk(own_mu());
  const auto& own = own_names();
  std::vector<std::string> out;
  // environ is null after clearenv().
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (!own.empty() && own.contains(entry.substr(0, entry.find('=')))) continue;
    out.emplace_back(entry);
  }
  return out;
}

std::vector<char*> environment_array(std::vector<std::string>& entries) {
  std::vector<char*> out;
  // The extra slot holds the closing null that exec needs.
  out.reserve(entries.size() + 1);
  for (auto& e : entries) out.push_back(e.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace nimbet::platform
