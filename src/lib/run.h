#pragma once

namespace tolvane {

// Assembles the desktop shell, runs setup once the window exists and hands the main thread
// to the event loop; the loop's end ends the process with its exit code.
[[noreturn]] void run(int argc, char** argv);

}  // namespace tolvane
