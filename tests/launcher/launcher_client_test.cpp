// The launcher's HTTP client against a loopback fake desktop, and the second road through a
// fake curl.exe inside WSL.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "desktop_client.h"
#include "fakes/fake_desktop.h"
#include "fakes/temp_dir.h"

using namespace nimbet::launcher;
using nimbet::test::FakeDesktop;
using nimbet::test::TempDir;
namespace fs = std::filesystem;

namespace {

// Reads the file in one go with its newlines, so recorded arguments and input can be compared byte
// for byte. A file that cannot be opened gives an empty string, not an error.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A loopback address with a port taken from unused_port(), so the direct road fails at once with
// "Connection refused" and no test has to wait for a timeout.
std::string refused_url() { return "http://127.0.0.1:" + std::to_string(FakeDesktop::unused_port()); }

// A curl.exe that records its arguments and standard input, then answers or fails.
struct FakeCurl {
  // Declared first because the paths below are built from it, and members are initialised in
  // declaration order.
  TempDir dir;
  fs::path bin = dir.path() / "bin";
  fs::path args = dir.path() / "curl.args";
  fs::path input = dir.path() / "curl.stdin";
  // The script sets its own PATH because env() gives the caller a PATH holding only the fake's
  // folder, where cat would not be found. The --version probe is answered before anything is
  // recorded, so probing leaves no curl.args behind. The behaviour text comes last, so its exit
  // status becomes that of the whole script.
  explicit FakeCurl(const std::string& behaviour) {
    fs::create_directories(bin);
    std::ofstream(bin / "curl.exe") << "#!/bin/sh\nPATH=/usr/bin:/bin\n"
                                    << "if [ \"$1\" = --version ]; then echo 'curl 8.0'; exit 0; fi\n"
                                    << "for a; do printf '%s\\n' \"$a\"; done > '" << args.string() << "'\n"
                                    << "cat > '" << input.string() << "'\n"
                                    << behaviour;
    fs::permissions(bin / "curl.exe", fs::perms::owner_all);
  }
  // PATH holds only the fake's folder, so no real curl.exe can be picked up. The wsl flag adds the
  // variable that opens the second road.
  Env env(bool wsl) const {
    std::vector<std::string> e{"PATH=" + bin.string()};
    if (wsl) e.push_back("WSL_DISTRO_NAME=x");
    return Env(e);
  }
};

}  // namespace

TEST(LauncherDirectRoad, SendsTheRequestAndReadsTheBody) {
  FakeDesktop desk({FakeDesktop::ok_json(R"({"status":"registered"})")});
  auto r = post_direct(desk.url() + "/tmux/register", R"({"tmux_name":"nt-1"})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, R"({"status":"registered"})");
  ASSERT_EQ(desk.requests().size(), 1u);
  // The whole request is compared, so header order and spelling count. The length of 20 is the
  // byte count of {"tmux_name":"nt-1"}.
  EXPECT_EQ(desk.requests()[0], "POST /tmux/register HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(desk.port()) +
                                    "\r\nContent-Type: application/json\r\nContent-Length: 20\r\n"
                                    "Connection: close\r\n\r\n{\"tmux_name\":\"nt-1\"}");
}

TEST(LauncherDirectRoad, ReplyKinds) {
  // The text field is the expected body when ok is true and the expected error otherwise. A 200
  // reply whose header block never ends in a blank line still succeeds, with an empty body, while
  // bytes that are not UTF-8 turn a 200 into an error.
  struct Case {
    FakeDesktop::Reply reply;
    bool ok;
    std::string text;
  } cases[] = {
      {{FakeDesktop::Reply::Kind::Send, "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n\r\n"}, true, ""},
      {{FakeDesktop::Reply::Kind::Send, "HTTP/1.1 200 OK\r\nx: y\r\n"}, true, ""},
      {FakeDesktop::status(500, "Internal Server Error"), false, "HTTP/1.1 500 Internal Server Error"},
      {FakeDesktop::close_silently(), false, "no response"},
      {{FakeDesktop::Reply::Kind::Send, "HTTP/1.1 200 OK\r\n\r\n\xff\xfe"}, false, "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    FakeDesktop desk({c.reply});
    auto r = post_direct(desk.url() + "/x", "{}");
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    EXPECT_EQ(c.ok ? *r : r.error(), c.text);
  }
  auto refused = post_direct(refused_url() + "/x", "{}");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Connection refused");
}

TEST(LauncherDirectRoad, SilentServerHitsTheReadLimit) {
  FakeDesktop desk({FakeDesktop::hang()});
  // The two limits are set apart: connecting may take 200 ms, reading 100 ms. The desktop accepts
  // and stays silent, so the read limit is the one that must end the call.
  auto r = post_direct(desk.url() + "/x", "{}", {.connect = std::chrono::milliseconds(200),
                                                  .io = std::chrono::milliseconds(100)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "read timed out");
}

TEST(LauncherDirectRoad, TrailingSlashAndDefaultPort) {
  FakeDesktop desk;
  // This is what joining a base URL that ends in a slash with "/tmux/register" produces. The path
  // goes out with both slashes, not tidied up.
  auto r = post_direct(desk.url() + "//tmux/register", "{}");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(desk.requests().at(0).starts_with("POST //tmux/register HTTP/1.1\r\n"));
  // Without a port in the URL 80 is used, and the Host header spells it out even though it is the
  // default.
  EXPECT_EQ(split_url("http://localhost/tmux/register")->port, 80);
  EXPECT_NE(build_request(*split_url("http://localhost/x"), "").find("\r\nHost: localhost:80\r\n"), std::string::npos);
}

TEST(LauncherSecondRoad, CurlCarriesTheRequestInsideWsl) {
  FakeCurl curl("printf '%s' '{\"ai_session_id\":\"S9\"}'\n");
  const std::string url = refused_url() + "/tmux/lookup";
  auto r = post_to_desktop(url, R"({"tmux_name":"nt-1"})", curl.env(true));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, R"({"ai_session_id":"S9"})");
  // Each argument takes one line. "@-" tells curl to read the body from standard input, which is
  // why the JSON turns up in curl.input and not in this list.
  EXPECT_EQ(slurp(curl.args), "-sS\n--fail-with-body\n--max-time\n2\n-X\nPOST\n-H\nContent-Type: application/json\n"
                              "--data-binary\n@-\n" + url + "\n");
  EXPECT_EQ(slurp(curl.input), R"({"tmux_name":"nt-1"})");

  // An unsupported URL is handed to curl unchanged.
  auto https = post_to_desktop("https://127.0.0.1:7337/tmux/register", "{}", curl.env(true));
  ASSERT_TRUE(https) << https.error();
  EXPECT_TRUE(slurp(curl.args).ends_with("\nhttps://127.0.0.1:7337/tmux/register\n"));
}

TEST(LauncherSecondRoad, ErrorsJoinBothRoads) {
  // The failing fake puts blanks and newlines around its message and also prints to standard
  // output. The joined error must hold only the trimmed standard error text, and "partial" must
  // not leak into it.
  FakeCurl failing("printf '  curl: (7) Failed to connect \\n\\n' >&2; echo partial; exit 7\n");
  auto r = post_to_desktop(refused_url() + "/x", "{}", failing.env(true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Connection refused; curl.exe fallback: curl: (7) Failed to connect");

  auto https = post_to_desktop("https://h/x", "{}", failing.env(true));
  ASSERT_FALSE(https);
  EXPECT_EQ(https.error(), "only http:// URLs supported; curl.exe fallback: curl: (7) Failed to connect");

  TempDir empty;
  // Here WSL_INTEROP, not WSL_DISTRO_NAME, marks the environment as WSL. The second road is tried,
  // but PATH leads to a folder without curl.exe, so the message names that in place of curl's own
  // error.
  auto none = post_to_desktop(refused_url() + "/x", "{}", Env({"PATH=" + empty.str(), "WSL_INTEROP="}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Connection refused; curl.exe fallback: curl.exe not reachable from WSL");
}

TEST(LauncherSecondRoad, NeverTakenOutsideWslOrAfterSuccess) {
  FakeCurl curl("echo ok\n");
  auto outside = post_to_desktop(refused_url() + "/x", "{}", curl.env(false));
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error(), "Connection refused");
  auto https = post_to_desktop("https://h/x", "{}", curl.env(false));
  ASSERT_FALSE(https);
  EXPECT_EQ(https.error(), "only http:// URLs supported");
  FakeDesktop desk;
  auto direct = post_to_desktop(desk.url() + "/x", "{}", curl.env(true));
  ASSERT_TRUE(direct) << direct.error();
  // Covers all three calls above, since none of them may have run the fake with a request. A bare
  // --version probe would not show here.
  EXPECT_FALSE(fs::exists(curl.args));
}
