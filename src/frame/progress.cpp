/*
 * Keeps one hook and its context per thread: set and Scope replace the pair, Scope's destructor
 * puts the earlier one back, and report calls the hook unless bytes is 0.
 */
#include "frame/progress.h"

namespace tsk::progress {

namespace {

struct Slot {
    Hook hook = nullptr;
    void *context = nullptr;
};

thread_local Slot t_slot;

}  // namespace

Scope::Scope(Hook hook, void *context)
    : saved_hook_(t_slot.hook), saved_context_(t_slot.context) {
    t_slot = {hook, context};
}

Scope::~Scope() { t_slot = {saved_hook_, saved_context_}; }

void set(Hook hook, void *context) { t_slot = {hook, context}; }

void report(std::size_t bytes) {
    if (t_slot.hook != nullptr && bytes != 0) t_slot.hook(t_slot.context, bytes);
}

}  // namespace tsk::progress
