# nlohmann/json.hpp is some 25 000 lines and nearly every source includes it, so each target
# that compiles many sources parses it once, into a precompiled header.
#
# GCC 12 then reports a false -Warray-bounds in `std::string(...) + "text"` (the move of the
# temporary's local buffer) in some files. The header's system status is not the cause: CMake's
# wrapper is marked `#pragma GCC system_header`, and a precompiled <string> alone does the same;
# the precompiled header changes the optimiser's inlining there. Build such strings with +=.
# -DTOLVANE_PRECOMPILED_JSON=OFF builds without it, to check that each file includes what it uses.
function(tolvane_precompile_json target)
  if(TOLVANE_PRECOMPILED_JSON)
    target_precompile_headers(${target} PRIVATE <nlohmann/json.hpp>)
  endif()
endfunction()
