#pragma once
// Plugging a layer into the renderer's hooks (RenderHooks) without displacing what other
// layers installed there before.
#include <cstdint>
#include <functional>

namespace nimbrel {

// Runs `after` after whatever the hook did before.
template <typename... A, typename F>
void Chain(std::function<void(A...)>& hook, F after) {
    hook = [prev = hook, after](A... a) {
        if (prev) prev(a...);
        after(a...);
    };
}

// wantsFrames: true when this layer or any installed before wants frames (every one is asked).
template <typename F>
void ChainWantsFrames(std::function<bool(int64_t)>& hook, F wants) {
    hook = [prev = hook, wants](int64_t now) {
        const bool other = prev && prev(now);
        return wants(now) || other;
    };
}

}  // namespace nimbrel
