/* A tiny X client for the window system's tests. Opens one top-level window per TITLE CLASS
 * pair, sets its names, class, _NET_WM_PID and WM_CLIENT_MACHINE, maps it, prints
 * "window <id>" for each, then waits until it is killed.
 *
 * Usage: nimbet_x11_test_window [--claim-pid N] [--transient] TITLE CLASS [TITLE CLASS ...]
 *   --claim-pid N  writes N into _NET_WM_PID instead of the own pid
 *   --transient    every window after the first is transient for the first */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <xcb/xcb.h>

static xcb_atom_t intern(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, (uint16_t)strlen(name), name), NULL);
  xcb_atom_t a = r ? r->atom : XCB_NONE;
  free(r);
  return a;
}

int main(int argc, char** argv) {
  uint32_t pid = (uint32_t)getpid();
  int transient = 0;
  int i = 1;
  for (; i < argc; ++i) {
    if (strcmp(argv[i], "--claim-pid") == 0 && i + 1 < argc) {
      pid = (uint32_t)strtoul(argv[++i], NULL, 10);
    } else if (strcmp(argv[i], "--transient") == 0) {
      transient = 1;
    } else {
      break;
    }
  }
  if (i >= argc || (argc - i) % 2 != 0) {
    fprintf(stderr, "usage: %s [--claim-pid N] [--transient] TITLE CLASS [TITLE CLASS ...]\n", argv[0]);
    return 2;
  }
  int screen_number = 0;
  xcb_connection_t* c = xcb_connect(NULL, &screen_number);
  if (xcb_connection_has_error(c)) {
    fprintf(stderr, "cannot open display\n");
    return 1;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int s = 0; s < screen_number; ++s) xcb_screen_next(&it);
  xcb_screen_t* screen = it.data;
  const xcb_atom_t net_wm_name = intern(c, "_NET_WM_NAME");
  const xcb_atom_t utf8 = intern(c, "UTF8_STRING");
  const xcb_atom_t net_wm_pid = intern(c, "_NET_WM_PID");
  char host[256] = {0};
  gethostname(host, sizeof host - 1);

  xcb_window_t first = XCB_NONE;
  for (; i + 1 < argc; i += 2) {
    const char* title = argv[i];
    const char* cls = argv[i + 1];
    xcb_window_t w = xcb_generate_id(c);
    const uint32_t values[] = {screen->white_pixel, XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 10, 10, 200, 100, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, (uint32_t)strlen(title),
                        title);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, net_wm_name, utf8, 8, (uint32_t)strlen(title), title);
    char class_prop[512];
    int n = snprintf(class_prop, sizeof class_prop, "test%c%s", '\0', cls);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, (uint32_t)(n + 1),
                        class_prop);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, net_wm_pid, XCB_ATOM_CARDINAL, 32, 1, &pid);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLIENT_MACHINE, XCB_ATOM_STRING, 8,
                        (uint32_t)strlen(host), host);
    if (transient && first != XCB_NONE)
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 32, 1, &first);
    if (first == XCB_NONE) first = w;
    xcb_map_window(c, w);
    xcb_flush(c);
    printf("window %u\n", (unsigned)w);
  }
  fflush(stdout);
  xcb_generic_event_t* ev;
  while ((ev = xcb_wait_for_event(c)) != NULL) free(ev);
  xcb_disconnect(c);
  return 0;
}
