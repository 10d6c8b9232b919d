#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include <sys/types.h>

namespace tolvane {

// The folders from a top folder down to the current one, of which only a few hold a
// descriptor at once: a level whose descriptor was let go is opened again from the nearest
// one kept, name by name, never through a link, and must still be the same folder. A walk
// of any depth so needs a fixed number of descriptors. Failures are errno values.
class FolderChain {
public:
    // Descriptors held at once, the top folder's included.
    static constexpr std::size_t MOST_OPEN = 16;

    // Takes over the top folder's descriptor.
    explicit FolderChain(int top);
    ~FolderChain();
    FolderChain(const FolderChain&) = delete;
    FolderChain& operator=(const FolderChain&) = delete;

    // The current folder's descriptor.
    int current() const;
    // The descriptor of the current folder's parent; open whenever the depth is not 0.
    int parent() const;
    // Levels below the top: 0 at the top.
    std::size_t depth() const { return levels_.size() - 1; }
    // The current folder's name in its parent (empty at the top).
    const std::string& name() const { return levels_.back().name; }
    // Whether the current folder lies on the top folder's file system.
    bool on_top_device() const { return levels_.back().device == levels_.front().device; }

    // Opens the current folder's subfolder `name` (a link is refused) and makes it current.
    std::expected<void, int> enter(const std::string& name);
    // Makes the parent current again, opening it anew when its descriptor was let go.
    std::expected<void, int> leave();

private:
    struct Level {
        std::string name;
        dev_t device = 0;
        ino_t inode = 0;
        int descriptor = -1;
    };
    std::expected<void, int> reopen_current();

    std::vector<Level> levels_;
    // Levels 1 to first_kept_ - 1 hold no descriptor; the top and the levels from first_kept_ do.
    std::size_t first_kept_ = 1;
};

// Why a removal stopped: an errno value and the path it concerns.
struct RemovalFailure {
    int error = 0;
    std::filesystem::path path;
};

// "{path}: {system text}", or that the path is another file system.
std::string removal_failure_text(const RemovalFailure& failure);

// Names of the top folder a removal takes after everything else, in this order.
using NamesLast = std::span<const char* const>;

// Removes the folder with everything in it, never following a link (a link or a file in its
// place goes as one name) and never entering a folder of another file system (EXDEV), with a
// fixed number of descriptors whatever its depth. A folder of the tree that its owner made
// read-only is made writable first, when this user owns it. The top folder's `names_last` go
// after everything else, in their order. Nothing there counts as removed.
std::expected<void, RemovalFailure> remove_folder_tree(const std::filesystem::path& folder, NamesLast names_last = {});

// Whether the file (never through a link at its name) is a regular file holding the listed
// bytes: a build's file nobody changed. One the user changed is the user's, and stays.
bool holds_listed_bytes(const std::filesystem::path& file, std::uint64_t size, const std::string& digest);

// Removes the folder while it is empty, then its parents the same way, below `top` only. A link
// on the way is no folder, and stops it.
void prune_empty_folders(std::filesystem::path folder, const std::filesystem::path& top);

// What of a game folder a removal takes.
enum class GameFilesScope {
    Everything,  // the folder with all it holds
    Listed,      // the paths its own lists name, and the folders that leaves empty
};

// Removes a game's files, with the same guarantees whatever the scope: no folder is walked
// through a link or into another file system (EXDEV), a read-only folder this user owns is
// opened first, the first file that stays is reported, `names_last` (the game's record files)
// go only once everything else is gone, then the folder itself (with Listed, only when it can).
// The build's files that an update placed through a link of the user's in the folder go by
// their listed paths while they hold the listed bytes; the link itself goes only with
// Everything. With Listed, a file the lists name counts as gone only when nothing is at its
// path; files the game wrote beside them stay.
std::expected<void, RemovalFailure> remove_game_files(const std::filesystem::path& folder, GameFilesScope scope,
                                                      NamesLast names_last);

}  // namespace tolvane
