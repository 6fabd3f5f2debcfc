// The export boundary: no exception ever leaves an exported function.
#pragma once

#include <new>

#include "frame/result_codes.h"

namespace tsk {

template <class Body>
Result guarded_export(Body &&body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc &) {
        return kNotEnoughMemory;
    } catch (...) {
        return kInternalError;
    }
}

}  // namespace tsk
