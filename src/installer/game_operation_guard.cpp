/*
 * Gives each game slug one turn at a time. wait_for_turn blocks on a shared condition until the
 * slug leaves the busy set, while try_take_turn returns nothing at once when it is there. A Turn
 * takes its slug out of the set when it is destroyed.
 */
#include "installer/game_operation_guard.h"

#include <utility>

namespace tolvane {

GameOperationGuard::Turn::Turn(GameOperationGuard& guard, std::string slug) : guard_(&guard), slug_(std::move(slug)) {}

// A moved-from Turn has no guard and releases nothing, so each slug is erased once.
GameOperationGuard::Turn::Turn(Turn&& other) noexcept
    : guard_(std::exchange(other.guard_, nullptr)), slug_(std::move(other.slug_))
{
}

GameOperationGuard::Turn::~Turn()
{
    if (guard_) guard_->release(slug_);
}

GameOperationGuard::Turn GameOperationGuard::wait_for_turn(std::string_view slug)
{
    std::unique_lock lock(mutex_);
    released_.wait(lock, [&] { return !busy_.contains(slug); });
    busy_.emplace(slug);
    return Turn(*this, std::string(slug));
}

std::optional<GameOperationGuard::Turn> GameOperationGuard::try_take_turn(std::string_view slug)
{
    std::lock_guard lock(mutex_);
    if (busy_.contains(slug)) return std::nullopt;
    busy_.emplace(slug);
    return Turn(*this, std::string(slug));
}

void GameOperationGuard::release(const std::string& slug)
{
    {
        std::lock_guard lock(mutex_);
        busy_.erase(slug);
    }
    // Waiters of several games share the one condition: wake them all, each looks again.
    released_.notify_all();
}

}  // namespace tolvane
