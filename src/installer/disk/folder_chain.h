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

}  // namespace tolvane
