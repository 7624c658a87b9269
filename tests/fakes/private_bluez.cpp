/*
 * Starts a message bus and a BlueZ mock as child processes, waits until the mock owns its name,
 * then opens the connection used by the other methods. The constructor stops at the first step
 * that fails, leaving a reason and no connection, so those methods may be called only once ready()
 * is true. The fake objects are created and inspected through D-Bus calls to the mock itself.
 */
#include "fakes/private_bluez.h"

#include <filesystem>

namespace nimbet::test {

namespace {

// Debian's own interpreter: another python3 first on PATH may not see Debian's packages.
constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kDaemon = "/usr/bin/dbus-daemon";
constexpr const char* kMockIface = "org.freedesktop.DBus.Mock";

}  // namespace

PrivateBluez::PrivateBluez() {
  namespace fs = std::filesystem;
  if (!fs::exists(kDaemon)) {
    why_not_ = "dbus-daemon is not installed";
    return;
  }
  // Importing the module in a throwaway interpreter tests for the package without starting a bus;
  // a non-zero exit code means the import failed.
  if (Child probe({.argv = {kPython, "-c", "import dbusmock"}}); probe.wait().exit_code != 0) {
    why_not_ = "python3-dbusmock is not installed";
    return;
  }
  // The socket lies in this object's own temporary folder, so buses of parallel tests get
  // different addresses.
  address_ = "unix:path=" + (dir_.path() / "bus").string();
  daemon_ = std::make_unique<Child>(
      ChildOptions{.argv = {kDaemon, "--session", "--nofork", "--print-address=1", "--address=" + address_}});
  // The daemon prints its address once it listens, so waiting for that line keeps the mock from
  // connecting too early.
  if (!daemon_->wait_for_line("unix:path=")) {
    why_not_ = "dbus-daemon did not start";
    return;
  }
  // The mock is told to use the system bus, and the variable points that bus at the private
  // daemon.
  mock_ = std::make_unique<Child>(ChildOptions{
      .argv = {kPython, "-m", "dbusmock", "--system", "--template", "bluez5"},
      .env_set = {{"DBUS_SYSTEM_BUS_ADDRESS", address_}},
  });
  // Returns as soon as the name is owned.
  Child wait({.argv = {"/usr/bin/gdbus", "wait", "--address", address_, "--timeout", "20", "org.bluez"}});
  // The outer limit of 25 seconds exceeds the 20 given to gdbus, so normally gdbus gives up first
  // and reports it by its exit code.
  if (wait.wait(std::chrono::seconds(25)).exit_code != 0) {
    why_not_ = "the BlueZ mock did not start: " + mock_->err_so_far();
    return;
  }
  connection_ = sdbus::createSessionBusConnectionWithAddress(address_);
  ready_ = true;
}

PrivateBluez::~PrivateBluez() {
  // Teardown runs against the start order: the client connection goes first, then the mock, and
  // last the bus both depend on.
  connection_.reset();
  mock_.reset();
  daemon_.reset();
}

void PrivateBluez::reset() {
  auto root = sdbus::createProxy(*connection_, "org.bluez", "/");
  root->callMethod("Reset").onInterface(kMockIface);
  // The call log is cleared separately, after the objects have been reset.
  root->callMethod("ClearCalls").onInterface(kMockIface);
}

std::string PrivateBluez::add_adapter(const std::string& name) {
  auto root = sdbus::createProxy(*connection_, "org.bluez", "/");
  std::string path;
  root->callMethod("AddAdapter").onInterface("org.bluez.Mock").withArguments(name, "nimbet-test").storeResultsTo(path);
  return path;
}

std::string PrivateBluez::add_device(const std::string& adapter, const std::string& address, const std::string& alias) {
  auto root = sdbus::createProxy(*connection_, "org.bluez", "/");
  std::string path;
  root->callMethod("AddDevice").onInterface("org.bluez.Mock").withArguments(adapter, address, alias).storeResultsTo(path);
  return path;
}

void PrivateBluez::add_object(const std::string& path, const std::string& interface, const Props& props,
                              const std::vector<Method>& methods) {
  auto root = sdbus::createProxy(*connection_, "org.bluez", "/");
  root->callMethod("AddObject").onInterface(kMockIface).withArguments(path, interface, props, methods);
}

void PrivateBluez::update_properties(const std::string& path, const std::string& interface, const Props& props) {
  // This call goes to the object's own path, whereas objects are added through the root.
  auto object = sdbus::createProxy(*connection_, "org.bluez", path);
  object->callMethod("UpdateProperties").onInterface(kMockIface).withArguments(interface, props);
}

std::vector<std::vector<sdbus::Variant>> PrivateBluez::method_calls(const std::string& path, const std::string& method) {
  auto object = sdbus::createProxy(*connection_, "org.bluez", path);
  std::vector<sdbus::Struct<uint64_t, std::vector<sdbus::Variant>>> calls;
  object->callMethod("GetMethodCalls").onInterface(kMockIface).withArguments(method).storeResultsTo(calls);
  std::vector<std::vector<sdbus::Variant>> out;
  // Each record pairs a timestamp with the arguments; only the arguments are kept.
  for (auto& c : calls) out.push_back(std::get<1>(c));
  return out;
}

}  // namespace nimbet::test
