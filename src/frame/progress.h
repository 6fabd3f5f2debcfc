// Progress of message data, for the command-line tool's progress line.
//
// The hook is per thread and set only by the tool around a call on that
// thread; the six exports never set it, so for host programs report() does
// nothing. No state is shared between threads or kept between calls.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tsk::progress {

// Called with the number of message bytes just sent or received.
using Hook = void (*)(void *context, std::uint64_t bytes);

// Sets the calling thread's hook for the life of the object, then restores
// the previous one.
class Scope {
public:
    Scope(Hook hook, void *context);
    ~Scope();
    Scope(const Scope &) = delete;
    Scope &operator=(const Scope &) = delete;

private:
    Hook saved_hook_;
    void *saved_context_;
};

// Sets the calling thread's hook (null: none) until it is set again.
void set(Hook hook, void *context);

// Tells the calling thread's hook, if any, that bytes went out or came in.
void report(std::size_t bytes);

}  // namespace tsk::progress
