// ContentStore factories over the provider file services and rez storage.
#include "py/content/provider_stores.h"

namespace vornex::py {

void declare_provider_store_factories(nb::class_<PyContentStore>&) {}

}  // namespace vornex::py
