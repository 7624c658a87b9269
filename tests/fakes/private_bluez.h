// A private D-Bus bus (dbus-daemon) with the packaged BlueZ mock (python3-dbusmock's bluez5
// template) owning org.bluez on it, for the BlueZ central's tests and the end-to-end scan.
// Nothing here touches the machine's system bus. Start it once per test program and reset()
// it between tests. When dbus-daemon or the mock is missing, ready() is false and
// why_not() says what is missing (the tests skip with it).
#pragma once
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "fakes/child_process.h"
#include "fakes/temp_dir.h"

namespace nimbet::test {

class PrivateBluez {
 public:
  using Props = std::map<std::string, sdbus::Variant>;
  // (name, in signature, out signature, python code)
  using Method = sdbus::Struct<std::string, std::string, std::string, std::string>;

  PrivateBluez();
  ~PrivateBluez();
  PrivateBluez(const PrivateBluez&) = delete;
  PrivateBluez& operator=(const PrivateBluez&) = delete;

  bool ready() const { return ready_; }
  const std::string& why_not() const { return why_not_; }
  // The bus address, for DBUS_SYSTEM_BUS_ADDRESS or make_bluez_central.
  const std::string& address() const { return address_; }

  // Back to the template's start: no adapters, no devices, no recorded calls.
  void reset();
  // The mock's own calls; each returns the new object path where the mock gives one.
  std::string add_adapter(const std::string& name);
  std::string add_device(const std::string& adapter, const std::string& address, const std::string& alias);
  void add_object(const std::string& path, const std::string& interface, const Props& props,
                  const std::vector<Method>& methods = {});
  void update_properties(const std::string& path, const std::string& interface, const Props& props);
  // The arguments of each recorded call of `method` on the object at `path`.
  std::vector<std::vector<sdbus::Variant>> method_calls(const std::string& path, const std::string& method);

 private:
  TempDir dir_;
  std::string address_;
  std::unique_ptr<Child> daemon_, mock_;
  std::unique_ptr<sdbus::IConnection> connection_;
  bool ready_ = false;
  std::string why_not_;
};

}  // namespace nimbet::test
