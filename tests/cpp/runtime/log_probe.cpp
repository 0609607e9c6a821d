// Emits one event per level after configuring logging from the environment, as an
// importing process would; the log tests run it with different variables.
#include "runtime/log.h"

int main() {
  vornex::log::init_from_env();
  VX_ERROR("vornex::probe", "an error event");
  VX_WARN("vornex::probe", "a warn event");
  VX_INFO("vornex::probe", "an info event");
  VX_DEBUG("vornex::probe", "a debug event");
  VX_TRACE("vornex::other", "a trace event");
  return 0;
}
