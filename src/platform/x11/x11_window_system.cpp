/*
 * Answers questions about desktop windows over one xcb connection, reading the properties that
 * clients and the window manager publish and sending requests back. Opening it finds the root
 * window, interns the atoms and probes X-Resource before the object is made, so its methods rely
 * on all three. A property read is split into ask(), which sends, and answer(), which waits;
 * details() uses the halves apart to batch its reads. Window state is not cached, so it can change
 * between two calls.
 */
#include "platform/x11/x11_window_system.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include <xcb/res.h>
#include <xcb/xcb.h>

#include "core/log.h"
#include "core/utf8.h"
#include "platform/x11/window_owner.h"

namespace nimbet::platform::x11 {

namespace {

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

// xcb allocates replies with malloc, so they need free, not delete. A null reply gives an empty
// pointer, which callers test.
template <class T>
Reply<T> own(T* reply) {
  return Reply<T>(reply, &std::free);
}

// ISO 8859-1, the encoding of a STRING property, as UTF-8.
std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  // Each Latin-1 byte is its own code point: 0xE9 becomes U+00E9, the two bytes C3 A9.
  for (unsigned char b : bytes) utf8::append(out, b);
  return out;
}

// These values index both kAtomNames and the interned atoms, so a new entry needs its name at the
// same position there, and kAtomCount must stay last.
enum Atom : std::size_t {
  kNetClientList,
  kNetActiveWindow,
  kNetSupported,
  kNetWmName,
  kNetWmPid,
  kNetWmState,
  kNetWmStateHidden,
  kUtf8String,
  kAtomCount,
};
constexpr std::array<const char*, kAtomCount> kAtomNames = {
    "_NET_CLIENT_LIST", "_NET_ACTIVE_WINDOW",     "_NET_SUPPORTED", "_NET_WM_NAME",
    "_NET_WM_PID",      "_NET_WM_STATE",          "_NET_WM_STATE_HIDDEN", "UTF8_STRING"};

// EWMH: a request from a pager or taskbar, on the user's behalf.
constexpr uint32_t kSourceIndicationPager = 2;

struct Property {
  xcb_atom_t type = XCB_NONE;  // XCB_NONE: the window has no such property
  uint8_t format = 0;
  std::string bytes;

  std::vector<uint32_t> cardinals() const {
    std::vector<uint32_t> out;
    // An absent property has format 0, so it reads as an empty list here.
    if (format != 32) return out;
    out.resize(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
  }
  std::optional<uint32_t> cardinal() const {
    auto all = cardinals();
    if (all.empty()) return std::nullopt;
    return all.front();
  }
};

class XcbWindowSystem final : public WindowSystem {
 public:
  // Takes over the connection: the destructor closes it, so nobody else may disconnect it.
  XcbWindowSystem(xcb_connection_t* c, xcb_window_t root, std::array<xcb_atom_t, kAtomCount> atoms, bool has_xres,
                  std::string host)
      : c_(c), root_(root), atoms_(atoms), has_xres_(has_xres), host_(std::move(host)) {}
  ~XcbWindowSystem() override { xcb_disconnect(c_); }

  Result<std::vector<int64_t>> list_windows() const override {
    if (xcb_connection_has_error(c_)) return fail("the connection to the X display was lost");
    auto list = property(root_, atoms_[kNetClientList], XCB_ATOM_WINDOW);
    // A list that exists but is empty is no error; it yields zero windows.
    if (!list || list->type == XCB_NONE) return fail("the window manager publishes no _NET_CLIENT_LIST");
    std::vector<int64_t> out;
    for (uint32_t w : list->cardinals()) out.push_back(w);
    return out;
  }

  bool is_listed(int64_t window) const override {
    auto list = list_windows();
    // A failed lookup counts as not listed, so a lost connection looks the same as a closed
    // window.
    return list && std::find(list->begin(), list->end(), window) != list->end();
  }

  std::optional<WindowDetails> details(int64_t window) const override {
    const auto w = static_cast<xcb_window_t>(window);
    // Every question leaves before the first answer is read: one round trip.
    auto net_name = ask(w, atoms_[kNetWmName], atoms_[kUtf8String]);
    auto wm_name = ask(w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY);
    auto wm_class = ask(w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING);
    auto transient = ask(w, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW);
    auto claimed = ask(w, atoms_[kNetWmPid], XCB_ATOM_CARDINAL);
    auto machine = ask(w, XCB_ATOM_WM_CLIENT_MACHINE, XCB_GET_PROPERTY_TYPE_ANY);
    std::optional<xcb_res_query_client_ids_cookie_t> ids;
    // The extension must be known to be there: xcb shuts the whole connection down when asked to
    // send a request of an extension the server lacks.
    if (has_xres_) {
      xcb_res_client_id_spec_t spec{w, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
      ids = xcb_res_query_client_ids(c_, 1, &spec);
    }

    // All replies are collected before any is judged, since one left unread would stay queued
    // inside xcb.
    auto net = answer(net_name);
    auto name = answer(wm_name);
    auto cls = answer(wm_class);
    auto owner = answer(transient);
    auto pid = answer(claimed);
    auto host = answer(machine);
    ServerClientPid server{.available = has_xres_};
    if (ids) server.pid = client_pid(*ids);
    // A property that is merely missing still gets an answer, of type XCB_NONE. A failed pid query
    // is not counted here; it only leaves the owner at 0.
    if (!net || !name || !cls || !owner || !pid || !host) return std::nullopt;  // the window is gone

    WindowDetails d;
    // _NET_WM_NAME wins when present. WM_NAME was asked for with any type because its type picks
    // the decoding.
    if (net->type != XCB_NONE) {
      d.title = utf8::lossy(net->bytes);
    } else if (name->type == XCB_ATOM_STRING) {
      d.title = latin1_to_utf8(name->bytes);
    } else if (name->type != XCB_NONE) {
      d.title = utf8::lossy(name->bytes);
    }
    // WM_CLASS is "instance\0class\0".
    if (auto nul = cls->bytes.find('\0'); nul != std::string::npos) {
      // "xterm\0XTerm\0" leaves "XTerm\0" here, and the next cut gives "XTerm". Without a first
      // NUL the class name stays empty.
      std::string rest = cls->bytes.substr(nul + 1);
      d.class_name = utf8::lossy(rest.substr(0, rest.find('\0')));
    }
    d.owned = owner->cardinal().value_or(0) != 0;
    std::optional<std::string> client_machine;
    // The comparison with our host name is exact, so a trailing NUL in the property has to go.
    if (host->type != XCB_NONE) client_machine = host->bytes.substr(0, host->bytes.find('\0'));
    d.owner_pid = window_owner_pid(server, pid->cardinal(), client_machine, host_);
    return d;
  }

  bool is_minimized(int64_t window) const override {
    auto states = property(static_cast<xcb_window_t>(window), atoms_[kNetWmState], XCB_ATOM_ATOM);
    if (!states) return false;
    auto list = states->cardinals();
    return std::find(list.begin(), list.end(), atoms_[kNetWmStateHidden]) != list.end();
  }

  void restore(int64_t window) override {
    // Mapping an iconic window asks the window manager to bring it back.
    xcb_map_window(c_, static_cast<xcb_window_t>(window));
    // xcb buffers requests, and no reply is awaited here that would push this one out.
    xcb_flush(c_);
  }

  Status activate(int64_t window) override {
    if (xcb_connection_has_error(c_)) return fail("the connection to the X display was lost");
    auto supported = property(root_, atoms_[kNetSupported], XCB_ATOM_ATOM);
    auto atoms = supported ? supported->cardinals() : std::vector<uint32_t>{};
    // Sending the message would succeed even with no window manager listening, so missing support
    // has to be found out beforehand.
    if (std::find(atoms.begin(), atoms.end(), atoms_[kNetActiveWindow]) == atoms.end())
      return fail("the window manager does not support _NET_ACTIVE_WINDOW");
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = static_cast<xcb_window_t>(window);
    ev.type = atoms_[kNetActiveWindow];
    ev.data.data32[0] = kSourceIndicationPager;
    ev.data.data32[1] = XCB_CURRENT_TIME;
    // EWMH wants the requestor's active window here, 0 when there is none; the currently active
    // one is passed.
    ev.data.data32[2] = static_cast<uint32_t>(active_window().value_or(0));
    // The window manager holds these masks on the root window, which is how the event reaches it.
    // The check below shows only that the server accepted the event, not that the window manager
    // acted on it.
    auto cookie = xcb_send_event_checked(c_, 0, root_,
                                         XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                                         reinterpret_cast<const char*>(&ev));
    if (auto* err = xcb_request_check(c_, cookie)) {
      const int code = err->error_code;
      std::free(err);
      return fail("the X server refused the _NET_ACTIVE_WINDOW request (X error " + std::to_string(code) + ")");
    }
    xcb_flush(c_);
    return {};
  }

  std::optional<int64_t> active_window() const override {
    auto active = property(root_, atoms_[kNetActiveWindow], XCB_ATOM_WINDOW);
    if (!active) return std::nullopt;
    auto w = active->cardinal();
    // Window 0 is how the property says that nothing is active.
    if (!w || *w == 0) return std::nullopt;
    return static_cast<int64_t>(*w);
  }

 private:
  xcb_get_property_cookie_t ask(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type) const {
    // The length counts 32-bit units: 65536 of them, or 256 KiB, is the most one read returns. The
    // 0 after the connection keeps the property from being deleted.
    return xcb_get_property(c_, 0, w, prop, type, 0, 1u << 16);
  }
  // None when the window is gone (or the connection failed).
  std::optional<Property> answer(xcb_get_property_cookie_t cookie) const {
    xcb_generic_error_t* err = nullptr;
    auto reply = own(xcb_get_property_reply(c_, cookie, &err));
    // On an X error the reply is null and the error is ours to free; otherwise this frees null,
    // which does nothing.
    std::free(err);
    if (!reply) return std::nullopt;
    Property p{reply->type, reply->format, {}};
    const auto* data = static_cast<const char*>(xcb_get_property_value(reply.get()));
    p.bytes.assign(data, static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
    return p;
  }
  std::optional<Property> property(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type) const {
    return answer(ask(w, prop, type));
  }
  std::optional<uint32_t> client_pid(xcb_res_query_client_ids_cookie_t cookie) const {
    xcb_generic_error_t* err = nullptr;
    auto reply = own(xcb_res_query_client_ids_reply(c_, cookie, &err));
    std::free(err);
    if (!reply) return std::nullopt;
    for (auto it = xcb_res_query_client_ids_ids_iterator(reply.get()); it.rem; xcb_res_client_id_value_next(&it)) {
      // The length is checked before the value is read, and a pid of 0 is passed over as no
      // answer.
      if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) &&
          xcb_res_client_id_value_value_length(it.data) >= 1) {
        const uint32_t pid = *xcb_res_client_id_value_value(it.data);
        if (pid != 0) return pid;
      }
    }
    return std::nullopt;
  }

  xcb_connection_t* c_;
  xcb_window_t root_;
  std::array<xcb_atom_t, kAtomCount> atoms_;
  bool has_xres_;
  std::string host_;
};

bool server_has_xres(xcb_connection_t* c) {
  const auto* ext = xcb_get_extension_data(c, &xcb_res_id);
  if (!ext || !ext->present) return false;
  auto version = own(xcb_res_query_version_reply(c, xcb_res_query_version(c, 1, 2), nullptr));
  // Version 1.1 fails, 1.2 and 2.0 pass: QueryClientIds came with 1.2.
  return version && (version->server_major > 1 || (version->server_major == 1 && version->server_minor >= 2));
}

std::string host_name() {
  char buf[256] = {};
  // The last byte is held back and stays zero, because a cut name may come without a terminator.
  // An empty result makes window_owner_pid() reject claimed pids.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

}  // namespace

Result<std::shared_ptr<WindowSystem>> connect_window_system(const std::string& display) {
  std::string name = display;
  if (name.empty()) {
    const char* env = std::getenv("DISPLAY");
    if (!env || !*env) return fail("no X display: DISPLAY is not set");
    name = env;
  }
  int screen_number = 0;
  xcb_connection_t* c = xcb_connect(name.c_str(), &screen_number);
  if (xcb_connection_has_error(c)) {
    // xcb_connect returns an object even on failure, and it must still be released.
    xcb_disconnect(c);
    return fail("cannot open X display \"" + name + "\"");
  }
  const xcb_setup_t* setup = xcb_get_setup(c);
  auto screens = xcb_setup_roots_iterator(setup);
  // For ":0.1" the screen number is 1, so this takes one step. Running out of screens leaves rem
  // at 0.
  for (int i = 0; i < screen_number && screens.rem; ++i) xcb_screen_next(&screens);
  if (!screens.rem) {
    xcb_disconnect(c);
    return fail("X display \"" + name + "\" has no screen " + std::to_string(screen_number));
  }
  const xcb_window_t root = screens.data->root;

  std::array<xcb_intern_atom_cookie_t, kAtomCount> cookies{};
  // All requests go out before the first reply is read, saving a round trip per atom. The 0 lets
  // the server create unknown names, so a null reply means a real failure.
  for (std::size_t i = 0; i < kAtomCount; ++i)
    cookies[i] = xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(kAtomNames[i])), kAtomNames[i]);
  std::array<xcb_atom_t, kAtomCount> atoms{};
  for (std::size_t i = 0; i < kAtomCount; ++i) {
    auto reply = own(xcb_intern_atom_reply(c, cookies[i], nullptr));
    if (!reply) {
      xcb_disconnect(c);
      return fail("X display \"" + name + "\": cannot intern " + kAtomNames[i]);
    }
    atoms[i] = reply->atom;
  }
  // From here the object owns the connection; every earlier exit had to close it itself.
  return std::make_shared<XcbWindowSystem>(c, root, atoms, server_has_xres(c), host_name());
}

// Callers get a usable object either way; without a display its raises fail with the connection
// error.
std::shared_ptr<WindowSystem> open_window_system() {
  auto windows = connect_window_system();
  if (windows) return *windows;
  log::get("platform::x11")->warn("window focusing is off: {}", windows.error());
  return no_display_window_system(windows.error());
}

}  // namespace nimbet::platform::x11
