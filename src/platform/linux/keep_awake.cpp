/*
 * Keeps the machine awake by asking logind for a sleep and idle inhibitor, which lasts as long as
 * the returned object. Bus errors come back as failures instead of exceptions.
 */
#include "platform/keep_awake.h"

#include <sdbus-c++/sdbus-c++.h>

#include "core/unique_fd.h"

namespace nimbet::platform {

namespace {

class InhibitorFd final : public KeepAwakeRequest {
 public:
  explicit InhibitorFd(int fd) : fd_(fd) {}

 private:
  UniqueFd fd_;  // logind ends the inhibitor when this closes
};

}  // namespace

Result<std::unique_ptr<KeepAwakeRequest>> LogindKeepAwake::acquire() {
  try {
    // A given address replaces the system bus, and the same logind names are then called there.
    auto connection = bus_address_ ? sdbus::createSessionBusConnectionWithAddress(*bus_address_)
                                   : sdbus::createSystemBusConnection();
    auto proxy = sdbus::createProxy(*connection, "org.freedesktop.login1", "/org/freedesktop/login1");
    sdbus::UnixFd fd;
    proxy->callMethod("Inhibit")
        .onInterface("org.freedesktop.login1.Manager")
        .withArguments(std::string("sleep:idle"), std::string(kKeepAwakeWho), std::string(kKeepAwakeWhy),
                       std::string("block"))
        .storeResultsTo(fd);
    if (!fd.isValid()) return fail("logind returned no inhibitor descriptor");
    // Ownership moves to the request; without release, fd would close the descriptor on return and
    // end the inhibitor at once. The bus connection is not needed afterwards.
    return std::make_unique<InhibitorFd>(fd.release());
  } catch (const sdbus::Error& e) {
    return fail(e.getName() + ": " + e.getMessage());
  }
}

}  // namespace nimbet::platform
