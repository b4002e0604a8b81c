// The program's version, as it introduces itself to the room, to MCP clients
// and on the command line.
#pragma once

namespace tarvex::base {

inline constexpr const char* kVersion = "0.1.0";

}  // namespace tarvex::base
