/*
 * Answers the page's "host." calls by turning each into a window system, event or file address
 * operation. handle_host_call strips the prefix, picks a branch by the rest of the name and passes
 * the outcome to `reply`. Arguments are decoded first, so a refused argument object produces an
 * error before a window or the event sink is touched. Nothing is kept between calls: windows,
 * events and file scope all come in through HostContext. Replies are sent before the function
 * returns, except for a drag, whose reply waits for the window system's callback.
 */
#include "desktop/host_ops.h"

#include <algorithm>
#include <cmath>

#include "app/app_config.h"

namespace nimbet::desktop {

namespace {

using app::ArgKind;
using app::Reply;
using platform::WindowTheme;

// Whatever is not Dark, System included, reads as "light", so the page gets one of two words.
std::string theme_word(WindowTheme t) { return t == WindowTheme::Dark ? "dark" : "light"; }

// Builds a spec for this one call, so host operations go through the same decoder as named
// commands. The Exec value does not schedule anything here: the caller does the work itself.
Result<app::Args> args_for(std::string_view cmd, std::vector<app::ArgSpec> specs, std::string_view args_json) {
  const app::CommandSpec spec{cmd, app::Exec::Sync, std::move(specs), {}};
  return app::decode_args(spec, args_json);
}

Reply emit(const HostContext& ctx, std::string_view cmd, std::string_view args_json) {
  auto args = args_for(cmd, {{"event", ArgKind::Text}, {"target", ArgKind::OptText}}, args_json);
  if (!args) return fail(args.error());
  // The payload is not among the decoded arguments; its raw text is taken from the argument
  // object, and a missing one goes out as null.
  auto members = app::object_member_texts(args_json);
  std::string payload = "null";
  if (members) {
    // ordered_json matters here: {"b": 1, "a": 2} goes out as {"b":1,"a":2}, where plain
    // nlohmann::json would sort "a" first.
    if (auto it = members->find("payload"); it != members->end()) {
      // Kept as the page wrote it, key order included.
      payload = nlohmann::ordered_json::parse(it->second).dump();
    }
  }
  if (auto target = args->opt_text("target")) {
    ctx.events.emit_text_to(*target, args->text("event"), std::move(payload));
  } else {
    ctx.events.emit_text(args->text("event"), std::move(payload));
  }
  return app::reply_null();
}

// The word must match exactly, so "Dark" is refused, and it is checked before the window is asked
// for anything.
Reply set_theme(const HostContext& ctx, std::string_view window, std::string_view cmd, std::string_view args_json) {
  auto args = args_for(cmd, {{"theme", ArgKind::Text}}, args_json);
  if (!args) return fail(args.error());
  const auto& word = args->text("theme");
  WindowTheme theme;
  if (word == "light") {
    theme = WindowTheme::Light;
  } else if (word == "dark") {
    theme = WindowTheme::Dark;
  } else if (word == "system") {
    theme = WindowTheme::System;
  } else {
    return fail(std::string(cmd) + ": unknown theme `" + word + "`, expected light, dark or system");
  }
  if (auto st = ctx.windows.set_theme(window, theme); !st) return fail(st.error());
  return app::reply_null();
}

// The address is built from the resolved path, not from the page's text; a path that does not
// resolve gets an error naming the command.
Reply file_url_of(const HostContext& ctx, std::string_view cmd, std::string_view args_json) {
  auto args = args_for(cmd, {{"path", ArgKind::Text}}, args_json);
  if (!args) return fail(args.error());
  auto real = ctx.files.resolve(args->text("path"), false);
  if (!real) return fail(std::string(cmd) + ": " + real.error());
  return app::reply_json(nlohmann::json(file_url(*real)));
}

// [x, y, width, height]: whole numbers, the size not negative, all within a window's reach.
std::expected<nlohmann::json, std::string> read_box(std::string_view text) {
  // With exceptions turned off, malformed text gives a discarded value, which the test below
  // catches.
  auto v = nlohmann::json::parse(text, nullptr, false);
  // Compares values, not spelling: 12 and 12.0 pass, 12.5 does not. The range keeps a later
  // get<int> exact.
  const auto whole = [](const nlohmann::json& n, double low) {
    return n.is_number() && n.get<double>() == std::floor(n.get<double>()) && n.get<double>() >= low &&
           n.get<double>() <= 32767;
  };
  // The array and size tests must come first, so that v[0] to v[3] are read only from a
  // four-element array.
  if (v.is_discarded() || !v.is_array() || v.size() != 4 || !whole(v[0], -32768) || !whole(v[1], -32768) ||
      !whole(v[2], 0) || !whole(v[3], 0)) {
    return std::unexpected("expected [x, y, width, height] in whole logical pixels");
  }
  return v;
}

// Without a sheet the optional stays empty and the window is told to show no sprite; a box or
// frame sent alone is decoded but has no effect.
Reply sprite_frame(const HostContext& ctx, std::string_view window, std::string_view cmd, std::string_view args_json) {
  auto args = args_for(cmd,
                       {{"sheet", ArgKind::OptText}, {"box", ArgKind::OptStructured, read_box}, {"frame", ArgKind::OptU32}},
                       args_json);
  if (!args) return fail(args.error());
  std::optional<platform::DrawnSprite> sprite;
  if (auto sheet = args->opt_text("sheet")) {
    if (!args->given("box")) return fail(std::string(cmd) + ": a sheet needs its box");
    const auto& b = args->structured("box");
    // A missing frame is 0. The cap of 1048576 makes the unsigned value fit an int: 4294967295
    // becomes 1048576 instead of a negative number.
    sprite = platform::DrawnSprite{*sheet, {b[0].get<int>(), b[1].get<int>(), b[2].get<int>(), b[3].get<int>()},
                                   static_cast<int>(std::min<uint32_t>(args->opt_u32("frame").value_or(0), 1u << 20))};
  }
  if (auto st = ctx.windows.set_drawn_sprite(window, std::move(sprite)); !st) return fail(st.error());
  return app::reply_null();
}

// Decodes against an empty spec. Only the failure is of use to callers; they drop the null success
// and send their own answer.
Reply no_args(std::string_view cmd, std::string_view args_json) {
  if (auto args = args_for(cmd, {}, args_json); !args) return fail(args.error());
  return app::reply_null();
}

}  // namespace

bool handle_host_call(const HostContext& ctx, std::string_view window, std::string_view cmd,
                      std::string_view args_json, const app::ReplyFn& reply) {
  // `reply` stays unused here, so the caller is free to hand the name to another handler.
  if (!cmd.starts_with(kHostPrefix)) return false;
  const std::string_view op = cmd.substr(kHostPrefix.size());
  // Runs `body` only once the arguments are accepted, and replies on both paths.
  auto simple = [&](auto&& body) {
    if (auto st = no_args(cmd, args_json); !st) {
      reply(st);
      return;
    }
    reply(body());
  };
  if (op == "app_version") {
    simple([] { return app::reply_json(nlohmann::json(std::string(app::kAppVersion))); });
  } else if (op == "emit") {
    reply(emit(ctx, cmd, args_json));
  } else if (op == "theme") {
    // The spelled-out return type lets the error branch and the JSON branch convert to one Reply.
    simple([&]() -> Reply {
      auto t = ctx.windows.theme(window);
      if (!t) return fail(t.error());
      return app::reply_json(nlohmann::json(theme_word(*t)));
    });
  } else if (op == "set_theme") {
    reply(set_theme(ctx, window, cmd, args_json));
  } else if (op == "outer_position") {
    simple([&]() -> Reply {
      auto p = ctx.windows.outer_position(window);
      if (!p) return fail(p.error());
      return app::reply_json(nlohmann::ordered_json{{"x", p->x}, {"y", p->y}});
    });
  } else if (op == "inner_size") {
    simple([&]() -> Reply {
      auto s = ctx.windows.inner_size(window);
      if (!s) return fail(s.error());
      return app::reply_json(nlohmann::ordered_json{{"width", s->width}, {"height", s->height}});
    });
  } else if (op == "scale_factor") {
    simple([&]() -> Reply {
      auto f = ctx.windows.scale_factor(window);
      if (!f) return fail(f.error());
      return app::reply_json(nlohmann::json(*f));
    });
  } else if (op == "start_dragging") {
    if (auto st = no_args(cmd, args_json); !st) {
      reply(st);
    } else {
      // The callback owns a copy of `reply` and nothing else, because it can run after this
      // function has returned and its views and references have ended.
      ctx.windows.start_dragging(window, [reply](Status done) {
        reply(done ? app::reply_null() : Reply(fail(done.error())));
      });
    }
  } else if (op == "file_url") {
    reply(file_url_of(ctx, cmd, args_json));
  } else if (op == "sprite_frame") {
    reply(sprite_frame(ctx, window, cmd, args_json));
  } else if (op == "copy_text") {
    auto args = args_for(cmd, {{"text", ArgKind::Text}}, args_json);
    if (!args) {
      reply(fail(args.error()));
    } else if (auto st = ctx.windows.copy_text(args->text("text")); !st) {
      reply(fail(st.error()));
    } else {
      reply(app::reply_null());
    }
  } else {
    // An unknown name with the prefix is answered here and still returns true, so it never reaches
    // the named commands.
    reply(fail("host operation `" + std::string(cmd) + "` is not allowed"));
  }
  return true;
}

}  // namespace nimbet::desktop
