// The pricing entry's JSON form and the fixed conversion from an entry to a pricing.
#include "llm/model_info.h"

#include "json_rows.h"

namespace vornex::llm {
namespace {

using testing::run_rows;
using testing::text;
using testing::value;

TEST(PricingEntryJson, ReaderTable) {
  // Each row gives the input, the reader and the expected outcome, "ok" or the exact error. An
  // unknown key such as tier is ignored. The duplicate is reported at the closing quote of the
  // second key: 46 characters come before it and the quoted key takes 20, so column 66.
  run_rows({
      {R"({"input_per_million":1,"output_per_million":2.5})", value<PricingEntry>, "ok"},
      {R"({"input_per_million":1,"output_per_million":2,"per_image":null,"per_second":0.05,"tier":"x"})",
       value<PricingEntry>, "ok"},
      {R"({"input_per_million":1})", value<PricingEntry>, "missing field `output_per_million`"},
      {R"({"input_per_million":1,"output_per_million":2,"output_per_million":3})",
       text<PricingEntry>, "duplicate field `output_per_million` at line 1 column 66"},
  });
  auto entry = serde::from_json_text<PricingEntry>(
      R"({"input_per_million":1,"output_per_million":2,"per_image":null})");
  ASSERT_TRUE(entry);
  // A null per_image and an absent per_second both end up as nullopt.
  EXPECT_EQ(*entry, (PricingEntry{1.0, 2.0, std::nullopt, std::nullopt}));
}

TEST(PricingEntry, BecomesPricingWithBothTokenPrices) {
  // The set prices all differ, so swapped fields would show.
  EXPECT_EQ(model_pricing_from_entry({2.5, 10.0, std::nullopt, 0.05}),
            (ModelPricing{2.5, 10.0, std::nullopt, 0.05}));
}

}  // namespace
}  // namespace vornex::llm
