// Layers in the subscriber's slots: which spans and events reach them, with which parent, and how
// a replaced layer keeps the spans it saw open.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "rt_test_util.h"
#include "runtime/in_span.h"
#include "runtime/log.h"
#include "runtime/log_layer.h"

namespace vornex::rt {
namespace {

using namespace testing;
using log::Filter;
using log::Level;
using log::SpanField;

// Names a span by the layer's own count, so parents can be checked by name.
struct Ext : log::SpanExtension {
  // Both names are copied, so the extension does not depend on the span record it was made from.
  std::string name;
  std::string parent;
  std::vector<std::string> seen;  // records and events, in order
};

// Writes down everything it is handed.
struct RecordingLayer : log::Layer {
  // The parsed filter is dereferenced unchecked, so the text must be valid.
  explicit RecordingLayer(const char* filter) : log::Layer(*Filter::parse(filter)) {}

  // Called when a span that the filter takes is opened. The extension returned here comes back in
  // the later calls for that span, and as parent for spans opened beneath it.
  std::unique_ptr<log::SpanExtension> on_new_span(const log::SpanRecord& span,
                                                  log::SpanExtension* parent) override {
    auto ext = std::make_unique<Ext>();
    ext->name = std::string(span.name);
    // A parent is an extension this same layer made earlier, which is what makes the cast to Ext
    // right. Null means that the layer saw no enclosing span.
    ext->parent = parent != nullptr ? static_cast<Ext*>(parent)->name : "-";
    return ext;
  }
  void on_record(log::SpanExtension& ext, const SpanField& field) override {
    // Written as name=value:kind, so recording 3 through record_u64 gives n=3:2 and a text value
    // ends in :0. The value is dereferenced, so a field must have one by the time it arrives here.
    static_cast<Ext&>(ext).seen.push_back(std::string(field.name) + "=" + *field.value + ":" +
                                          std::to_string(int(field.kind)));
  }
  void on_event(log::SpanExtension& ext, const log::EventInfo& event) override {
    static_cast<Ext&>(ext).seen.push_back("event " + std::string(event.message));
  }
  // Takes ownership of the extension, which is destroyed on return; its content survives as one
  // line in closed.
  void on_close(const log::SpanRecord& span, std::unique_ptr<log::SpanExtension> ext) override {
    auto& e = static_cast<Ext&>(*ext);
    // Builds lines such as step<run n=3:2, with the parent after the < and then what was seen, in
    // order.
    std::string line = e.name + "<" + e.parent;
    for (const auto& s : e.seen) line += " " + s;
    EXPECT_EQ(span.name, e.name);
    // Spans may close on different worker threads, and they all append to the same vector.
    std::lock_guard lock(mu);
    closed.push_back(line);
  }
  bool flush(std::chrono::steady_clock::time_point) override {
    ++flushes;
    return true;
  }

  std::mutex mu;
  std::vector<std::string> closed;
  int flushes = 0;
};

// A subscriber that keeps its lines in memory. The sink uses mu and lines through this, so they
// are declared before subscriber: they exist before it and are destroyed after it.
struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  log::Subscriber subscriber;
  explicit Lines(const char* filter)
      : subscriber(*Filter::parse(filter), false, [this](std::string_view line) {
          std::lock_guard lock(mu);
          // Cuts off the time stamp and the level, seven characters from the match, which leaves
          // "t: also printed" and its newline. A line of another level is kept whole.
          auto pos = line.find("  WARN ");
          lines.emplace_back(pos == std::string_view::npos ? line : line.substr(pos + 7));
        }) {}
};

TEST(Layer, SeesTheSpansItsFilterTakesWithTheNearestParentItSaw) {
  Lines out("warn");
  auto layer = std::make_shared<RecordingLayer>("info,noisy=off");
  // The subscriber's own filter stops at warn. Once the layer is in, enabled() is true if either
  // of them takes the event. The null from set_layer says that the slot was empty.
  EXPECT_FALSE(out.subscriber.enabled(Level::Info, "t"));
  EXPECT_EQ(out.subscriber.set_layer(0, layer), nullptr);
  EXPECT_TRUE(out.subscriber.enabled(Level::Info, "t"));
  EXPECT_FALSE(out.subscriber.enabled(Level::Debug, "t"));

  Runtime runtime(small_runtime(2));
  runtime.block_on([](log::Subscriber& s) -> awaitable<void> {
    s.event(Level::Info, "t", "outside any span");  // reaches no layer
    log::Span run = log::make_span(s, Level::Info, "t", "run", {});
    co_await in_span(run, [](log::Subscriber& s) -> awaitable<void> {
      // Too verbose for the layer: its child's parent, for the layer, is the run.
      log::Span event = log::make_span(s, Level::Debug, "t", "event", {});
      co_await in_span(event, [](log::Subscriber& s) -> awaitable<void> {
        // n is declared without a value and reaches on_record only when it is filled in below.
        log::Span step = log::make_span(s, Level::Info, "t", "step", {{"n", std::nullopt}});
        co_await in_span(step, [](log::Subscriber& s, log::Span step) -> awaitable<void> {
          step.record_u64("n", 3);
          s.event(Level::Info, "t", "in step");
          // The layer's noisy=off overrides its general info level for this target.
          s.event(Level::Info, "noisy", "filtered out");
          s.event(Level::Warn, "t", "also printed");
          co_return;
        }(s, step));
      }(s));
      s.event(Level::Info, "t", "in run");
    }(s));
  }(out.subscriber));

  // Spans are listed as they close, so the inner step comes before run. The debug span is absent,
  // and step names run as its parent.
  EXPECT_EQ(layer->closed,
            (std::vector<std::string>{"step<run n=3:2 event in step event also printed",
                                      "run<- event in run"}));
  // The lines show only the spans the subscriber's own filter took.
  EXPECT_EQ(out.lines, (std::vector<std::string>{"t: also printed\n"}));
}

TEST(Layer, AReplacedLayerKeepsTheSpansItSawOpen) {
  // The subscriber itself takes nothing, so what is enabled here is due to the layers.
  Lines out("off");
  auto first = std::make_shared<RecordingLayer>("trace");
  auto second = std::make_shared<RecordingLayer>("trace");
  out.subscriber.set_layer(1, first);
  log::Span before = log::make_span(out.subscriber, Level::Info, "t", "before", {});
  EXPECT_EQ(out.subscriber.set_layer(1, second), first);
  log::Span after = log::make_span(out.subscriber, Level::Info, "t", "after", {});
  // before was opened under first, so its late field and its close still go there although second
  // now holds the slot.
  before.record("late", "x");
  before.close();
  after.close();
  EXPECT_EQ(first->closed, (std::vector<std::string>{"before<- late=x:0"}));
  EXPECT_EQ(second->closed, (std::vector<std::string>{"after<-"}));

  // An emptied slot costs nothing and takes nothing.
  out.subscriber.set_layer(1, nullptr);
  // With the slot empty again and the subscriber's filter off, even errors are disabled.
  EXPECT_FALSE(out.subscriber.enabled(Level::Error, "t"));
  EXPECT_EQ(out.subscriber.layers()->slots[1], nullptr);
}

TEST(Layer, FlushReachesEveryInstalledLayer) {
  // The process-wide subscriber: installed from the environment by the first set_layer.
  auto otlp = std::make_shared<RecordingLayer>("off");
  auto langfuse = std::make_shared<RecordingLayer>("off");
  log::set_layer(log::LayerSlot::Otlp, otlp);
  log::set_layer(log::LayerSlot::Langfuse, langfuse);
  // Flushing does not depend on the filter: both layers are off and are still reached. The
  // deadline has already come, but RecordingLayer ignores it.
  EXPECT_TRUE(log::flush_layers(std::chrono::steady_clock::now()));
  EXPECT_EQ(otlp->flushes, 1);
  EXPECT_EQ(langfuse->flushes, 1);
  // The subscriber lives as long as the process, so the slots are emptied to keep these layers out
  // of later tests.
  log::set_layer(log::LayerSlot::Otlp, nullptr);
  log::set_layer(log::LayerSlot::Langfuse, nullptr);
  EXPECT_TRUE(log::flush_layers(std::chrono::steady_clock::now()));
  EXPECT_EQ(otlp->flushes, 1);
}

}  // namespace
}  // namespace vornex::rt
