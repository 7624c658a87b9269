#include "desktop/gtk/gtk_window_host.h"

#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>
// Xlib's macros would rename our types.
#undef Status
#undef None
#undef Bool

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>

#include "core/embedded_file.h"
#include "core/files.h"
#include "core/log.h"
#include "core/text.h"
#include "desktop/host_ops.h"
#include "desktop/sheet_scale.h"
#include "desktop/sprite_match.h"
#include "platform/gl_facts.h"

namespace nimbet::desktop::gtk {

using platform::PhysicalPoint;
using platform::PhysicalSize;
using platform::WindowTheme;

struct RegionFree {
  void operator()(cairo_region_t* r) const { cairo_region_destroy(r); }
};
using Region = std::unique_ptr<cairo_region_t, RegionFree>;

struct PageWindow {
  GtkWindowHost* host = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  WindowTheme theme = WindowTheme::System;
  bool transparent = false;
  // A transparent page composited with GL while a compositor runs (GL drawn by a GPU).
  bool accelerate_when_composited = false;
  // What the page draws, once it has said; the window's shape without a compositor.
  std::optional<std::vector<platform::LogicalRect>> drawn;
  std::optional<platform::DrawnSprite> sprite;
  // The bounding shape last set on the X window (null: none or not set).
  Region applied;
  // The pixels of the frames met so far of the sheet, box and shapes drawn last: each frame is
  // drawn again and again, and its region is asked for several times per frame. And every
  // frame's pixels as masks of the box, to tell which one a paint shows.
  struct {
    std::string sheet;
    platform::LogicalRect box;
    const SheetShapes* shapes = nullptr;
    std::map<int, Region> frames;
    std::vector<FrameMasks> masks;
  } frame_regions;
  // Whether the sprite's box has been read from the view's paint since the sprite was set:
  // until then the window shows none of it (the page may not have painted the sheet yet).
  bool sprite_read = false;
  // The sprite's pixels as last painted, in window coordinates, while no frame of its sheet
  // explains them (nothing painted yet, the sheet's shapes are not known, or the box shows
  // something else); null while the sprite's frame gives its outline.
  Region painted_outline;
  // What the view painted as the outline grew, until the X server's exposes of it are in.
  Region just_painted;
  // The window manager's bare frame around the window (0: none), once looked up; looked up
  // again after the window is reparented or changes its place or size.
  std::optional<unsigned long> wm_frame;
  // Cleared when the window is destroyed: late replies and drag polls check it.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  std::optional<std::pair<int, int>> last_position, last_size;
  // The page's address, loaded again when the web process ends; the loads since the page last
  // stayed up, and when it last finished loading (monotonic microseconds, 0: not since it ended).
  std::string page_uri;
  int reloads = 0;
  gint64 loaded_at = 0;
  // From the end of the web process until the next page commits: calls the dead page sent
  // may still arrive, and are refused (they would bring back its shape).
  bool page_ended = false;
  // Whether the page has heard "window:shaped" since it first said what it draws: told at load
  // as well, an early word can come before the page listens.
  bool shaped_heard = false;
};

namespace {

auto logger() { return log::get("desktop::gtk"); }

bool prefers_dark(GtkWidget* widget) {
  GtkSettings* settings = widget ? gtk_widget_get_settings(widget) : gtk_settings_get_default();
  if (!settings) return false;
  gboolean dark = FALSE;
  gchar* name = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &name, nullptr);
  const bool named_dark = name && text::ascii_lower(name).find("dark") != std::string::npos;
  g_free(name);
  return dark || named_dark;
}

void apply_theme_variant(PageWindow& w) {
  GdkWindow* gw = gtk_widget_get_window(w.window);
  if (!gw || !GDK_IS_X11_WINDOW(gw)) return;
  const char* variant = nullptr;
  if (w.theme == WindowTheme::Light) {
    variant = "light";
  } else if (w.theme == WindowTheme::Dark) {
    variant = "dark";
  } else if (prefers_dark(w.window)) {
    variant = "dark";  // what GTK itself sets for a window that follows the settings
  }
  gdk_x11_window_set_theme_variant(gw, const_cast<char*>(variant));
}

// The sprite's frame where its sheet's shapes are known (served pixels scaled to the box:
// a logical pixel is in when any of its pixels is), its whole box where not.
void add_sprite(cairo_region_t* region, const platform::DrawnSprite& sprite, const SheetShapes* shapes) {
  const auto& box = sprite.box;
  if (!shapes || sprite.frame < 0 || static_cast<std::size_t>(sprite.frame) >= shapes->frames.size() ||
      shapes->frame_width <= 0 || shapes->frame_height <= 0) {
    const cairo_rectangle_int_t rect{box.x, box.y, box.width, box.height};
    cairo_region_union_rectangle(region, &rect);
    return;
  }
  for (const auto& r : shapes->frames[static_cast<std::size_t>(sprite.frame)]) {
    const auto s = scaled_rect(r, shapes->frame_width, shapes->frame_height, box.width, box.height);
    const cairo_rectangle_int_t rect{box.x + s.x, box.y + s.y, s.width, s.height};
    cairo_region_union_rectangle(region, &rect);
  }
}

// The window manager's frame where it wraps the window exactly (no decorations), else 0.
// It copies the window's shape onto itself only once it hears of a change, and until then
// shows its own background (black) where the window's shape shrank.
Window find_bare_frame(Display* dpy, Window xw, int width, int height) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(dpy, xw, &root, &parent, &children, &count)) return 0;
  if (children) XFree(children);
  if (!parent || parent == root) return 0;
  Window r = 0;
  int x = 0, y = 0;
  unsigned int pw = 0, ph = 0, border = 0, depth = 0;
  if (!XGetGeometry(dpy, parent, &r, &x, &y, &pw, &ph, &border, &depth)) return 0;
  return int(pw) == width && int(ph) == height ? parent : 0;
}

void shape_xwindow(Display* dpy, Window xw, const cairo_region_t* region, int scale) {
  if (!region) {
    XShapeCombineMask(dpy, xw, ShapeBounding, 0, 0, 0 /* no mask */, ShapeSet);
    return;
  }
  const int n = cairo_region_num_rectangles(region);
  std::vector<XRectangle> rects(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    cairo_rectangle_int_t r;
    cairo_region_get_rectangle(region, i, &r);
    rects[static_cast<std::size_t>(i)] = XRectangle{
        static_cast<short>(r.x * scale), static_cast<short>(r.y * scale),
        static_cast<unsigned short>(r.width * scale), static_cast<unsigned short>(r.height * scale)};
  }
  XShapeCombineRectangles(dpy, xw, ShapeBounding, 0, 0, rects.data(), n, ShapeSet, YXBanded);
}

// Sets the window's bounding shape (null: none). On X it goes through Xlib alone: GTK 3 keeps
// a toplevel's last shape when given an empty one, and repaints the window on every change.
// A shrinking shape is set on a bare frame first and a growing one last, so the frame never
// shows its background around the window. True when the shape took in pixels it left out.
bool set_bounding_shape(PageWindow& w, const cairo_region_t* region) {
  GdkWindow* gw = gtk_widget_get_window(w.window);
  if (!gw) return false;  // applied once realized
  if (!GDK_IS_X11_WINDOW(gw)) {
    gtk_widget_shape_combine_region(w.window, const_cast<cairo_region_t*>(region));
    return true;
  }
  if (region && w.applied && cairo_region_equal(region, w.applied.get())) return false;
  Display* dpy = GDK_WINDOW_XDISPLAY(gw);
  const Window xw = GDK_WINDOW_XID(gw);
  const int scale = gdk_window_get_scale_factor(gw);
  if (!w.wm_frame) {
    w.wm_frame = find_bare_frame(dpy, xw, gdk_window_get_width(gw) * scale, gdk_window_get_height(gw) * scale);
  }
  const Window frame = *w.wm_frame;
  bool grows = !region || !w.applied;
  if (!grows) {
    cairo_region_t* outside = cairo_region_copy(region);
    cairo_region_subtract(outside, w.applied.get());
    grows = !cairo_region_is_empty(outside);
    cairo_region_destroy(outside);
  }
  if (frame && !grows) shape_xwindow(dpy, frame, region, scale);
  shape_xwindow(dpy, xw, region, scale);
  if (frame && grows) shape_xwindow(dpy, frame, region, scale);
  w.applied.reset(region ? cairo_region_copy(region) : nullptr);
  return grows;
}

// Transparency needs a compositing manager. Without one, a transparent window's clear pixels
// show black, so its bounding shape is cut to what the page draws and the desktop shows
// around it. Input stays inside that shape as well.
//
// WebKit's accelerated path stops presenting into a shaped window: a transparent page drawn by
// a GPU is accelerated exactly while the screen is composited. Its other path, the one where
// GL is drawn in software, lays each update over what the view held before, so translucent
// pixels build up and cleared ones keep their old colour: there the window is shaped, its page
// drawing an opaque backdrop, whether a compositor runs or not.
bool shaped(const PageWindow& w) {
  return w.transparent && !(w.accelerate_when_composited && gdk_screen_is_composited(gtk_widget_get_screen(w.window)));
}

// What is kept of the frames of the sprite's sheet at its box (the sprite is set).
auto& frame_cache(PageWindow& w, const SheetShapes* shapes) {
  auto& known = w.frame_regions;
  if (known.sheet != w.sprite->sheet || known.box != w.sprite->box || known.shapes != shapes) {
    known.sheet = w.sprite->sheet;
    known.box = w.sprite->box;
    known.shapes = shapes;
    known.frames.clear();
    known.masks.clear();
  }
  return known;
}

// The pixels of the sprite's frame, in window coordinates (empty without a sprite, or before
// its box was read).
cairo_region_t* sprite_region(PageWindow& w) {
  if (!w.sprite || !w.sprite_read) return cairo_region_create();
  if (w.painted_outline) return cairo_region_copy(w.painted_outline.get());
  const SheetShapes* shapes = w.host->sheet_shapes(w.sprite->sheet);
  auto& known = frame_cache(w, shapes);
  if (auto it = known.frames.find(w.sprite->frame); it != known.frames.end()) return cairo_region_copy(it->second.get());
  cairo_region_t* region = cairo_region_create();
  add_sprite(region, *w.sprite, shapes);
  if (shapes && known.frames.size() < 512) {
    known.frames.emplace(w.sprite->frame, Region(cairo_region_copy(region)));
  }
  return region;
}

// The window shows what the page draws: its drawn areas and the sprite's frame as last read
// from the view's paint (on_view_draw). True when the shape took in pixels it left out.
bool apply_shape(PageWindow& w) {
  if (!w.transparent) return false;
  const bool shape = shaped(w);
  WebKitSettings* settings = webkit_web_view_get_settings(w.view);
  const auto policy = shape ? WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER : WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
  if (webkit_settings_get_hardware_acceleration_policy(settings) != policy) {
    webkit_settings_set_hardware_acceleration_policy(settings, policy);
  }
  if (!shape) return set_bounding_shape(w, nullptr);
  cairo_region_t* region = sprite_region(w);
  for (const auto& r : w.drawn.value_or(std::vector<platform::LogicalRect>{})) {
    const cairo_rectangle_int_t rect{r.x, r.y, r.width, r.height};
    cairo_region_union_rectangle(region, &rect);
  }
  const bool grew = set_bounding_shape(w, region);
  cairo_region_destroy(region);
  return grew;
}

// Every frame of the sprite's sheet as masks of its box; empty while the sheet's shapes are
// not known.
const std::vector<FrameMasks>& frame_masks(PageWindow& w) {
  const SheetShapes* shapes = w.host->sheet_shapes(w.sprite->sheet);
  auto& known = frame_cache(w, shapes);
  if (known.masks.empty() && shapes && shapes->frame_width > 0 && shapes->frame_height > 0) {
    const auto& box = w.sprite->box;
    known.masks.reserve(shapes->frames.size());
    for (std::size_t i = 0; i < shapes->frames.size(); ++i) {
      const auto& touched = i < shapes->touched.size() ? shapes->touched[i] : shapes->frames[i];
      known.masks.push_back({frame_mask(shapes->frames[i], shapes->frame_width, shapes->frame_height, box.width, box.height),
                             frame_mask(touched, shapes->frame_width, shapes->frame_height, box.width, box.height)});
    }
  }
  return known.masks;
}

// Reads the sprite's box back from the view's own picture of the page, which this draw puts on
// the screen, and takes the frame it shows, or where no frame of the sheet explains it, the
// pixels painted there. True when that changes what the window shows of the sprite.
bool follow_painted_sprite(PageWindow& w) {
  const auto box = w.sprite->box;
  constexpr int kLargest = 1024;  // logical pixels: a box the page names is read at most this big
  if (box.width <= 0 || box.height <= 0 || box.width > kLargest || box.height > kLargest) return false;
  GtkWidget* view = GTK_WIDGET(w.view);
  const int scale = std::clamp(gtk_widget_get_scale_factor(view), 1, 4);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, box.width * scale, box.height * scale);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return false;
  }
  cairo_surface_set_device_scale(surface, scale, scale);
  cairo_t* cr = cairo_create(surface);
  cairo_translate(cr, -box.x, -box.y);
  cairo_rectangle(cr, box.x, box.y, box.width, box.height);
  cairo_clip(cr);
  // The view's own drawing, not the signal: this runs inside its handler.
  GTK_WIDGET_GET_CLASS(view)->draw(view, cr);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  BoxMask painted = painted_mask(cairo_image_surface_get_data(surface), cairo_image_surface_get_stride(surface),
                                 box.width * scale, box.height * scale, scale);
  cairo_surface_destroy(surface);
  // The page's other drawn areas are in the shape anyway, and in no frame.
  for (const auto& r : w.drawn.value_or(std::vector<platform::LogicalRect>{})) {
    painted.remove({r.x - box.x, r.y - box.y, r.width, r.height});
  }

  const auto& masks = frame_masks(w);
  auto frame = shown_frame(painted, masks, static_cast<std::size_t>(std::max(w.sprite->frame, 0)));
  // An empty box that is no frame of the sheet has not been painted yet (its picture is still
  // on its way): it says nothing of the frame, and the window keeps what it shows.
  if (!frame && painted.count() == 0) return false;
  const bool first = !std::exchange(w.sprite_read, true);
  if (frame) {
    const bool changed = first || w.painted_outline || w.sprite->frame != static_cast<int>(*frame);
    w.painted_outline.reset();
    w.sprite->frame = static_cast<int>(*frame);
    return changed;
  }
  cairo_region_t* outline = cairo_region_create();
  for (const auto& r : painted.rects()) {
    const cairo_rectangle_int_t rect{box.x + r.x, box.y + r.y, r.width, r.height};
    cairo_region_union_rectangle(outline, &rect);
  }
  const bool changed = first || !w.painted_outline || !cairo_region_equal(outline, w.painted_outline.get());
  w.painted_outline.reset(outline);
  return changed;
}

// Has the view draw the sprite's box again, from what it holds, so the box is read even while
// the page paints nothing new.
void queue_sprite_read(PageWindow& w) {
  if (!w.sprite) return;
  const auto& box = w.sprite->box;
  gtk_widget_queue_draw_area(GTK_WIDGET(w.view), box.x, box.y, box.width, box.height);
}

// The view draws what the page painted: where that is the sprite's box, the frame it shows
// gives the window's outline. Its pixels go to the X server after the whole outline, which is
// set now (one connection, carried out in order), so the new pixels show as they appear. The
// X server's word that those parts are uncovered then asks for nothing more (on_x_event):
// this draw paints all it names, the sprite's whole box among it.
gboolean on_view_draw(GtkWidget* view, cairo_t* cr, gpointer data) {
  auto* w = static_cast<PageWindow*>(data);
  if (!w->sprite || w->page_ended || !shaped(*w)) return FALSE;
  GdkRectangle clip;
  const GdkRectangle box{w->sprite->box.x, w->sprite->box.y, w->sprite->box.width, w->sprite->box.height};
  if (!gdk_cairo_get_clip_rectangle(cr, &clip) || !gdk_rectangle_intersect(&clip, &box, nullptr) ||
      !follow_painted_sprite(*w)) {
    return FALSE;
  }
  if (!apply_shape(*w)) {
    w->just_painted.reset();
    return FALSE;
  }
  cairo_region_t* painted = cairo_region_create();
  if (cairo_rectangle_list_t* clip = cairo_copy_clip_rectangle_list(cr)) {
    if (clip->status == CAIRO_STATUS_SUCCESS) {
      for (int i = 0; i < clip->num_rectangles; ++i) {
        const auto& c = clip->rectangles[i];
        const int left = static_cast<int>(std::ceil(c.x)), top = static_cast<int>(std::ceil(c.y));
        const cairo_rectangle_int_t r{left, top, static_cast<int>(std::floor(c.x + c.width)) - left,
                                      static_cast<int>(std::floor(c.y + c.height)) - top};
        if (r.width > 0 && r.height > 0) cairo_region_union_rectangle(painted, &r);
      }
    }
    cairo_rectangle_list_destroy(clip);
  }
  GtkAllocation at;
  gtk_widget_get_allocation(view, &at);
  cairo_region_translate(painted, at.x, at.y);
  w->just_painted.reset(painted);
  return FALSE;
}

// Exposes of what the view painted as the outline grew: that paint already filled them. A
// new parent, place or size asks for the window manager's frame again.
GdkFilterReturn on_x_event(GdkXEvent* xevent, GdkEvent*, gpointer data) {
  const auto* e = static_cast<const XEvent*>(xevent);
  auto* w = static_cast<PageWindow*>(data);
  if (e->type == ReparentNotify || e->type == ConfigureNotify) w->wm_frame.reset();
  if (e->type != Expose || !w->just_painted) return GDK_FILTER_CONTINUE;
  GdkWindow* gw = gtk_widget_get_window(w->window);
  const int scale = gw ? gdk_window_get_scale_factor(gw) : 1;
  const cairo_rectangle_int_t r{e->xexpose.x / scale, e->xexpose.y / scale,
                                (e->xexpose.x + e->xexpose.width + scale - 1) / scale - e->xexpose.x / scale,
                                (e->xexpose.y + e->xexpose.height + scale - 1) / scale - e->xexpose.y / scale};
  const bool painted = cairo_region_contains_rectangle(w->just_painted.get(), &r) == CAIRO_REGION_OVERLAP_IN;
  if (e->xexpose.count == 0) w->just_painted.reset();
  return painted ? GDK_FILTER_REMOVE : GDK_FILTER_CONTINUE;
}

// Nothing of `w` is reached from its windows once it goes.
void forget_window_system(PageWindow& w) {
  if (GdkWindow* gw = gtk_widget_get_window(w.window); gw && w.transparent) {
    gdk_window_remove_filter(gw, on_x_event, &w);
  }
  w.wm_frame.reset();
  w.just_painted.reset();
}

void finish_error(WebKitURISchemeRequest* req, int code, const std::string& message) {
  GError* e = g_error_new_literal(G_IO_ERROR, code, message.c_str());
  webkit_uri_scheme_request_finish_error(req, e);
  g_error_free(e);
}

void respond(WebKitURISchemeRequest* req, GInputStream* stream, gint64 size, std::string_view type, bool with_policy) {
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(resp, 200, "OK");
  webkit_uri_scheme_response_set_content_type(resp, std::string(type).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Once headers are given, WebKit takes the type from them.
  soup_message_headers_set_content_type(headers, std::string(type).c_str(), nullptr);
  if (with_policy) {
    soup_message_headers_append(headers, "Content-Security-Policy", std::string(kContentSecurityPolicy).c_str());
  }
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
}

// Answers with a copy of `data`.
void respond_copy(WebKitURISchemeRequest* req, std::string_view data, std::string_view type) {
  GBytes* bytes = g_bytes_new(data.data(), data.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  respond(req, stream, static_cast<gint64>(data.size()), type, false);
}

// One page call's answer, carried back to the GTK thread; dropped when the window is gone.
// GLib objects are released on the GTK thread only: when answering, or, for an answer that
// never came, when the last holder lets go there (after the loop has ended they are left to
// the process's exit).
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context, std::shared_ptr<bool> alive, UiThread& ui)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))),
        alive_(std::move(alive)),
        ui_(ui) {}
  ~PendingReply() {
    if (ui_.on_ui_thread()) release();
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void answer(const app::Reply& r) {
    if (!reply_) return;
    if (*alive_) {
      if (r) {
        JSCValue* v = jsc_value_new_from_json(context_, r->c_str());
        webkit_script_message_reply_return_value(reply_, v);
        g_object_unref(v);
      } else {
        webkit_script_message_reply_return_error_message(reply_, r.error().c_str());
      }
    }
    release();
  }

 private:
  void release() {
    if (reply_) webkit_script_message_reply_unref(reply_);
    if (context_) g_object_unref(context_);
    reply_ = nullptr;
    context_ = nullptr;
  }
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::shared_ptr<bool> alive_;
  UiThread& ui_;
};

// A page's call, {cmd, args}: why it is refused, or nothing once `cmd` and `args` (JSON) are read.
std::optional<std::string> read_page_call(const PageWindow& w, JSCValue* value, std::string& cmd, std::string& args) {
  args = "{}";
  bool well_formed = jsc_value_is_object(value);
  if (well_formed) {
    JSCValue* c = jsc_value_object_get_property(value, "cmd");
    if (jsc_value_is_string(c)) {
      gchar* s = jsc_value_to_string(c);
      cmd = s;
      g_free(s);
    } else {
      well_formed = false;
    }
    g_object_unref(c);
    JSCValue* a = jsc_value_object_get_property(value, "args");
    if (!jsc_value_is_undefined(a) && !jsc_value_is_null(a)) {
      gchar* j = jsc_value_to_json(a, 0);
      if (j) {
        args = j;
        g_free(j);
      } else {
        well_formed = false;
      }
    }
    g_object_unref(a);
  }
  if (!well_formed) return "a call is {cmd: string, args: object}";
  if (w.page_ended) return "the page has ended";
  // Only the embedded page reaches the bridge.
  const char* uri = webkit_web_view_get_uri(w.view);
  if (!uri || !std::string_view(uri).starts_with(kAppOrigin)) return "calls are taken from the program's own pages only";
  return std::nullopt;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* w = static_cast<PageWindow*>(data);
  std::string cmd, args;
  if (auto refused = read_page_call(*w, value, cmd, args)) {
    webkit_script_message_reply_return_error_message(reply, refused->c_str());
    return TRUE;
  }
  UiThread& ui = w->host->ui();
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value), w->alive, ui);
  // Sync commands answer here, on the GTK thread; async ones from the runtime.
  w->host->on_page_call(*w, cmd, args, [pending, &ui](app::Reply r) {
    if (ui.on_ui_thread()) return pending->answer(r);
    ui.post([pending, r = std::move(r)] { pending->answer(r); });
  });
  return TRUE;
}

// A call whose answer the page does not wait for (several a second, such as the pet's frames):
// no reply goes back, and a failure is only logged.
void on_script_notice(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* w = static_cast<PageWindow*>(data);
  std::string cmd, args;
  if (auto refused = read_page_call(*w, webkit_javascript_result_get_js_value(result), cmd, args)) {
    if (!w->page_ended) logger()->warn("a call of window {} was refused: {}", w->label, *refused);
    return;
  }
  w->host->on_page_call(*w, cmd, args, [label = w->label, cmd](app::Reply r) {
    if (!r) logger()->warn("{} of window {} failed: {}", cmd, label, r.error());
  });
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<PageWindow*>(data);
  return w->host->on_close_request(*w) ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<PageWindow*>(data);
  w->host->on_destroyed(*w);
}

gboolean on_configure_event(GtkWidget*, GdkEventConfigure*, gpointer data) {
  auto* w = static_cast<PageWindow*>(data);
  w->host->on_configure(*w);
  return FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer data) {
  auto* w = static_cast<PageWindow*>(data);
  w->host->on_focus(*w, true);
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEventFocus*, gpointer data) {
  auto* w = static_cast<PageWindow*>(data);
  w->host->on_focus(*w, false);
  return FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<PageWindow*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) {
    w->page_ended = false;
    w->shaped_heard = false;
    gtk_widget_show(GTK_WIDGET(w->view));
  }
  if (event != WEBKIT_LOAD_FINISHED) return;
  w->loaded_at = g_get_monotonic_time();
  w->host->tell_shaped(*w);
}

void on_unrealize(GtkWidget*, gpointer data) { forget_window_system(*static_cast<PageWindow*>(data)); }

void on_realize(GtkWidget*, gpointer data) {
  auto& w = *static_cast<PageWindow*>(data);
  apply_theme_variant(w);
  if (GdkWindow* gw = gtk_widget_get_window(w.window); gw && w.transparent && GDK_IS_X11_WINDOW(gw)) {
    gdk_window_add_filter(gw, on_x_event, &w);
  }
  w.applied.reset();
  if (!w.page_ended) apply_shape(w);  // shapes are set once there is an X window
}

// Navigation stays inside the embedded pages; no page opens windows.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!uri || !std::string_view(uri).starts_with(kAppOrigin)) {
      logger()->warn("refused navigation to {}", uri ? uri : "(none)");
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

// Logged; WebKit's own error page is not shown in the program's windows.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
  logger()->warn("page {} failed to load: {}", uri ? uri : "", error ? error->message : "");
  return TRUE;
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* w = static_cast<PageWindow*>(data);
  w->host->on_page_ended(*w, reason);
}

GtkWidget* on_create_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return TRUE;  // the pages draw their own menus
}

struct DragPoll {
  GdkDevice* pointer;
  GdkWindow* root;
  std::function<void(Status)> done;
  std::shared_ptr<bool> alive;
};

// What the web process may use before it lets go of caches (MB).
constexpr guint kWebProcessMemoryLimitMb = 120;

// X11 carries window sides and coordinates as 16-bit values; beyond them a request would
// end in a protocol error or wrap around.
constexpr int kMaxCoordinate = 32767;

// A window that cannot be resized takes its content's requested size (GTK 3 holds it there),
// so the request moves with the size.
void resize_window(PageWindow& w, int width, int height) {
  if (!gtk_window_get_resizable(GTK_WINDOW(w.window))) gtk_widget_set_size_request(GTK_WIDGET(w.view), width, height);
  gtk_window_resize(GTK_WINDOW(w.window), width, height);
}

bool left_button_down(GdkWindow* root, GdkDevice* pointer, int* x = nullptr, int* y = nullptr) {
  int px = 0, py = 0;
  GdkModifierType mask{};
  gdk_window_get_device_position(root, pointer, &px, &py, &mask);
  if (x) *x = px;
  if (y) *y = py;
  return (mask & GDK_BUTTON1_MASK) != 0;
}

// The query of an address, without "?" and without any fragment.
std::string_view query_of(const char* uri) {
  std::string_view u = uri ? uri : "";
  const auto q = u.find('?');
  if (q == std::string_view::npos) return {};
  u.remove_prefix(q + 1);
  return u.substr(0, u.find('#'));
}

// A file served at the width the page draws it: decoding, scaling and encoding a sheet takes
// tens of milliseconds, so it happens off the window thread and the request is finished back
// on it.
struct ScaledFile {
  GtkWindowHost* host = nullptr;
  std::filesystem::path path;
  int width = 0;
  std::string bytes;
  std::string type;
  std::string error;
  std::shared_ptr<const SheetShapes> shapes;
};

// A sheet asked for at the width it is drawn at is the pet's: the shapes of its frames are
// taken from the same decode, for the window's shape without a compositor.
void serve_scaled(GtkWindowHost* host, WebKitURISchemeRequest* req, const std::filesystem::path& path, int width) {
  auto* job = new ScaledFile{host, path, width, {}, {}, {}, {}};
  GTask* task = g_task_new(
      nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        auto* req = static_cast<WebKitURISchemeRequest*>(data);
        auto* job = static_cast<ScaledFile*>(g_task_get_task_data(G_TASK(result)));
        if (!job->error.empty()) {
          finish_error(req, G_IO_ERROR_FAILED, job->error);
        } else {
          respond_copy(req, job->bytes, job->type);
          if (job->shapes) job->host->remember_sheet_shapes(webkit_uri_scheme_request_get_uri(req), job->shapes);
        }
        g_object_unref(req);
      },
      g_object_ref(req));
  g_task_set_task_data(task, job, [](gpointer data) { delete static_cast<ScaledFile*>(data); });
  g_task_run_in_thread(task, [](GTask* task, gpointer, gpointer data, GCancellable*) {
    auto* job = static_cast<ScaledFile*>(data);
    auto bytes = files::read_file(job->path);
    if (!bytes) {
      job->error = bytes.error();
    } else {
      auto sheet = scale_sheet(*bytes, job->width, kSheetColumns, kSheetRows);
      if (sheet.shapes) job->shapes = std::make_shared<const SheetShapes>(std::move(*sheet.shapes));
      if (sheet.png) {
        job->bytes = std::move(*sheet.png);
        job->type = "image/png";
      } else {
        job->bytes = std::move(*bytes);
        job->type = std::string(content_type_for(job->path.string()));
      }
    }
    g_task_return_boolean(task, TRUE);
  });
  g_object_unref(task);
}

}  // namespace

GtkWindowHost::GtkWindowHost(UiThread& ui) : ui_(ui) {}

GtkWindowHost::~GtkWindowHost() {
  if (screen_) g_signal_handlers_disconnect_by_data(screen_, this);
  for (auto& [_, w] : windows_) {
    *w->alive = false;
    forget_window_system(*w);
    g_signal_handlers_disconnect_by_data(w->window, w.get());
    g_signal_handlers_disconnect_by_data(w->view, w.get());
    g_signal_handlers_disconnect_by_data(w->content, w.get());
  }
  if (context_) g_object_unref(context_);
}

void GtkWindowHost::init(EventSink& page_events) {
  page_events_ = &page_events;
  // Two small pages: a pet and a panel of cards. WebKit sizes its web process for a browser;
  // a limit of its own makes it let go of caches and collect garbage early (a limit is a
  // trigger for that, never a kill), and the document-viewer cache model keeps no pages or
  // resources in memory beyond the ones shown (all come from the program itself).
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, kWebProcessMemoryLimitMb);
  // The conservative threshold must stay below the strict one, which starts at 0.5: the strict
  // one moves first. Each poll reads the web process's whole memory map, so it is not often.
  webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.75);
  webkit_memory_pressure_settings_set_conservative_threshold(pressure, 0.5);
  webkit_memory_pressure_settings_set_poll_interval(pressure, 30.0);
  context_ = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  software_gl_ = platform::gl_in_software(platform::read_gl_facts());
  logger()->info("GL is drawn {}", software_gl_ ? "in software: pages draw without GL" : "by a GPU");
  if (GdkScreen* screen = gdk_screen_get_default()) {
    screen_ = screen;
    g_signal_connect_swapped(screen, "composited-changed",
                             G_CALLBACK(+[](GtkWindowHost* self) { self->composited_changed(); }), this);
  }
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  for (auto scheme : {kAppScheme, kFileScheme}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(scheme).c_str());
  }
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kAppScheme).c_str());
  webkit_web_context_register_uri_scheme(
      context_, std::string(kAppScheme).c_str(),
      [](WebKitURISchemeRequest* req, gpointer self) { static_cast<GtkWindowHost*>(self)->serve_app_request(req); },
      this, nullptr);
  webkit_web_context_register_uri_scheme(
      context_, std::string(kFileScheme).c_str(),
      [](WebKitURISchemeRequest* req, gpointer self) { static_cast<GtkWindowHost*>(self)->serve_file_request(req); },
      this, nullptr);
}

void GtkWindowHost::connect(app::CommandBridge& bridge, std::shared_ptr<const LocalFileScope> files) {
  bridge_ = &bridge;
  files_ = std::move(files);
}

PageWindow* GtkWindowHost::find(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

GtkWindow* GtkWindowHost::shown_toplevel(std::string_view label) {
  PageWindow* w = find(label);
  if (!w || !w->window || !gtk_widget_get_visible(w->window)) return nullptr;
  return GTK_WINDOW(w->window);
}

Status GtkWindowHost::create(const platform::WindowSpec& spec) {
  return ui_.call<void>([&]() -> Status {
    if (find(spec.label)) return fail("window " + spec.label + " exists");
    if (!context_) return fail("the window system is not ready");
    auto w = std::make_unique<PageWindow>();
    w->host = this;
    w->label = spec.label;
    w->theme = spec.theme;
    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(w->window);
    gtk_window_set_title(win, spec.title.c_str());
    gtk_window_set_role(win, spec.label.c_str());
    gtk_window_set_decorated(win, spec.decorated);
    gtk_window_set_keep_above(win, spec.keep_above);
    gtk_window_set_skip_taskbar_hint(win, spec.skip_taskbar);
    gtk_window_set_skip_pager_hint(win, spec.skip_taskbar);

    w->content = webkit_user_content_manager_new();
    g_signal_connect(w->content, "script-message-with-reply-received::nimbet", G_CALLBACK(on_script_message),
                     w.get());
    webkit_user_content_manager_register_script_message_handler_with_reply(w->content, "nimbet", nullptr);
    g_signal_connect(w->content, "script-message-received::nimbetNotice", G_CALLBACK(on_script_notice), w.get());
    webkit_user_content_manager_register_script_message_handler(w->content, "nimbetNotice");
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    // The pages' console goes to standard output while the diagnostic log is on.
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, std::getenv("NT_DEBUG_LOG") != nullptr);
    // Accelerated compositing gives a page a GL compositor: it doubles the web process's
    // memory, and where GL is drawn in software it costs several times the CPU of drawing
    // without it. An opaque page does without it, and so does every page where GL is drawn in
    // software; a transparent one drawn by a GPU follows the screen's compositor (apply_shape).
    w->accelerate_when_composited = spec.transparent && !software_gl_;
    if (!w->accelerate_when_composited) {
      webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    webkit_settings_set_enable_webgl(settings, FALSE);
    webkit_settings_set_enable_webaudio(settings, FALSE);
    // Both windows show pages of the same embedded site: one web process serves them all.
    WebKitWebView* related = windows_.empty() ? nullptr : windows_.begin()->second->view;
    w->view = related ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                     "user-content-manager", w->content, "settings", settings,
                                                     nullptr))
                      : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                                     "user-content-manager", w->content, "settings", settings,
                                                     nullptr));
    g_object_unref(settings);
    g_object_unref(w->content);  // the view holds it
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(w->view, "create", G_CALLBACK(on_create_view), nullptr);
    g_signal_connect(w->view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
    g_signal_connect(w->view, "load-failed", G_CALLBACK(on_load_failed), nullptr);
    g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), w.get());
    g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w.get());
    if (spec.transparent) {
      g_signal_connect_after(w->view, "draw", G_CALLBACK(on_view_draw), w.get());
    }

    if (spec.transparent) {
      if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(w->window))) {
        gtk_widget_set_visual(w->window, visual);
      }
      gtk_widget_set_app_paintable(w->window, TRUE);
      const GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(w->view, &clear);
      w->transparent = true;
      apply_shape(*w);
    }
    if (spec.resizable) {
      gtk_window_set_default_size(win, spec.width, spec.height);
      if (spec.min_width > 0 || spec.min_height > 0) {
        GdkGeometry hints{};
        hints.min_width = spec.min_width;
        hints.min_height = spec.min_height;
        gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
      }
    } else {
      gtk_window_set_resizable(win, FALSE);
      resize_window(*w, spec.width, spec.height);
    }
    if (spec.x && spec.y) {
      gtk_window_move(win, *spec.x, *spec.y);
    } else {
      gtk_window_set_position(win, GTK_WIN_POS_CENTER);
    }

    g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), w.get());
    g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w.get());
    g_signal_connect(w->window, "configure-event", G_CALLBACK(on_configure_event), w.get());
    g_signal_connect(w->window, "focus-in-event", G_CALLBACK(on_focus_in), w.get());
    g_signal_connect(w->window, "focus-out-event", G_CALLBACK(on_focus_out), w.get());
    g_signal_connect_after(w->window, "realize", G_CALLBACK(on_realize), w.get());
    g_signal_connect(w->window, "unrealize", G_CALLBACK(on_unrealize), w.get());

    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
    gtk_widget_show(GTK_WIDGET(w->view));
    w->page_uri = std::string(kAppOrigin) + spec.page;
    webkit_web_view_load_uri(w->view, w->page_uri.c_str());
    PageWindow* raw = w.get();
    windows_.emplace(spec.label, std::move(w));
    if (spec.visible) {
      gtk_widget_show(raw->window);
      gtk_window_present(GTK_WINDOW(raw->window));
    }
    return {};
  });
}

bool GtkWindowHost::exists(std::string_view label) {
  auto r = ui_.call<bool>([&]() -> Result<bool> { return find(label) != nullptr; });
  return r && *r;
}

Status GtkWindowHost::show(std::string_view label) {
  return on_window<void>(label, [](PageWindow& w) -> Status {
    gtk_widget_show(w.window);
    return {};
  });
}

Status GtkWindowHost::hide(std::string_view label) {
  return on_window<void>(label, [](PageWindow& w) -> Status {
    gtk_widget_hide(w.window);
    return {};
  });
}

Status GtkWindowHost::focus(std::string_view label) {
  return on_window<void>(label, [](PageWindow& w) -> Status {
    gtk_window_present(GTK_WINDOW(w.window));
    return {};
  });
}

Status GtkWindowHost::set_position(std::string_view label, int x, int y) {
  return on_window<void>(label, [x, y](PageWindow& w) -> Status {
    gtk_window_move(GTK_WINDOW(w.window), x, y);
    return {};
  });
}

Status GtkWindowHost::set_size(std::string_view label, int width, int height) {
  return on_window<void>(label, [width, height](PageWindow& w) -> Status {
    if (width < 1 || height < 1 || width > kMaxCoordinate || height > kMaxCoordinate) {
      return fail("window size " + std::to_string(width) + " x " + std::to_string(height) + " is out of range");
    }
    resize_window(w, width, height);
    return {};
  });
}

Status GtkWindowHost::set_chrome(std::string_view label, const platform::WindowChrome& chrome) {
  return on_window<void>(label, [chrome](PageWindow& w) -> Status {
    GtkWindow* win = GTK_WINDOW(w.window);
    gtk_window_set_decorated(win, chrome.decorated);
    gtk_window_set_keep_above(win, chrome.keep_above);
    gtk_window_set_skip_taskbar_hint(win, chrome.skip_taskbar);
    gtk_window_set_skip_pager_hint(win, chrome.skip_taskbar);
    if (gtk_window_get_resizable(win) != static_cast<gboolean>(chrome.resizable)) {
      int width = 0, height = 0;
      gtk_window_get_size(win, &width, &height);
      gtk_window_set_resizable(win, chrome.resizable);
      if (chrome.resizable) {
        gtk_widget_set_size_request(GTK_WIDGET(w.view), -1, -1);
      } else {
        resize_window(w, width, height);
      }
    }
    return {};
  });
}

Result<bool> GtkWindowHost::visible(std::string_view label) {
  return on_window<bool>(label, [](PageWindow& w) -> Result<bool> { return gtk_widget_get_visible(w.window) != 0; });
}

Result<PhysicalSize> GtkWindowHost::outer_size(std::string_view label) {
  return on_window<PhysicalSize>(label, [](PageWindow& w) -> Result<PhysicalSize> {
    int width = 0, height = 0;
    GdkWindow* gw = gtk_widget_get_window(w.window);
    if (gw && gtk_widget_get_mapped(w.window)) {
      GdkRectangle frame{};
      gdk_window_get_frame_extents(gw, &frame);
      width = frame.width;
      height = frame.height;
    } else {
      gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
    }
    const int scale = gtk_widget_get_scale_factor(w.window);
    return PhysicalSize{width * scale, height * scale};
  });
}

Result<PhysicalPoint> GtkWindowHost::inner_position(std::string_view label) {
  return on_window<PhysicalPoint>(label, [](PageWindow& w) -> Result<PhysicalPoint> {
    int x = 0, y = 0;
    GdkWindow* gw = gtk_widget_get_window(w.window);
    if (gw && gtk_widget_get_mapped(w.window)) {
      gdk_window_get_origin(gw, &x, &y);
    } else {
      gtk_window_get_position(GTK_WINDOW(w.window), &x, &y);
    }
    const int scale = gtk_widget_get_scale_factor(w.window);
    return PhysicalPoint{x * scale, y * scale};
  });
}

// GTK 3 sizes and places windows in logical units: a whole scale factor divides evenly except
// for odd physical values, which lose their last pixel.
Status GtkWindowHost::set_physical_size(std::string_view label, PhysicalSize size) {
  return on_window<void>(label, [size](PageWindow& w) -> Status {
    if (size.width < 1 || size.height < 1 || size.width > kMaxCoordinate || size.height > kMaxCoordinate) {
      return fail("window size " + std::to_string(size.width) + " x " + std::to_string(size.height) +
                  " is out of range");
    }
    const int scale = std::max(1, gtk_widget_get_scale_factor(w.window));
    resize_window(w, std::max(1, size.width / scale), std::max(1, size.height / scale));
    return {};
  });
}

Status GtkWindowHost::set_physical_position(std::string_view label, PhysicalPoint p) {
  return on_window<void>(label, [p](PageWindow& w) -> Status {
    if (p.x < -kMaxCoordinate - 1 || p.y < -kMaxCoordinate - 1 || p.x > kMaxCoordinate || p.y > kMaxCoordinate) {
      return fail("window position " + std::to_string(p.x) + ", " + std::to_string(p.y) + " is out of range");
    }
    const int scale = std::max(1, gtk_widget_get_scale_factor(w.window));
    gtk_window_move(GTK_WINDOW(w.window), p.x / scale, p.y / scale);
    return {};
  });
}

Result<PhysicalPoint> GtkWindowHost::cursor_position() {
  return ui_.call<PhysicalPoint>([]() -> Result<PhysicalPoint> {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return fail("cannot read the cursor position: no X display");
    Display* xd = gdk_x11_display_get_xdisplay(display);
    ::Window root = 0, child = 0;
    int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(xd, DefaultRootWindow(xd), &root, &child, &root_x, &root_y, &win_x, &win_y, &mask)) {
      return fail("cannot read the cursor position: the pointer is on another screen");
    }
    return PhysicalPoint{root_x, root_y};
  });
}

Status GtkWindowHost::set_ignore_cursor_events(std::string_view label, bool ignore) {
  return on_window<void>(label, [ignore](PageWindow& w) -> Status {
    gtk_widget_realize(w.window);
    GdkWindow* gw = gtk_widget_get_window(w.window);
    if (!gw) return fail("window " + w.label + " has no window system window");
    if (ignore) {
      cairo_region_t* empty = cairo_region_create();
      gdk_window_input_shape_combine_region(gw, empty, 0, 0);
      cairo_region_destroy(empty);
    } else {
      gdk_window_input_shape_combine_region(gw, nullptr, 0, 0);  // the whole window again
    }
    return {};
  });
}

Status GtkWindowHost::set_drawn_rects(std::string_view label, std::vector<platform::LogicalRect> rects) {
  return on_window<void>(label, [&rects](PageWindow& w) -> Status {
    // An update queued before the page ended belongs to that page: the window stays clear.
    if (w.page_ended) return {};
    w.drawn = std::move(rects);
    apply_shape(w);
    if (!w.shaped_heard) {
      w.shaped_heard = true;
      w.host->tell_shaped(w);
    }
    return {};
  });
}

Status GtkWindowHost::set_drawn_sprite(std::string_view label, std::optional<platform::DrawnSprite> sprite) {
  return on_window<void>(label, [&sprite](PageWindow& w) -> Status {
    if (w.page_ended || w.sprite == sprite) return {};
    // The frame the page names is only the one it meant to show then: the paint says which.
    if (w.sprite && sprite && w.sprite->sheet == sprite->sheet && w.sprite->box == sprite->box) return {};
    w.sprite = std::move(sprite);
    w.sprite_read = false;
    w.painted_outline.reset();
    // An expose not heard before the sprite changes is not of the last paint: it is let through.
    w.just_painted.reset();
    apply_shape(w);
    queue_sprite_read(w);
    return {};
  });
}

void GtkWindowHost::remember_sheet_shapes(std::string uri, std::shared_ptr<const SheetShapes> shapes) {
  std::erase_if(sheet_shapes_, [&](const auto& kept) { return kept.first == uri; });
  if (sheet_shapes_.size() >= 4) sheet_shapes_.erase(sheet_shapes_.begin());
  sheet_shapes_.emplace_back(uri, std::move(shapes));
  for (auto& [_, w] : windows_) {
    w->frame_regions.frames.clear();  // a sheet's shapes may go, and their place be reused
    w->frame_regions.masks.clear();
    w->frame_regions.shapes = nullptr;
    if (w->sprite && w->sprite->sheet == uri) queue_sprite_read(*w);
  }
}

const SheetShapes* GtkWindowHost::sheet_shapes(std::string_view uri) const {
  for (const auto& [kept, shapes] : sheet_shapes_) {
    if (kept == uri) return shapes.get();
  }
  return nullptr;
}

namespace {

// One timer of `every`: a one-shot source at a time, so the wait can change between ticks.
struct RepeatingTick {
  std::function<std::chrono::milliseconds()> tick;

  static void arm(RepeatingTick* t, std::chrono::milliseconds wait) {
    g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(std::max<int64_t>(wait.count(), 1)), fire, t, nullptr);
  }
  static gboolean fire(gpointer p) {
    auto* t = static_cast<RepeatingTick*>(p);
    arm(t, t->tick());
    return G_SOURCE_REMOVE;
  }
};

}  // namespace

void GtkWindowHost::every(std::chrono::milliseconds first, std::function<std::chrono::milliseconds()> tick) {
  // Timers of the default context fire on the GTK thread, whichever thread adds them. The
  // tick lives as long as the process: the host runs it until the main loop stops.
  RepeatingTick::arm(new RepeatingTick{std::move(tick)}, first);
}

void GtkWindowHost::set_event_handler(platform::WindowEventHandler handler) { handler_ = std::move(handler); }

WindowTheme GtkWindowHost::resolved_theme(const PageWindow& w) const {
  if (w.theme != WindowTheme::System) return w.theme;
  return prefers_dark(w.window) ? WindowTheme::Dark : WindowTheme::Light;
}

Result<WindowTheme> GtkWindowHost::theme(std::string_view label) {
  return on_window<WindowTheme>(label, [this](PageWindow& w) -> Result<WindowTheme> { return resolved_theme(w); });
}

Status GtkWindowHost::set_theme(std::string_view label, WindowTheme theme) {
  return on_window<void>(label, [theme](PageWindow& w) -> Status {
    w.theme = theme;
    apply_theme_variant(w);
    return {};
  });
}

Result<PhysicalPoint> GtkWindowHost::outer_position(std::string_view label) {
  return on_window<PhysicalPoint>(label, [](PageWindow& w) -> Result<PhysicalPoint> {
    int x = 0, y = 0;
    GdkWindow* gw = gtk_widget_get_window(w.window);
    if (gw && gtk_widget_get_mapped(w.window)) {
      GdkRectangle frame{};
      gdk_window_get_frame_extents(gw, &frame);
      x = frame.x;
      y = frame.y;
    } else {
      gtk_window_get_position(GTK_WINDOW(w.window), &x, &y);
    }
    const int scale = gtk_widget_get_scale_factor(w.window);
    return PhysicalPoint{x * scale, y * scale};
  });
}

Result<PhysicalSize> GtkWindowHost::inner_size(std::string_view label) {
  return on_window<PhysicalSize>(label, [](PageWindow& w) -> Result<PhysicalSize> {
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
    const int scale = gtk_widget_get_scale_factor(w.window);
    return PhysicalSize{width * scale, height * scale};
  });
}

Result<double> GtkWindowHost::scale_factor(std::string_view label) {
  return on_window<double>(label, [](PageWindow& w) -> Result<double> {
    return static_cast<double>(gtk_widget_get_scale_factor(w.window));
  });
}

void GtkWindowHost::start_dragging(std::string_view label, std::function<void(Status)> done) {
  auto run = [this, label = std::string(label), done = std::move(done)]() mutable {
    PageWindow* w = find(label);
    if (!w) return done(fail("window " + label + " not found"));
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(w->window)));
    GdkWindow* root = gdk_screen_get_root_window(gtk_widget_get_screen(w->window));
    int x = 0, y = 0;
    if (!pointer || !left_button_down(root, pointer, &x, &y)) return done({});
    gtk_window_begin_move_drag(GTK_WINDOW(w->window), 1, x, y, gtk_get_current_event_time());
    // The page saves the position it reads after the answer: answer once the button is up.
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 16,
        [](gpointer p) -> gboolean {
          auto* poll = static_cast<DragPoll*>(p);
          if (*poll->alive && left_button_down(poll->root, poll->pointer)) return G_SOURCE_CONTINUE;
          poll->done(*poll->alive ? Status{} : Status(fail("the window was closed")));
          return G_SOURCE_REMOVE;
        },
        new DragPoll{pointer, root, std::move(done), w->alive}, [](gpointer p) { delete static_cast<DragPoll*>(p); });
  };
  if (ui_.on_ui_thread()) {
    run();
  } else {
    ui_.post(std::move(run));
  }
}

Status GtkWindowHost::copy_text(std::string_view text) {
  return ui_.call<void>([&]() -> Status {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    return {};
  });
}

void GtkWindowHost::emit_to_pages(const std::string& label, const std::string& event, const std::string& payload_json) {
  const std::string script = emit_script(event, payload_json);
  for (auto& [name, w] : windows_) {
    if (!label.empty() && name != label) continue;
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
}

void GtkWindowHost::system_theme_changed() {
  for (auto& [name, w] : windows_) {
    if (w->theme != WindowTheme::System) continue;
    apply_theme_variant(*w);
    if (page_events_) {
      page_events_->emit_to(name, "window:theme", resolved_theme(*w) == WindowTheme::Dark ? "dark" : "light");
    }
  }
}

void GtkWindowHost::composited_changed() {
  const bool composited = screen_ && gdk_screen_is_composited(static_cast<GdkScreen*>(screen_));
  for (auto& [_, w] : windows_) {
    apply_shape(*w);
    tell_shaped(*w);
  }
  logger()->info("the screen is {} composited", composited ? "now" : "no longer");
}

// Without accelerated compositing, WebKit paints each change over what the window showed
// before, so a transparent page leaves its earlier frames behind; the page paints an opaque
// backdrop inside its drawn areas while the window is shaped.
void GtkWindowHost::tell_shaped(PageWindow& w) {
  if (!w.transparent || !page_events_) return;
  page_events_->emit_to(w.label, "window:shaped", nlohmann::json(shaped(w)));
}

namespace {

// A page that ends again and again is loaded a few times, each after twice the last wait; one
// that stayed up a while starts the count again.
constexpr int kMaxReloads = 4;
constexpr guint kFirstReloadWaitMs = 250;
constexpr gint64 kSteadyPageUs = G_GINT64_CONSTANT(300) * G_USEC_PER_SEC;

struct Reload {
  PageWindow* window;
  std::shared_ptr<bool> alive;
};

const char* why_it_ended(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "it crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "it went over its memory limit";
    default:
      return "it was ended";
  }
}

}  // namespace

void GtkWindowHost::on_page_ended(PageWindow& w, int reason) {
  // Until the page is back, the window shows nothing of it: the view keeps the dead page's
  // last picture. A transparent window is cut to nothing and lets the mouse through (its last
  // shape would go on catching clicks), whether a compositor runs or not; another one shows
  // its bare background.
  w.page_ended = true;
  if (w.transparent) {
    w.drawn.reset();
    w.sprite.reset();
    w.sprite_read = false;
    w.painted_outline.reset();
    cairo_region_t* empty = cairo_region_create();
    set_bounding_shape(w, empty);
    if (GdkWindow* gw = gtk_widget_get_window(w.window)) gdk_window_input_shape_combine_region(gw, empty, 0, 0);
    cairo_region_destroy(empty);
  } else {
    gtk_widget_hide(GTK_WIDGET(w.view));
  }
  if (handler_) handler_(w.label, platform::WindowEvent::PageEnded);

  const auto why = static_cast<WebKitWebProcessTerminationReason>(reason);
  if (why == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
    logger()->info("the web process of window {} was ended by the program", w.label);
    return;
  }
  // A process that ends before its page has loaded would most likely end again as it starts,
  // and WebKit aborts the whole program when one ends while it is still being started.
  if (w.loaded_at == 0) {
    logger()->error("the web process of window {} ended ({}) before its page had loaded; the window stays blank "
                    "until Nimbet is started again",
                    w.label, why_it_ended(why));
    return;
  }
  const bool steady = g_get_monotonic_time() - w.loaded_at >= kSteadyPageUs;
  w.loaded_at = 0;
  if (steady) w.reloads = 0;
  if (w.reloads >= kMaxReloads) {
    logger()->error("the web process of window {} ended ({}) {} times in a row; the window stays blank until Nimbet "
                    "is started again",
                    w.label, why_it_ended(why), w.reloads + 1);
    return;
  }
  const guint wait = kFirstReloadWaitMs << w.reloads;
  ++w.reloads;
  logger()->warn("the web process of window {} ended ({}); loading its page again in {} ms (try {} of {})", w.label,
                 why_it_ended(why), wait, w.reloads, kMaxReloads);
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, wait,
      [](gpointer p) -> gboolean {
        auto* r = static_cast<Reload*>(p);
        if (*r->alive) webkit_web_view_load_uri(r->window->view, r->window->page_uri.c_str());
        return G_SOURCE_REMOVE;
      },
      new Reload{&w, w.alive}, [](gpointer p) { delete static_cast<Reload*>(p); });
}

bool GtkWindowHost::on_close_request(PageWindow& w) {
  return handler_ && handler_(w.label, platform::WindowEvent::CloseRequested);
}

void GtkWindowHost::on_destroyed(PageWindow& w) {
  *w.alive = false;
  forget_window_system(w);
  g_signal_handlers_disconnect_by_data(w.content, &w);
  if (auto it = windows_.find(w.label); it != windows_.end() && it->second.get() == &w) windows_.erase(it);
}

void GtkWindowHost::on_page_call(PageWindow& w, const std::string& cmd, const std::string& args_json,
                                 app::ReplyFn reply) {
  const std::string label = w.label;
  if (files_ && page_events_) {
    const HostContext ctx{*this, *page_events_, *files_};
    if (handle_host_call(ctx, label, cmd, args_json, reply)) return;
  }
  if (!bridge_ || !bridge_->invoke_handler(cmd, args_json, reply, label)) reply(fail(app::command_not_found(cmd)));
}

void GtkWindowHost::on_configure(PageWindow& w) {
  auto pos = outer_position(w.label);
  auto size = inner_size(w.label);
  if (!page_events_ || !pos || !size) return;
  if (w.last_position != std::pair{pos->x, pos->y}) {
    w.last_position = std::pair{pos->x, pos->y};
    page_events_->emit_to(w.label, "window:moved", nlohmann::json{{"x", pos->x}, {"y", pos->y}});
  }
  if (w.last_size != std::pair{size->width, size->height}) {
    w.last_size = std::pair{size->width, size->height};
    page_events_->emit_to(w.label, "window:resized", nlohmann::json{{"width", size->width}, {"height", size->height}});
  }
}

void GtkWindowHost::on_focus(PageWindow& w, bool focused) {
  if (page_events_) page_events_->emit_to(w.label, "window:focus", nlohmann::json(focused));
}

void GtkWindowHost::serve_app_request(void* request) {
  auto* req = static_cast<WebKitURISchemeRequest*>(request);
  const char* uri = webkit_uri_scheme_request_get_uri(req);
  if (!uri || !std::string_view(uri).starts_with(kAppOrigin)) {
    return finish_error(req, G_IO_ERROR_NOT_FOUND, "only nimbet://app/ is served");
  }
  const char* path = webkit_uri_scheme_request_get_path(req);
  auto asset = find_asset(embedded_ui_files(), path ? path : "");
  if (!asset) return finish_error(req, G_IO_ERROR_NOT_FOUND, std::string("no embedded file ") + (path ? path : ""));
  GInputStream* stream = g_memory_input_stream_new_from_data(asset->data.data(), static_cast<gssize>(asset->data.size()),
                                                             nullptr);  // static data
  respond(req, stream, static_cast<gint64>(asset->data.size()), asset->content_type, true);
}

void GtkWindowHost::serve_file_request(void* request) {
  auto* req = static_cast<WebKitURISchemeRequest*>(request);
  const char* path = webkit_uri_scheme_request_get_path(req);
  auto wanted = path_of_file_url(path ? path : "");
  if (!wanted) return finish_error(req, G_IO_ERROR_INVALID_ARGUMENT, wanted.error());
  auto real = files_ ? files_->resolve(*wanted, true) : Result<std::filesystem::path>(fail("no folder is open"));
  if (!real) return finish_error(req, G_IO_ERROR_PERMISSION_DENIED, real.error());
  if (auto width = sheet_width_in_query(query_of(webkit_uri_scheme_request_get_uri(req)))) {
    return serve_scaled(this, req, *real, *width);
  }
  auto bytes = files::read_file(*real);
  if (!bytes) return finish_error(req, G_IO_ERROR_FAILED, bytes.error());
  respond_copy(req, *bytes, content_type_for(real->string()));
}

}  // namespace nimbet::desktop::gtk
