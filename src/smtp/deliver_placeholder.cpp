// Stands in for the delivery dialogue until it is merged into this branch:
// every delivery is refused with ERROR_INTERNAL_ERROR and nothing connects.
#include "smtp/deliver.h"

namespace tsk {

Result SMTPDeliver(const char *, const char *, const char *, const char *, const char *,
                   const char *, const char *, const char *, const char *, const char *,
                   const char *, std::uint32_t) {
    return kInternalError;
}

}  // namespace tsk
