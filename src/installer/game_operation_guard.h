#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tolvane {

// One operation at a time on a game's folder and registration (placing a build, verifying,
// uninstalling, starting the game), so none of them sees or leaves the other half done. Another operation of the
// same game waits for its turn; other games never wait. The guard's own mutex is held only to
// look at the set of busy games, never together with another lock.
class GameOperationGuard {
public:
    // The running operation's hold on its game; the next one of the game goes on when it ends.
    class Turn {
    public:
        Turn(Turn&& other) noexcept;
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        Turn& operator=(Turn&&) = delete;
        ~Turn();

    private:
        friend class GameOperationGuard;
        Turn(GameOperationGuard& guard, std::string slug);

        GameOperationGuard* guard_;
        std::string slug_;
    };

    // Waits until no other operation of the game runs. Called while holding no other lock, so
    // a waiting operation never keeps anyone else out of the downloads or the registry.
    [[nodiscard]] Turn wait_for_turn(std::string_view slug);

    // The game's turn when no other operation of it runs, else nothing at once: for what must
    // not wait, such as starting the game on the main thread.
    [[nodiscard]] std::optional<Turn> try_take_turn(std::string_view slug);

private:
    void release(const std::string& slug);

    std::mutex mutex_;
    std::condition_variable released_;
    std::set<std::string, std::less<>> busy_;
};

}  // namespace tolvane
