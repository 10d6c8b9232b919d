#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include <sys/types.h>

namespace tolvane {

// Which file a step failed on, and why.
struct FileStepFailure {
    std::filesystem::path path;
    int error = 0;
};

// Whether a replacement's bytes are flushed before they take the name. A cache that can fetch
// its files again skips it; a failed flush of a file the launcher writes again later does not
// stop the write.
enum class BytesFlush { Skip, BestEffort };

// Replaces `target` whole with `bytes`: written to a new file `temporary` beside it (whatever has
// that name goes first, never followed, so nothing planted there takes the bytes), made with
// `mode`, and renamed onto the target in one step, so a reader finds the old file or the new one.
// A failure before the rename leaves no temporary behind.
std::expected<void, FileStepFailure> replace_file_whole(const std::filesystem::path& temporary,
                                                        const std::filesystem::path& target, std::string_view bytes,
                                                        mode_t mode, BytesFlush flush);

// The last step alone, for a file already whole and flushed at `whole`: it takes the name
// `target` in its folder in one step, replacing what has it. False with errno telling why.
bool rename_whole_file(const std::filesystem::path& whole, const std::filesystem::path& target);

// Flushes the folder that holds `path`, so a name just given there lasts a crash. False with errno.
bool flush_folder_of(const std::filesystem::path& path);

}  // namespace tolvane
