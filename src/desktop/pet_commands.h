// The pet window `mini` at run time: its setup, the enlargement while the page shows its menu,
// the click-through switch driven by the page's hit rectangles, and the global cursor.
//
// The hit test runs every 50 ms on the window system's thread, once the page has sent its
// rectangles; before that the window takes the mouse everywhere. Its queries go through the
// WindowHost, so tests run single passes against the fake.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "app/lib.h"
#include "core/error.h"
#include "platform/window_host.h"

namespace nimbet::desktop {

// Logical pixels, relative to the window's client area.
struct HitRect {
  double x = 0, y = 0, width = 0, height = 0;
};

// A box the page draws, its corners rounded by `radius`.
struct DrawnArea {
  HitRect box;
  double radius = 0;
};

// Outer geometry in physical pixels.
struct PetGeometry {
  uint32_t width = 0, height = 0;
  int32_t x = 0, y = 0;
  bool operator==(const PetGeometry&) const = default;
};

// One per application (pet_window_state): the rectangles, the click-through state and the
// geometry saved by the first enlargement.
struct PetWindowState {
  std::atomic<bool> rects_received{false};
  std::mutex rects_mu;
  std::vector<HitRect> rects;
  std::atomic<bool> click_through{false};
  // Whether the cursor was last seen on the window (the hit test's thread only).
  std::optional<bool> pointer_inside;
  // What the window was last told it draws (shape_mu).
  std::mutex shape_mu;
  std::optional<std::vector<platform::LogicalRect>> drawn;
  std::mutex geometry_mu;
  std::optional<PetGeometry> saved;
};

std::shared_ptr<PetWindowState> pet_window_state(app::AppHandle& app);

// Marks the rectangles received, then replaces the list whole.
void set_pet_hit_rects(PetWindowState& state, std::vector<HitRect> rects);

// The pet page ended (its web process ended): the window has no drawn parts and lets the mouse
// through until the page is back. The rectangles are dropped and the hit test rests until the
// page sends new ones; the window counts as told nothing and as letting the mouse through; the
// page that comes back hears where the cursor is. On the hit test's thread.
void forget_pet_page(PetWindowState& state);

// The reader of set_pet_hit_rects's `rects`: an array whose elements are arrays of exactly four
// numbers; the same list with numbers as floating point, or why not.
std::expected<nlohmann::json, std::string> read_hit_rects(std::string_view text);

// Whether the window lets the mouse through at (lx, ly): outside every rectangle (edges are
// inside, NaN is outside); true for an empty list.
bool click_through_at(const std::vector<HitRect>& rects, double lx, double ly);

// The reader of set_pet_hit_rects's `drawn`: as read_hit_rects, each array of four numbers or
// five (the corners' radius, not negative).
std::expected<nlohmann::json, std::string> read_drawn_areas(std::string_view text);

// Whole logical pixels, each box rounded outward; boxes without area left out. A rounded box
// becomes the rows of its corners (a pixel whose centre lies inside the outline is in, rows
// alike merged) and the rectangle between them; the radius is at most half the box's side.
std::vector<platform::LogicalRect> drawn_rects(const std::vector<DrawnArea>& areas);

// Tells `mini` what its page draws, when that changed since the last successful call.
void update_pet_shape(PetWindowState& state, platform::WindowHost& windows, std::vector<platform::LogicalRect> drawn);

// One pass of the hit test: skipped before the first rectangles, without `mini`, while it is
// hidden or when a query fails; sends the switch only when the state changes, and tells
// `tell_inside` when the cursor comes onto the window or leaves it. Returns the wait before
// the next pass: 50 ms while the cursor is on the window or within 200 logical pixels of it,
// or a query failed; 200 ms otherwise.
std::chrono::milliseconds hit_test_pass(PetWindowState& state, platform::WindowHost& windows,
                                        const std::function<void(bool)>& tell_inside);

// Starts the hit test on the window system's thread; nothing without a WindowHost. The page
// hears "window:pointer-inside" (true or false) when the cursor comes onto the window or leaves.
void start_hit_test(app::AppHandle& app);

// The geometry grown by round(extra × scale) to the right and upwards, sums saturated; a side
// beyond what X11 can carry (32,767) fails. A scale that is not a positive number counts as 1.
Result<PetGeometry> enlarged_geometry(const PetGeometry& base, uint32_t extra_width, uint32_t extra_height,
                                      double scale);

// Undecorated, above the others, out of the taskbar, fixed at 360 × 280, at the stored position
// (else 1100, 340) and shown unless the settings hide it. Nothing without `mini`; failures ignored.
void setup_pet_window(app::AppHandle& app);

// The named commands (sync).
app::Reply pet_expand_for_menu(app::Invocation& call);
app::Reply pet_restore_size(app::Invocation& call);
app::Reply set_pet_hit_rects_command(app::Invocation& call);
app::Reply get_global_mouse_position(app::Invocation& call);
app::Reply pet_relinquish_focus(app::Invocation& call);

}  // namespace nimbet::desktop
