/*
 * Sorts error texts into kinds by the phrases they contain and prepares texts for display and for
 * typing. classify_tmux_error and tmux_error_description both rely on kind_of, so the kind and the
 * description of one text agree; tmux_error_message wraps that description in a toast event. The
 * phrases are matched against plain text, so rewording an error where it is made can change its
 * kind here.
 */
#include "tmux/tmux_control.h"

#include <initializer_list>

#include <nlohmann/json.hpp>

#include "core/text.h"

namespace nimbet::tmux {

namespace {

bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
  for (auto p : parts) {
    if (text.find(p) != std::string_view::npos) return true;
  }
  return false;
}

// The kind by the ordered tests; Other when none holds.
TmuxErrorKind kind_of(std::string_view error) {
  const std::string lower = text::ascii_lower(error);
  if (contains_any(lower, {"failed to spawn tmux"})) return TmuxErrorKind::TmuxMissing;
  // Both phrases are needed: "open a.json: No such file or directory" does not mention tmux, so it
  // passes on to the later tests and ends as Other.
  if (contains_any(lower, {"no such file or directory"}) && contains_any(lower, {"tmux"})) {
    return TmuxErrorKind::TmuxMissing;
  }
  if (contains_any(lower, {"tmux session/pane gone", "can't find session", "can't find pane", "no live pane"})) {
    return TmuxErrorKind::SessionGone;
  }
  if (contains_any(lower, {"session not bound", "not controllable", "uncontrollable"})) {
    return TmuxErrorKind::NotControllable;
  }
  if (contains_any(lower, {"unable to open", "no options", "没有可选项"})) return TmuxErrorKind::NoOptions;
  // "tmux send-keys timed out" matches none of the phrases above and becomes TimedOut here; a text
  // that also held "can't find pane" would already have returned SessionGone.
  if (contains_any(lower, {"timed out", "timeout"})) return TmuxErrorKind::TimedOut;
  return TmuxErrorKind::Other;
}

}  // namespace

TmuxErrorKind classify_tmux_error(const std::optional<std::string>& error) {
  if (!error) return TmuxErrorKind::None;
  return kind_of(*error);
}

std::string tmux_error_description(std::string_view error) {
  switch (kind_of(error)) {
    case TmuxErrorKind::TmuxMissing:
      return "未检测到 tmux。请先安装：sudo apt install tmux，然后重新打开远程控制会话。";
    case TmuxErrorKind::SessionGone:
      return "对应的终端会话已经关闭或 tmux pane 已不存在，请重新通过 nimbet run 启动。";
    case TmuxErrorKind::NotControllable:
      return "这个会话还没有绑定到可远程控制的 tmux 会话，请用 nimbet run 启动。";
    case TmuxErrorKind::NoOptions:
      return "当前终端没有可读取的选项菜单，请确认 AI 工具停在可交互的选择界面。";
    case TmuxErrorKind::TimedOut:
      return "终端响应超时，请确认 AI 工具仍在运行且当前窗口没有被卡住。";
    case TmuxErrorKind::None:
    case TmuxErrorKind::Other:
      break;
  }
  // Reached for Other only, since kind_of does not return None; the text keeps its capitals
  // because only a copy was lower-cased.
  return std::string(error);
}

void tmux_error_message(const app::AppHandle& app, std::string_view title, std::string_view error,
                        std::string_view tone) {
  nlohmann::json payload = {{"msg", title}, {"description", tmux_error_description(error)}, {"tone", tone}};
  try {
    app.events().emit("server:toast", payload);
  } catch (...) {
    // A toast that cannot be shown changes nothing for the caller.
  }
}

std::string flatten_newlines(std::string_view text) {
  std::string out(text);
  // Replaced one for one, so the length stays the same and a CR LF pair leaves two blanks.
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

}  // namespace nimbet::tmux
