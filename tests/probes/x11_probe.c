/* A small X11 client for the desktop tests.
 *   nimbet-x11-probe close WINDOW   sends WM_DELETE_WINDOW, as a window manager's close button does
 *   nimbet-x11-probe shape WINDOW   prints the window's input shape: "N x,y,w,h ..." (N rectangles)
 * WINDOW is a window id in decimal or 0x hexadecimal. Exit code 0 on success. */
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int usage(void) {
  fputs("usage: nimbet-x11-probe close|shape WINDOW\n", stderr);
  return 2;
}

int main(int argc, char** argv) {
  if (argc != 3) return usage();
  Display* display = XOpenDisplay(NULL);
  if (!display) {
    fputs("nimbet-x11-probe: cannot open the display\n", stderr);
    return 1;
  }
  Window window = (Window)strtoul(argv[2], NULL, 0);
  int rc = 0;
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
  } else if (strcmp(argv[1], "shape") == 0) {
    int count = 0, ordering = 0;
    XRectangle* rects = XShapeGetRectangles(display, window, ShapeInput, &count, &ordering);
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
