/* A small X11 client for the desktop tests.
 *   nimbet-x11-probe close WINDOW   sends WM_DELETE_WINDOW, as a window manager's close button does
 *   nimbet-x11-probe shape WINDOW   prints the window's input shape: "N x,y,w,h ..." (N rectangles)
 *   nimbet-x11-probe bounding WINDOW   prints the window's bounding shape, the same way
 *   nimbet-x11-probe paint-root RRGGBB   paints the desktop (the root window) one colour
 *   nimbet-x11-probe cm-owner       plays a compositing manager starting: owns _NET_WM_CM_S0,
 *                                   prints "owning", and stops (releasing it) when stdin closes
 * WINDOW is a window id in decimal or 0x hexadecimal. Exit code 0 on success. */
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int usage(void) {
  fputs("usage: nimbet-x11-probe close|shape|bounding WINDOW, paint-root RRGGBB, cm-owner\n", stderr);
  return 2;
}

int main(int argc, char** argv) {
  if (argc < 2 || argc != (strcmp(argv[1], "cm-owner") == 0 ? 2 : 3)) return usage();
  Display* display = XOpenDisplay(NULL);
  if (!display) {
    fputs("nimbet-x11-probe: cannot open the display\n", stderr);
    return 1;
  }
  int rc = 0;
  if (strcmp(argv[1], "cm-owner") == 0) {
    Window owner = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    Atom cm = XInternAtom(display, "_NET_WM_CM_S0", False);
    XSetSelectionOwner(display, cm, owner, CurrentTime);
    XSync(display, False);
    if (XGetSelectionOwner(display, cm) != owner) {
      fputs("nimbet-x11-probe: another compositing manager runs\n", stderr);
      XCloseDisplay(display);
      return 1;
    }
    puts("owning");
    fflush(stdout);
    char buf[64];
    while (read(0, buf, sizeof buf) > 0) {
    }
    XCloseDisplay(display);  /* the selection goes with the window */
    return 0;
  }
  if (strcmp(argv[1], "paint-root") == 0) {
    unsigned long rgb = strtoul(argv[2], NULL, 16);
    Window root = DefaultRootWindow(display);
    XSetWindowBackground(display, root, rgb);  /* TrueColor: the pixel is the colour */
    XClearWindow(display, root);
    XSync(display, False);
    XCloseDisplay(display);
    return 0;
  }
  Window window = (Window)strtoul(argv[2], NULL, 0);
  if (strcmp(argv[1], "close") == 0) {
    XEvent e;
    memset(&e, 0, sizeof e);
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = (long)XInternAtom(display, "WM_DELETE_WINDOW", False);
    e.xclient.data.l[1] = CurrentTime;
    if (!XSendEvent(display, window, False, NoEventMask, &e)) rc = 1;
    XSync(display, False);
  } else if (strcmp(argv[1], "shape") == 0 || strcmp(argv[1], "bounding") == 0) {
    int count = 0, ordering = 0;
    const int kind = strcmp(argv[1], "shape") == 0 ? ShapeInput : ShapeBounding;
    XRectangle* rects = XShapeGetRectangles(display, window, kind, &count, &ordering);
    printf("%d", count);
    for (int i = 0; i < count; ++i) printf(" %d,%d,%d,%d", rects[i].x, rects[i].y, rects[i].width, rects[i].height);
    printf("\n");
    if (rects) XFree(rects);
  } else {
    rc = usage();
  }
  XCloseDisplay(display);
  return rc;
}
