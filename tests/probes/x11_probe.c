/* A small X11 client for the desktop tests.
 *   nimbet-x11-probe close WINDOW   sends WM_DELETE_WINDOW, as a window manager's close button does
 *   nimbet-x11-probe shape WINDOW   prints the window's input shape: "N x,y,w,h ..." (N rectangles)
 *   nimbet-x11-probe bounding WINDOW   prints the window's bounding shape, the same way
 *   nimbet-x11-probe paint-root RRGGBB   paints the desktop (the root window) one colour
 *   nimbet-x11-probe cm-owner       plays a compositing manager starting: owns _NET_WM_CM_S0,
 *                                   prints "owning", and stops (releasing it) when stdin closes
 *   nimbet-x11-probe watch-shape WINDOW X Y W H COUNT
 *       prints "watching" once it hears the window's shape changes, then for each of the next
 *       COUNT changes of its bounding shape, read from the screen right as it hears of it and
 *       again 8 and 16 ms later: "WxH BLACK", the new shape's extents and the most pixels of
 *       the screen's rectangle X,Y WxH that were pure black in one read
 *   nimbet-x11-probe sample X Y W H EVERY_MS FOR_MS
 *       reads the screen's rectangle every EVERY_MS for FOR_MS and prints
 *       "reads N black K most M": N reads, K of them with pure black pixels, M the most in one
 * WINDOW is a window id in decimal or 0x hexadecimal. Exit code 0 on success. */
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int usage(void) {
  fputs("usage: nimbet-x11-probe close|shape|bounding WINDOW, paint-root RRGGBB, cm-owner,\n"
        "       watch-shape WINDOW X Y W H COUNT, sample X Y W H EVERY_MS FOR_MS\n",
        stderr);
  return 2;
}

static int arguments(const char* command) {
  if (strcmp(command, "cm-owner") == 0) return 2;
  if (strcmp(command, "watch-shape") == 0) return 8;
  if (strcmp(command, "sample") == 0) return 8;
  return 3;
}

/* Pure black pixels the screen shows in the rectangle, -1 when it cannot be read. */
static int black_pixels(Display* display, int x, int y, int width, int height) {
  XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, (unsigned)width, (unsigned)height, AllPlanes,
                            ZPixmap);
  if (!image) return -1;
  int black = 0;
  for (int row = 0; row < height; ++row) {
    for (int column = 0; column < width; ++column) {
      if ((XGetPixel(image, column, row) & 0xffffff) == 0) ++black;
    }
  }
  XDestroyImage(image);
  return black;
}

static long long now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

int main(int argc, char** argv) {
  if (argc < 2 || argc != arguments(argv[1])) return usage();
  Display* display = XOpenDisplay(NULL);
  if (!display) {
    fputs("nimbet-x11-probe: cannot open the display\n", stderr);
    return 1;
  }
  int rc = 0;
  if (strcmp(argv[1], "sample") == 0) {
    const int x = atoi(argv[2]), y = atoi(argv[3]), width = atoi(argv[4]), height = atoi(argv[5]);
    const long long every = atoll(argv[6]), end = now_ms() + atoll(argv[7]);
    int reads = 0, with_black = 0, most = 0;
    for (long long next = now_ms(); next < end; next += every) {
      const long long wait = next - now_ms();
      if (wait > 0) usleep((useconds_t)(wait * 1000));
      const int black = black_pixels(display, x, y, width, height);
      ++reads;
      if (black > 0) ++with_black;
      if (black > most) most = black;
    }
    printf("reads %d black %d most %d\n", reads, with_black, most);
    XCloseDisplay(display);
    return 0;
  }
  if (strcmp(argv[1], "watch-shape") == 0) {
    const Window window = (Window)strtoul(argv[2], NULL, 0);
    const int x = atoi(argv[3]), y = atoi(argv[4]), width = atoi(argv[5]), height = atoi(argv[6]);
    const int count = atoi(argv[7]);
    int event_base = 0, error_base = 0;
    if (!XShapeQueryExtension(display, &event_base, &error_base)) {
      fputs("nimbet-x11-probe: no shape extension\n", stderr);
      XCloseDisplay(display);
      return 1;
    }
    XShapeSelectInput(display, window, ShapeNotifyMask);
    XSync(display, False);
    puts("watching");
    fflush(stdout);
    for (int seen = 0; seen < count;) {
      XEvent e;
      XNextEvent(display, &e);
      if (e.type != event_base + ShapeNotify) continue;
      const XShapeEvent* shape = (const XShapeEvent*)&e;
      if (shape->kind != ShapeBounding) continue;
      int black = 0;
      for (int read = 0; read < 3; ++read) {
        if (read > 0) usleep(8000);
        const int seen_black = black_pixels(display, x, y, width, height);
        if (seen_black > black) black = seen_black;
      }
      printf("%dx%d %d\n", shape->width, shape->height, black);
      fflush(stdout);
      ++seen;
    }
    XCloseDisplay(display);
    return 0;
  }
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
