/* A small stand-in for an agent tool's terminal UI, for tests that drive it through tmux:
 * an input box between two rules, a numbered option menu opened by "/model" (with a second
 * level and a confirmation step), Ctrl-C putting the last prompt back into the box and
 * Ctrl-U clearing it. Raw mode; redraws the whole screen after every input. */
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#define RULE "\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80" \
             "\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80"
#define PROMPT "\xE2\x9D\xAF"
#define CHECK "\xE2\x9C\x94"

static char input[4096];
static size_t input_len;
static char last[4096];
static char status_line[4200] = "ready";
static int menu;      /* 0 none, 1 models, 2 more models, 3 confirm */
static int cursor;

static const char *main_menu[] = {"Opus 4  Most capable", "Sonnet " CHECK "  Default", "More models"};
static const char *more_menu[] = {"Haiku", "Opus 3"};

static void draw(void) {
  printf("\033[H\033[2J");
  printf("%s\r\n", status_line);
  if (menu == 1 || menu == 2) {
    const char **items = menu == 1 ? main_menu : more_menu;
    int n = menu == 1 ? 3 : 2;
    printf(" Select a model\r\n");
    for (int i = 0; i < n; ++i) printf("%s %d. %s\r\n", cursor == i + 1 ? PROMPT : " ", i + 1, items[i]);
  } else if (menu == 3) {
    printf(" Opus 4 costs more. Press Enter to confirm\r\n");
  } else {
    printf(RULE "\r\n" PROMPT " %.*s\r\n" RULE "\r\n", (int)input_len, input);
  }
  fflush(stdout);
}

static void submit(void) {
  memcpy(last, input, input_len);
  last[input_len] = 0;
  snprintf(status_line, sizeof status_line, "submitted: %s", last);
  if (strcmp(last, "/model") == 0) {
    menu = 1;
    cursor = 2;
  }
  input_len = 0;
}

static void choose(void) {
  if (menu == 1 && cursor == 3) {
    menu = 2;
    cursor = 1;
    return;
  }
  if (menu == 1 && cursor == 1) {
    menu = 3;
    return;
  }
  snprintf(status_line, sizeof status_line, "chose: %d of %d", cursor, menu);
  menu = 0;
}

int main(void) {
  struct termios t;
  if (tcgetattr(0, &t) == 0) {
    cfmakeraw(&t);
    tcsetattr(0, TCSANOW, &t);
  }
  draw();
  unsigned char buf[512];
  for (;;) {
    ssize_t n = read(0, buf, sizeof buf);
    if (n <= 0) return 0;
    for (ssize_t i = 0; i < n; ++i) {
      unsigned char c = buf[i];
      if (c == 0x1b) {
        if (i + 2 < n && buf[i + 1] == '[' && (buf[i + 2] == 'A' || buf[i + 2] == 'B')) {
          int max = menu == 1 ? 3 : 2;
          if (menu == 1 || menu == 2) {
            if (buf[i + 2] == 'A' && cursor > 1) --cursor;
            if (buf[i + 2] == 'B' && cursor < max) ++cursor;
          }
          i += 2;
        } else if (i + 1 == n || buf[i + 1] != '[') {
          menu = 0;  /* a lone Escape closes the menu */
        }
      } else if (c == '\r' || c == '\n') {
        if (menu == 1 || menu == 2) {
          choose();
        } else if (menu == 3) {
          snprintf(status_line, sizeof status_line, "confirmed");
          menu = 0;
        } else {
          submit();
        }
      } else if (c == 0x03) {
        menu = 0;
        input_len = strlen(last);
        memcpy(input, last, input_len);
      } else if (c == 0x15) {
        input_len = 0;
      } else if (menu == 0 && input_len + 1 < sizeof input && c >= 0x20) {
        input[input_len++] = (char)c;
      }
    }
    draw();
  }
}
