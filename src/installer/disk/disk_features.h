#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <sys/types.h>

namespace tolvane {

// What each file system was found to lack, told apart by its device number: learnt from the first
// call it refused, so later calls on it take the fallback at once. A disk is never judged by its
// name. A number the system gives again to another file system after an unmount can only send that
// one to a fallback of the same guarantee. One is kept by whoever runs the disk steps (the
// launcher's state for its run; a test for its own).
class DiskFeatures {
public:
    enum class Feature : unsigned {
        RenameFlags = 1,    // renameat2's RENAME_NOREPLACE
        HardLinks = 2,      // linkat
        UnnamedFiles = 4,   // O_TMPFILE
        SymbolicLinks = 8,  // symlinkat
        Modes = 16,         // fchmod
        CaseApart = 32,     // names that differ only in case kept as names of their own
    };

    // Whether the file system of the open file or folder is known to lack the feature.
    bool lacks(int descriptor, Feature feature) const;
    // Notes that the file system of the open file or folder lacks the feature.
    void learn_lack(int descriptor, Feature feature);
    // How many lacks were learnt: one per file system and feature, however many calls met it.
    std::size_t lacks_learnt() const;

    // What the file system of the open folder answered when asked whether two spellings are one
    // name there; nothing when it was not asked yet.
    std::optional<bool> one_name_answer(int descriptor, const std::string& first, const std::string& second) const;
    // Notes the file system's answer for the two spellings, asked once per file system.
    void learn_one_name(int descriptor, const std::string& first, const std::string& second, bool one);

    // Whether the file system of the open folder was found to hold names with the character
    // where `place` says (as "-:-" within a name, "-." at its end); nothing when not asked yet.
    std::optional<bool> holds_character_answer(int descriptor, const std::string& place) const;
    // Notes the file system's answer for the character and place, asked once per file system.
    void learn_holds_character(int descriptor, const std::string& place, bool held);

private:
    mutable std::mutex mutex_;
    std::map<dev_t, unsigned> lacking_;
    std::map<std::pair<dev_t, std::pair<std::string, std::string>>, bool> one_name_;
    std::map<std::pair<dev_t, std::string>, bool> holds_character_;
    std::size_t learnt_ = 0;
};

}  // namespace tolvane
