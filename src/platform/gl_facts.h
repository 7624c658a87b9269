// Whether GL is drawn by a GPU or in software here, from facts that cost nothing to read: a
// probe that loads a GL library would leave Mesa (and LLVM, for its software renderer) mapped
// in the program for the rest of the run.
#pragma once
#include <filesystem>
#include <string>

namespace nimbet::platform {

struct GlFacts {
  bool render_node = false;           // a DRM render node this user may open
  std::string libgl_always_software;  // the environment's LIBGL_ALWAYS_SOFTWARE
  std::string gallium_driver;         // the environment's GALLIUM_DRIVER
};

// Reads `dri` (/dev/dri) for render nodes ("renderD*" opened for reading and writing) and
// the two variables from the environment.
GlFacts read_gl_facts(const std::filesystem::path& dri = "/dev/dri");

// True where Mesa would draw in software: no render node to draw with, software forced
// (LIBGL_ALWAYS_SOFTWARE set to anything but "0" or "false"), or a software Gallium driver
// named (llvmpipe, softpipe, swr).
bool gl_in_software(const GlFacts& facts);

}  // namespace nimbet::platform
