# nlohmann/json.hpp is some 25 000 lines and nearly every source includes it, so each target
# that compiles many sources parses it once, into a precompiled header.
#
# GCC 12 then reports a false -Warray-bounds in `std::string(...) + "text"` (the move of the
# temporary's local buffer) in some files. The header's system status is not the cause: CMake's
# wrapper is marked `#pragma GCC system_header`, and a precompiled <string> alone does the same;
# the precompiled header changes the optimiser's inlining there. Build such strings with +=.
# Off by default: with GCC 12 each file loads a 117 MB header, and a cold build measured no faster.
function(tolvane_precompile_json target)
  if(TOLVANE_PRECOMPILED_JSON)
    target_precompile_headers(${target} PRIVATE <nlohmann/json.hpp>)
  endif()
endfunction()
