// A change counter with subscribers: every change bumps the counter and then calls each
// subscriber once, with no lock held. A subscriber that misses intermediate changes still
// sees the latest state when it looks.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace nimbet {

class ChangeNotifier {
 public:
  // Ends the subscription when dropped.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(std::weak_ptr<ChangeNotifier*> owner, uint64_t id) : owner_(std::move(owner)), id_(id) {}
    Subscription(Subscription&&) noexcept = default;
    Subscription& operator=(Subscription&& o) noexcept {
      reset();
      owner_ = std::move(o.owner_);
      id_ = o.id_;
      return *this;
    }
    ~Subscription() { reset(); }
    void reset() {
      if (auto o = owner_.lock()) (*o)->unsubscribe(id_);
      owner_.reset();
    }

   private:
    std::weak_ptr<ChangeNotifier*> owner_;
    uint64_t id_ = 0;
  };

  ChangeNotifier() : self_(std::make_shared<ChangeNotifier*>(this)) {}
  ChangeNotifier(const ChangeNotifier&) = delete;
  ChangeNotifier& operator=(const ChangeNotifier&) = delete;

  uint64_t version() const {
    std::lock_guard lk(mu_);
    return version_;
  }

  // `on_change` runs on the thread that made the change; it must not block.
  [[nodiscard]] Subscription subscribe(std::function<void(uint64_t version)> on_change) {
    std::lock_guard lk(mu_);
    const uint64_t id = ++next_id_;
    subscribers_.emplace(id, std::make_shared<std::function<void(uint64_t)>>(std::move(on_change)));
    return Subscription(self_, id);
  }

  void notify() {
    std::vector<std::shared_ptr<std::function<void(uint64_t)>>> targets;
    uint64_t v;
    {
      std::lock_guard lk(mu_);
      v = ++version_;
      for (auto& [_, f] : subscribers_) targets.push_back(f);
    }
    for (auto& f : targets) (*f)(v);
  }

 private:
  void unsubscribe(uint64_t id) {
    std::lock_guard lk(mu_);
    subscribers_.erase(id);
  }

  mutable std::mutex mu_;
  uint64_t version_ = 0;
  uint64_t next_id_ = 0;
  std::map<uint64_t, std::shared_ptr<std::function<void(uint64_t)>>> subscribers_;
  std::shared_ptr<ChangeNotifier*> self_;
};

}  // namespace nimbet
