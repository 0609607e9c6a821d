// The step-builder registry: lookups by id call the builder each time; unknown ids give nothing.
#include "engine_test_util.h"

#include <algorithm>

using namespace vornex;
using namespace vornex::engine;
using namespace vornex::engine::testing;

namespace {

std::atomic<int> built{0};

StepRegistration echo_builder() {
  ++built;
  return make_step("echo", {core::StartEvent::kTypeId},
                   emit_fn([](const AnyEvent& e) { return stop(e.as<core::StartEvent>()->data); }), 1);
}

TEST(StepRegistry, BuildersAreFoundByIdAndCalledPerLookup) {
  EXPECT_FALSE(lookup_step_builder("never.registered"));
  register_step_builder("test.echo", &echo_builder);
  register_step_builder("test.echo", &echo_builder);  // a second registration replaces the first
  auto ids = registered_step_ids();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "test.echo"), 1);
  const int before = built.load();

  auto a = lookup_step_builder(std::string("test.echo"));  // any string with the same text
  auto b = lookup_step_builder("test.echo");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(built.load() - before, 2);
  EXPECT_NE(a->semaphore, b->semaphore);  // two separate registrations

  // A workflow assembled from step ids alone runs.
  auto wf = build(std::move(WorkflowBuilder("from-ids").step(std::move(*a))));
  EXPECT_EQ(stop_result(run_to_end(wf, Value{{"k", 1}})), (Value{{"k", 1}}));
}

TEST(StepRegistry, RegistrationsRefuseLimitsTheRuntimeCannotHold) {
  std::vector<std::string_view> none;
  auto r = StepRegistration::create("s", none, none, emit_fn([](const AnyEvent&) { return nullptr; }),
                                    rt::Semaphore::max_permits + 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<WorkflowError::ValidationFailed>());
}

}  // namespace
