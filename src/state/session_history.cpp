/*
 * Keeps recent messages per session in memory and mirrors each changed ring to its file. A change
 * has two steps: under mu_ the ring is fetched by ring_locked, altered and copied into a numbered
 * WriteJob; after mu_ is released, write saves that copy under the slot's write_mu. Readers fetch
 * through ring_locked too, so a read can load a file and evict other sessions. The two mutexes are
 * never held together, and the slot's counters stop an older copy from replacing a newer one.
 */
#include "state/session_history.h"

#include <algorithm>
#include <atomic>

#include "core/files.h"
#include "core/log.h"
#include "core/text.h"

namespace nimbet::state {

namespace fs = std::filesystem;

namespace {

// Marks ids made from the text; session_history_append relies on it to tell them from ids the
// payload carried.
constexpr std::string_view kSyntheticIdPrefix = "text-";

auto logger() { return log::get("app_lib::session_history"); }

// A null or a value of another type counts as absent, which is how the nulls of a phone payload
// are skipped.
std::optional<std::string> string_at(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The size test keeps the unsigned subtraction from wrapping. With 5 messages and n = 3, skip is 2
// and the last three are returned; with n = 10 all five are.
std::vector<StoredMessage> last_n(const std::deque<StoredMessage>& ring, std::size_t n) {
  const std::size_t skip = ring.size() > n ? ring.size() - n : 0;
  return std::vector<StoredMessage>(ring.begin() + static_cast<std::ptrdiff_t>(skip), ring.end());
}

}  // namespace

// Orders the writes of one session's file. Outlives cache entries while a write is in flight,
// so a session dropped and loaded again keeps the same order. `issued` counts ring copies
// handed to writers (guarded by the cache lock); `done` is the newest copy whose write ended
// (guarded by `write_mu`). A copy older than `done` is never written.
struct SessionHistory::Slot {
  std::mutex write_mu;
  uint64_t issued = 0;
  std::atomic<uint64_t> done{0};
};

struct SessionHistory::Entry {
  std::deque<StoredMessage> ring;
  // Renewed by every fetch, reads included; eviction goes by it.
  Clock::Mono last_access;
  // Entries and write jobs own the slot, while slots_ holds only a weak pointer, so it lives
  // exactly as long as someone needs its order.
  std::shared_ptr<Slot> slot;
  // The file could not be read nor moved aside: keep changes in memory, never write over it.
  bool blocked = false;
};

struct SessionHistory::WriteJob {
  std::string session_id;
  std::deque<StoredMessage> copy;
  std::shared_ptr<Slot> slot;
  uint64_t seq = 0;
};

fs::path sessions_dir(const fs::path& nimbet_home) { return nimbet_home / "sessions"; }

// The clock is kept by reference and must outlive the history.
std::shared_ptr<SessionHistory> new_app_session_history(const fs::path& nimbet_home, const Clock& clock) {
  return std::make_shared<SessionHistory>(sessions_dir(nimbet_home), kSessionHistoryLimit, clock);
}

// With a limit of 0 the trim in upsert_locked would drop each message right after adding it, so 1
// is the minimum.
SessionHistory::SessionHistory(fs::path folder, std::size_t limit, const Clock& clock)
    : folder_(std::move(folder)), limit_(std::max<std::size_t>(limit, 1)), clock_(clock) {
  (void)files::ensure_dir(folder_);
}

// Defined here because destroying the cache needs the complete Entry type, which the header only
// declares.
SessionHistory::~SessionHistory() = default;

void SessionHistory::set_before_rename_for_test(std::function<Status()> hook) {
  std::lock_guard lk(mu_);
  before_rename_ = std::move(hook);
}

// Caller holds mu_. Expired slots are swept on each call, so the map does not grow with every
// session ever seen.
std::shared_ptr<SessionHistory::Slot> SessionHistory::slot_locked(const std::string& session_id) {
  for (auto it = slots_.begin(); it != slots_.end();) {
    it = it->second.expired() ? slots_.erase(it) : std::next(it);
  }
  auto& weak = slots_[session_id];
  auto slot = weak.lock();
  // A live slot must be reused: a second one for the same file would have its own mutex and
  // counters, and the two could not order their writes.
  if (!slot) {
    slot = std::make_shared<Slot>();
    weak = slot;
  }
  return slot;
}

// Makes room for one more entry, so it runs just before an insert. Sessions idle for 600 seconds
// or longer go first; then the least recently used go until at most 15 remain, and the insert
// brings the count to 16. Dropping an entry loses no handed-out copy, since the job owns its own.
void SessionHistory::evict_locked(Clock::Mono now) {
  for (auto it = cache_.begin(); it != cache_.end();) {
    it = now - it->second->last_access >= kHistoryIdleDrop ? cache_.erase(it) : std::next(it);
  }
  while (cache_.size() >= kHistoryCachedSessions) {
    auto oldest = std::min_element(cache_.begin(), cache_.end(), [](const auto& a, const auto& b) {
      return a.second->last_access < b.second->last_access;
    });
    cache_.erase(oldest);
  }
}

// The file is read without the cache lock; the result is used only when no ring copy of the
// session was handed to a writer that the read could have missed.
SessionHistory::Entry& SessionHistory::ring_locked(std::unique_lock<std::mutex>& lk, const std::string& session_id) {
  while (true) {
    const auto now = clock_.mono();
    if (auto it = cache_.find(session_id); it != cache_.end()) {
      it->second->last_access = now;
      return *it->second;
    }
    auto slot = slot_locked(session_id);
    lk.unlock();
    auto e = std::make_unique<Entry>();
    e->slot = slot;
    uint64_t seen = 0;
    {
      // Waits for a write in progress, so the file and the done value read here belong together.
      std::lock_guard wl(slot->write_mu);
      seen = slot->done.load();
      auto loaded = load_history_file(folder_, session_id, limit_);
      if (loaded) {
        e->ring = std::move(*loaded);
      } else {
        const auto path = history_file_name(folder_, session_id);
        // Moving the unreadable file away frees its name, so later saves can start a new file
        // without destroying the old content.
        if (auto moved = move_history_file_aside(path)) {
          logger()->warn("history of session {} unreadable ({}); kept as {}, starting empty", session_id,
                         loaded.error(), moved->string());
        } else {
          e->blocked = true;
          logger()->warn("history of session {} unreadable ({}) and not moved aside ({}); not writing it",
                         session_id, loaded.error(), moved.error());
        }
      }
    }
    lk.lock();
    // Either another thread loaded the session first, or a copy was issued that this read does not
    // contain. For example, with seen = 3 and issued = 4, copy 4 is still on its way to disk, so
    // the loop reads again rather than caching the older ring.
    if (cache_.contains(session_id) || slot->issued != seen) continue;
    evict_locked(now);
    e->last_access = now;
    return *cache_.emplace(session_id, std::move(e)).first->second;
  }
}

// Returns whether the ring changed, which decides if a write is needed. An unchanged message keeps
// its old ts as well.
bool SessionHistory::upsert_locked(Entry& e, const std::string& session_id, std::string_view id,
                                   std::string_view role, std::string_view text, int64_t ts) {
  const std::string stored_role = text::trim(role) == "user" ? "user" : "assistant";
  for (auto& m : e.ring) {
    if (m.id != id) continue;
    if (m.text == text && m.role == stored_role) return false;
    m.text = std::string(text);
    m.role = stored_role;
    m.ts = ts;
    return true;
  }
  // A new id goes to the back and the oldest arrivals leave at the front, whatever their ts.
  e.ring.push_back(StoredMessage{session_id, std::string(id), stored_role, std::string(text), ts});
  while (e.ring.size() > limit_) e.ring.pop_front();
  return true;
}

std::optional<SessionHistory::WriteJob> SessionHistory::job_locked(Entry& e, const std::string& session_id) {
  if (e.blocked) return std::nullopt;
  // Copy and number are taken under the same hold of mu_, so a higher seq always means a later
  // state of the ring.
  return WriteJob{session_id, e.ring, e.slot, ++e.slot->issued};
}

// Call without mu_: it is taken here briefly to copy the hook, and the file is written after its
// release.
void SessionHistory::write(WriteJob job) {
  std::function<Status()> hook;
  {
    std::lock_guard lk(mu_);
    hook = before_rename_;
  }
  std::lock_guard wl(job.slot->write_mu);
  // If copies 4 and 5 are waiting and 5 gets the mutex first, done becomes 5 and copy 4 is dropped
  // here. Nothing is lost, because copy 5 was taken from the later ring.
  if (job.seq <= job.slot->done.load()) return;  // a newer copy already landed
  auto st = save_history_file(folder_, job.session_id, job.copy, hook);
  // Advanced after a failed save too. Otherwise done would stay behind issued, and ring_locked
  // would keep retrying once the entry was evicted. The next change writes the whole ring again.
  job.slot->done = job.seq;
  if (!st) logger()->warn("history of session {} not saved: {}", job.session_id, st.error());
}

void session_history_upsert(SessionHistory& h, std::string_view session_id, std::string_view id,
                            std::string_view role, std::string_view text, int64_t ts) {
  const std::string sid(text::trim(session_id));
  const auto tid = text::trim(id);
  const auto ttext = text::trim(text);
  if (sid.empty() || tid.empty() || ttext.empty()) return;
  // Declared outside the lock scope so that the write happens after mu_ is released.
  std::optional<SessionHistory::WriteJob> job;
  {
    std::unique_lock lk(h.mu_);
    auto& e = h.ring_locked(lk, sid);
    if (h.upsert_locked(e, sid, tid, role, ttext, ts)) job = h.job_locked(e, sid);
  }
  if (job) h.write(std::move(*job));
}

std::string history_message_id(const std::optional<std::string>& id, std::string_view text) {
  if (id) {
    const auto t = text::trim(*id);
    if (!t.empty()) return std::string(t);
  }
  // The same text gives the same id each time, so a repeated message without an id meets its
  // earlier copy. The text is hashed as given, untrimmed.
  return std::string(kSyntheticIdPrefix) + text::fnv1a_hex(text);
}

std::vector<HistoryRow> history_rows_from_payload(const nlohmann::json& payload) {
  std::vector<HistoryRow> rows;
  if (!payload.is_object()) return rows;
  const auto raw_sid = string_at(payload, "session_id");
  if (!raw_sid) return rows;
  const std::string sid(text::trim(*raw_sid));
  if (sid.empty()) return rows;
  if (auto user = string_at(payload, "last_user_message")) {
    rows.push_back({sid, history_message_id(string_at(payload, "last_user_message_id"), *user), "user", *user});
  }
  // The transcript's reply wins. Without one, msg is used only when msg_kind is "assistant", so a
  // tool message is not stored as a reply.
  if (auto reply = string_at(payload, "transcript_message_text")) {
    auto role = string_at(payload, "transcript_message_role");
    rows.push_back({sid, history_message_id(string_at(payload, "transcript_message_id"), *reply),
                    role ? *role : "assistant", *reply});
  } else if (auto kind = string_at(payload, "msg_kind"); kind && *kind == "assistant") {
    if (auto msg = string_at(payload, "msg")) {
      rows.push_back({sid, history_message_id(std::nullopt, *msg), "assistant", *msg});
    }
  }
  return rows;
}

// Repeats: a prompt already stored (same text) is recorded again only on a new turn; a reply
// that came without an id is not stored twice; a reply seen first without an id and then
// with its real id takes that id in place. All rows are handled under one lock hold, and
// the session's file is rewritten once.
void session_history_append(SessionHistory& h, const nlohmann::json& payload, int64_t base_ts) {
  // Only the JSON value true counts; a missing key or a number does not. The object check comes
  // first because value() throws on other types.
  const bool turn_start = payload.is_object() && payload.value("turn_start", nlohmann::json()) == true;
  const auto rows = history_rows_from_payload(payload);
  if (rows.empty()) return;
  std::optional<SessionHistory::WriteJob> job;
  {
    std::unique_lock lk(h.mu_);
    bool changed = false;
    SessionHistory::Entry* entry = nullptr;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto& row = rows[i];
      // The offset follows the row's position even if an earlier row is skipped: with base_ts 1000
      // the reply after a prompt gets 1001, so the two sort in order.
      const int64_t ts = base_ts + static_cast<int64_t>(i);
      const auto text = text::trim(row.text);
      const auto id = text::trim(row.id);
      if (text.empty() || id.empty()) continue;
      // The ring must be re-fetched per row: fetching may release the lock to load the file.
      entry = &h.ring_locked(lk, row.session_id);
      auto& ring = entry->ring;
      if (row.role == "user") {
        const bool repeat = std::any_of(ring.begin(), ring.end(),
                                        [&](const StoredMessage& m) { return m.role == "user" && m.text == text; });
        // A repeat let through on a new turn still goes to upsert_locked, where a known id with
        // the same text changes nothing.
        if (repeat && !turn_start) continue;
      } else if (row.id.starts_with(kSyntheticIdPrefix)) {
        const bool repeat = std::any_of(ring.begin(), ring.end(),
                                        [&](const StoredMessage& m) { return m.role != "user" && m.text == text; });
        if (repeat) continue;
      } else {
        auto synthetic = std::find_if(ring.begin(), ring.end(), [&](const StoredMessage& m) {
          return m.role != "user" && m.text == text && m.id.starts_with(kSyntheticIdPrefix);
        });
        if (synthetic != ring.end()) {
          // Only the id changes; the message keeps its place and ts, and a later update under the
          // real id finds it instead of adding a second copy.
          synthetic->id = row.id;
          changed = true;
          continue;
        }
      }
      changed |= h.upsert_locked(*entry, row.session_id, id, row.role, text, ts);
    }
    // The rows share one session id, so the entry fetched last holds the changes of both and one
    // job covers them.
    if (changed && entry) job = h.job_locked(*entry, rows.front().session_id);
  }
  if (job) h.write(std::move(*job));
}

// keep runs while mu_ is held, so it must not call back into this history.
std::vector<StoredMessage> SessionHistory::copy_if(std::string_view session_id,
                                                   const std::function<bool(int64_t ts)>& keep) {
  const std::string sid(text::trim(session_id));
  if (sid.empty()) return {};
  std::unique_lock lk(mu_);
  std::vector<StoredMessage> out;
  for (const auto& m : ring_locked(lk, sid).ring) {
    if (keep(m.ts)) out.push_back(m);
  }
  return out;
}

std::vector<StoredMessage> session_history_messages(SessionHistory& h, std::string_view session_id,
                                                    std::size_t limit) {
  const std::string sid(text::trim(session_id));
  if (sid.empty()) return {};
  std::unique_lock lk(h.mu_);
  return last_n(h.ring_locked(lk, sid).ring, limit);
}

std::vector<StoredMessage> session_history_after(SessionHistory& h, std::string_view session_id, int64_t after_ts,
                                                 std::size_t limit) {
  if (after_ts <= 0) return session_history_messages(h, session_id, limit);
  auto all = h.copy_if(session_id, [&](int64_t ts) { return ts > after_ts; });
  // The ring is in order of arrival, but an update in place gives an old position a new ts, so it
  // must be sorted before cutting. Equal times keep their arrival order.
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.ts < b.ts; });
  // Keeps the messages nearest after the mark: for times 10, 20, 30 with after_ts 10 and limit 1,
  // the result is 20, and the caller can go on from there.
  if (all.size() > limit) all.resize(limit);
  return all;
}

std::vector<StoredMessage> session_history_before(SessionHistory& h, std::string_view session_id,
                                                  int64_t before_ts, std::size_t limit) {
  if (before_ts <= 0) return session_history_messages(h, session_id, limit);
  auto all = h.copy_if(session_id, [&](int64_t ts) { return ts < before_ts; });
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.ts < b.ts; });
  // Cuts from the front to keep the messages nearest before the mark: for times 10, 20, 30 with
  // before_ts 30 and limit 1, the result is 20.
  if (all.size() > limit) all.erase(all.begin(), all.end() - static_cast<std::ptrdiff_t>(limit));
  return all;
}

}  // namespace nimbet::state
