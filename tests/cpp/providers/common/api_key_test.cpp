// API-key resolution: explicit keys, the empty key, the environment table.
#include "providers/common/api_key.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vornex::providers {
namespace {

// Holds one environment variable in a known state for a scope. The destructor removes the
// variable; it does not put back a value that was there before. The environment belongs to the
// whole process, so two guards for one name must not overlap.
struct EnvGuard {
  std::string name;
  explicit EnvGuard(std::string n, const char* value) : name(std::move(n)) {
    // Null and "" are different set-ups: null removes the variable, "" sets it to an empty value.
    if (value) {
      ::setenv(name.c_str(), value, 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  ~EnvGuard() { ::unsetenv(name.c_str()); }
};

TEST(EnvVarForProvider, ExactNamesOnly) {
  EXPECT_EQ(env_var_for_provider("openai"), "OPENAI_API_KEY");
  EXPECT_EQ(env_var_for_provider("bedrock"), "AWS_ACCESS_KEY_ID");
  EXPECT_EQ(env_var_for_provider("azure"), "AZURE_OPENAI_API_KEY");
  // Names are matched by exact case, so "OpenAI" finds nothing although "openai" does.
  EXPECT_EQ(env_var_for_provider("OpenAI"), std::nullopt);
  EXPECT_EQ(env_var_for_provider("my-gateway"), std::nullopt);
}

TEST(ResolveApiKey, ExplicitKeyWinsAndIsNotTrimmed) {
  // The variable holds another value, so a key taken from the wrong source would show.
  EnvGuard env("OPENAI_API_KEY", "from-env");
  EXPECT_EQ(resolve_api_key("openai", std::string(" sk-1 ")).value(), " sk-1 ");
}

TEST(ResolveApiKey, EmptyExplicitKeyMeansNoKeyAndNeverReadsTheEnvironment) {
  EnvGuard env("OPENAI_API_KEY", "real-key-for-the-real-service");
  EXPECT_EQ(resolve_api_key("openai", std::string()).value(), "");
  // An empty key succeeds even for a provider without a known variable, whereas an absent key
  // fails there.
  EXPECT_EQ(resolve_api_key("no-such-provider", std::string()).value(), "");
}

TEST(ResolveApiKey, AbsentKeyReadsTheVariableNow) {
  {
    // This guard ends before the next one sets g2. A value cached from the first lookup would come
    // back as g1 below.
    EnvGuard env("GROQ_API_KEY", "g1");
    EXPECT_EQ(resolve_api_key("groq", std::nullopt).value(), "g1");
  }
  EnvGuard env("GROQ_API_KEY", "g2");
  EXPECT_EQ(resolve_api_key("groq", std::nullopt).value(), "g2");
}

// An unset variable, an empty one and one whose bytes are not UTF-8 give the same message. A
// provider missing from the table gets a different text, with no variable to name.
TEST(ResolveApiKey, Failures) {
  struct Case {
    const char* provider;
    const char* env_value;  // for the provider's variable, when it has one
    const char* message;
  } cases[] = {
      {"openai", nullptr,
       "authentication failed: no API key for openai: set the OPENAI_API_KEY environment "
       "variable or pass api_key in options"},
      {"openai", "",
       "authentication failed: no API key for openai: set the OPENAI_API_KEY environment "
       "variable or pass api_key in options"},
      {"openai", "\xff\xfe",
       "authentication failed: no API key for openai: set the OPENAI_API_KEY environment "
       "variable or pass api_key in options"},
      {"OpenAI", nullptr,
       "authentication failed: no API key for OpenAI: pass api_key in options (no known "
       "environment variable for this provider)"},
  };
  for (const auto& c : cases) {
    // Set for the "OpenAI" row as well, where it has no effect on the lookup.
    EnvGuard env("OPENAI_API_KEY", c.env_value);
    auto key = resolve_api_key(c.provider, std::nullopt);
    ASSERT_FALSE(key) << c.provider;
    EXPECT_EQ(key.error().kind(), llm::ErrorKind::Auth);
    EXPECT_EQ(key.error().message(), c.message);
  }
}

}  // namespace
}  // namespace vornex::providers
