/*
 * Keeps one process-wide pointer behind a mutex; the first non-null fill wins until a reset. The
 * slot owns nothing, so the handle must outlive every use of the returned pointer.
 */
#include "app/app_handle.h"

namespace nimbet::app {

namespace {
std::mutex g_app_slot_mu;
AppHandle* g_app_slot = nullptr;
}  // namespace

bool fill_app_handle_slot(AppHandle* app) {
  std::lock_guard lk(g_app_slot_mu);
  if (g_app_slot || !app) return false;
  g_app_slot = app;
  return true;
}

AppHandle* app_handle_slot() {
  std::lock_guard lk(g_app_slot_mu);
  return g_app_slot;
}

void reset_app_handle_slot_for_tests() {
  std::lock_guard lk(g_app_slot_mu);
  g_app_slot = nullptr;
}

}  // namespace nimbet::app
