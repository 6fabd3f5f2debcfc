// The export boundary: no exception ever leaves an exported function.
#pragma once

#include <new>

#include "frame/detail.h"
#include "frame/result_codes.h"

namespace tsk {

// Each send and fetch call starts with no failure detail of its own.
template <class Body>
Result guarded_export(Body &&body) noexcept {
    detail::clear();
    try {
        return body();
    } catch (const std::bad_alloc &) {
        return kNotEnoughMemory;
    } catch (...) {
        return kInternalError;
    }
}

}  // namespace tsk
