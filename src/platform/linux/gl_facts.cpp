/*
 * Gathers the facts that decide whether OpenGL draws in software, then judges them. Folder and
 * environment are read only while gathering; the verdict depends on the struct alone.
 */
#include "platform/gl_facts.h"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "core/text.h"

namespace nimbet::platform {

GlFacts read_gl_facts(const std::filesystem::path& dri) {
  GlFacts facts;
  std::error_code ec;
  // A missing folder sets ec, so the loop body never runs and render_node keeps its initial value.
  for (std::filesystem::directory_iterator it(dri, ec), end; !ec && it != end; it.increment(ec)) {
    // A node the user may not open (not in its group) leaves Mesa to draw in software.
    if (it->path().filename().string().starts_with("renderD") && ::access(it->path().c_str(), R_OK | W_OK) == 0) {
      facts.render_node = true;
      break;
    }
  }
  if (const char* v = std::getenv("LIBGL_ALWAYS_SOFTWARE")) facts.libgl_always_software = v;
  if (const char* v = std::getenv("GALLIUM_DRIVER")) facts.gallium_driver = v;
  return facts;
}

bool gl_in_software(const GlFacts& facts) {
  if (!facts.render_node) return true;
  const std::string forced = text::ascii_lower(facts.libgl_always_software);
  // Text other than empty, "0" or "false" counts as on, so "1" and "YES" both force software.
  if (!forced.empty() && forced != "0" && forced != "false") return true;
  const std::string driver = text::ascii_lower(facts.gallium_driver);
  return driver == "llvmpipe" || driver == "softpipe" || driver == "swr";
}

}  // namespace nimbet::platform
