// The phone's state push queue over a simulated link, for tests of what enqueues: the real
// queue and keyframe store, a relay that the test declares connected (so a phone counts as
// reachable) and a private runtime on which the enqueues run.
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "app/app_handle.h"
#include "core/event_sink.h"
#include "fakes/fake_link.h"
#include "phone/state_push_queue.h"
#include "relay/network_transport.h"

namespace nimbet::test {

struct PhoneQueue {
  PhoneQueue(const std::filesystem::path& dir, const Clock& clock) : link(nullptr, &clock) {
    app = std::make_unique<app::AppHandle>(events, clock, dir / "phone-queue-data", dir / "phone-queue-home");
    link.manager->set_relay_transport(relay);
    queue = std::make_shared<phone::StatePushQueue>(*app, link.manager);
  }

  void reachable() {
    relay::RelayStatus s;
    s.state = "connected";
    relay->set_status(s);
  }
  state::EnqueueStatePush enqueuer() { return phone::state_push_enqueuer(queue, io.get_executor()); }
  // Lets the enqueues started so far finish.
  void settle() {
    io.restart();
    io.run();
  }
  std::vector<phone::QueuedStatePush> pending() {
    settle();
    return queue->pending();
  }
  std::optional<std::string> keyframe(const std::string& session) {
    settle();
    auto store = link.manager->keyframes().get();
    auto it = store.find(session);
    if (it == store.end()) return std::nullopt;
    return it->second.payload;
  }
  std::size_t keyframe_count() {
    settle();
    return link.manager->keyframes().get().size();
  }

  boost::asio::io_context io;
  RecordingEventSink events;
  std::unique_ptr<app::AppHandle> app;
  FakeLink link;
  std::shared_ptr<relay::NetworkTransport> relay = std::make_shared<relay::NetworkTransport>();
  std::shared_ptr<phone::StatePushQueue> queue;
};

}  // namespace nimbet::test
