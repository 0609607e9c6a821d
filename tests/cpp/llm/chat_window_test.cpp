// Token estimate and eviction of the chat window.
#include "llm/chat_window.h"

#include <gtest/gtest.h>

namespace vornex::llm {
namespace {

// Makes a text message of an exact byte length, because the token estimate depends on length and
// not on content.
ChatMessage msg(Role role, std::size_t bytes, char fill = 'x') {
  return {role, std::string(bytes, fill)};
}

// The text is dereferenced unchecked, so use this only on windows whose messages all hold text.
std::vector<std::string> texts(const ChatWindow& w) {
  std::vector<std::string> out;
  for (const auto& m : w.messages()) out.push_back(*message_content_text(m.content));
  return out;
}

TEST(ChatWindow, EstimateTable) {
  struct Case {
    std::size_t bytes;
    std::uint64_t tokens;  // of the whole window holding this one message
  };
  // The numbers fit 3 tokens for the window, 4 per message and one per 3.5 bytes, rounded up. For
  // 8 bytes, 8 / 3.5 = 2.3 gives 3, so the message costs 7.
  const Case cases[] = {{0, 3 + 4}, {7, 3 + 6}, {8, 3 + 7}, {16, 3 + 9}, {6, 3 + 6}};
  for (const auto& c : cases) {
    ChatWindow w(1000);
    w.add(msg(Role::User, c.bytes));
    EXPECT_EQ(w.token_count(), c.tokens) << c.bytes;
  }
  ChatWindow w(1000);
  // An image without text adds only the 4 tokens every message costs.
  w.add({Role::User, ImageContent{source::Url{"u"}, std::nullopt}});
  EXPECT_EQ(w.token_count(), 3u + 4u);
}

TEST(ChatWindow, NewAndBudget) {
  ChatWindow w(20);
  EXPECT_EQ(w.token_count(), 3u);
  EXPECT_EQ(w.remaining_tokens(), 17u);
  // The empty window already counts 3 tokens, more than this budget of 2; the remainder stops at 0
  // instead of wrapping.
  EXPECT_EQ(ChatWindow(2).remaining_tokens(), 0u);

  // 16 bytes cost 4 + 5 = 9 and 6 bytes cost 4 + 2 = 6, so the window holds 3 + 9 + 6 = 18.
  w.add(msg(Role::System, 16));
  w.add(msg(Role::User, 6));
  EXPECT_EQ(w.token_count(), 18u);
  EXPECT_EQ(w.remaining_tokens(), 2u);
  EXPECT_EQ(w.repr(), "ChatWindow(messages=2, tokens=18)");

  // Clearing removes system messages too, although eviction spares them; the budget stays.
  w.clear();
  EXPECT_EQ(w.token_count(), 3u);
  EXPECT_EQ(w.max_tokens(), 20u);
  EXPECT_EQ(w.size(), 0u);
}

TEST(ChatWindow, EvictsOldestNonSystemAndKeepsOrder) {
  ChatWindow w(30);
  w.add({Role::User, std::string("u1")});       // 5
  w.add({Role::System, std::string("sys")});    // 5
  w.add({Role::Assistant, std::string("a1")});  // 5
  w.add({Role::User, std::string("u2")});       // 5  -> 3 + 20 = 23
  EXPECT_EQ(w.size(), 4u);
  // Dropping u1 frees 5 tokens, and 31 - 5 = 26 fits the budget of 30, so eviction stops after one
  // message.
  w.add(msg(Role::User, 14));  // 8  -> 31: drop u1
  EXPECT_EQ(texts(w), (std::vector<std::string>{"sys", "a1", "u2", std::string(14, 'x')}));
  EXPECT_LE(w.token_count(), 30u);
}

TEST(ChatWindow, NewMessageEvictedWhenSystemAloneExceedsBudget) {
  ChatWindow w(10);
  w.add(msg(Role::System, 35));  // 4 + 10: over budget, but system messages stay
  EXPECT_EQ(w.size(), 1u);
  // The new message is the only one that may be evicted, so it goes at once. Eviction then has to
  // end with the window still at 17 tokens against a budget of 10.
  w.add(msg(Role::User, 1, 'u'));
  EXPECT_EQ(texts(w), (std::vector<std::string>{std::string(35, 'x')}));
}

}  // namespace
}  // namespace vornex::llm
