// Module additions of the workflow enums, whose classes are declared in enums.h.
#include "py/workflow/enums.h"

#include "py/additions.h"

namespace vornex::py {
namespace {

const bool registered = register_additions({
    {"SessionPausePolicy", &class_getter<PySessionPausePolicy>},
    {"JoinStrategy", &class_getter<PyJoinStrategy>},
    {"PauseReason", &class_getter<PyPauseReason>},
});

}  // namespace
}  // namespace vornex::py
