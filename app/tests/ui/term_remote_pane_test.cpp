// A remote pane's terminal fed by its session's updates, and its input paths.

#include <korvan/app/ui/term_remote.hpp>

#include <gtest/gtest.h>

namespace korvan::app {
namespace {

class Input final : public RemoteInput {
public:
    std::expected<void, RemoteError> send_input(std::string_view bytes) override {
        if (backlog) {
            return std::unexpected(
                RemoteError::refused(RemoteError::Refusal::InputBacklog,
                                     RemoteError::of(std::string(remote::input_backlog_text))));
        }
        if (refuse) {
            // Even a text that reads like the backlog's is not one: only the typed refusal is.
            return std::unexpected(RemoteError::of(std::string(remote::input_backlog_text)));
        }
        writes.emplace_back(bytes);
        return {};
    }
    std::expected<void, RemoteError> resize(std::uint16_t, std::uint16_t) override { return {}; }
    bool refuse = false;
    bool backlog = false;
    std::vector<std::string> writes;
};

RemotePane pane_over(std::shared_ptr<RemoteTerminalSlot> slot) {
    auto core = RemotePane::create_core(slot);
    EXPECT_TRUE(core.has_value());
    return RemotePane{std::move(*core), std::move(slot), SessionStatus{}, std::nullopt, nullptr};
}

TEST(RemotePane, UpdatesResetAndFeedTheTerminal) {
    RemotePane pane = pane_over(std::make_shared<RemoteTerminalSlot>(80, 24));
    EXPECT_EQ(pane.apply_update(RemotePaneUpdate::Reset{100, 30}),
              RemoteSessionEvent{RemoteSessionEvent::Reset{}});
    EXPECT_EQ(pane.apply_update(RemotePaneUpdate::Replay{"abc"}),
              RemoteSessionEvent{RemoteSessionEvent::Fed{false}});
    EXPECT_EQ(pane.apply_update(RemotePaneUpdate::Output{"\r\n"}),
              RemoteSessionEvent{RemoteSessionEvent::Fed{true}});
    EXPECT_EQ(pane.core.grid_size().cols, 100U);
    EXPECT_EQ(pane.core.grid_size().rows, 30U);
    auto rows = pane.core.screen_lines();
    ASSERT_TRUE(rows.has_value());
    ASSERT_FALSE(rows->empty());
    EXPECT_TRUE((*rows)[0].starts_with("abc"));
    // A Mac that reports an empty grid still leaves the pane a terminal to draw.
    ASSERT_TRUE(pane.apply_update(RemotePaneUpdate::Reset{0, 0}).has_value());
    EXPECT_EQ(pane.core.grid_size().cols, 2U);
    EXPECT_EQ(pane.core.grid_size().rows, 1U);
    EXPECT_EQ(pane.apply_update(RemotePaneUpdate::Retarget{"7"}),
              RemoteSessionEvent{RemoteSessionEvent::Retargeted{"7"}});
    EXPECT_EQ(pane.apply_update(RemotePaneUpdate::Ended{}),
              RemoteSessionEvent{RemoteSessionEvent::Ended{}});
}

TEST(RemotePane, InputIsRefusedWithoutAnAttachAndWhenTheInputFails) {
    auto slot = std::make_shared<RemoteTerminalSlot>(80, 24);
    RemotePane pane = pane_over(slot);
    EXPECT_FALSE(pane.send_input(""));
    EXPECT_FALSE(pane.send_input("x"));
    auto input = std::make_shared<Input>();
    slot->attach_input(input, 80, 24);
    EXPECT_TRUE(pane.send_input(""));
    EXPECT_TRUE(pane.send_input("ok"));
    EXPECT_EQ(input->writes, std::vector<std::string>{"ok"});
    // A refused write is reported, not answered as sent; a paste tells a spent input budget
    // from a lost attachment.
    EXPECT_EQ(pane.paste("p1"), RemotePasteResult::Done);
    input->backlog = true;
    EXPECT_EQ(pane.paste("p2"), RemotePasteResult::Busy);
    input->backlog = false;
    input->refuse = true;
    EXPECT_FALSE(pane.send_input("lost"));
    EXPECT_EQ(pane.paste("p3"), RemotePasteResult::NotAttached);
    EXPECT_EQ(input->writes, (std::vector<std::string>{"ok", "p1"}));
    slot->close();
    EXPECT_FALSE(pane.send_input(""));
    EXPECT_EQ(pane.paste("x"), RemotePasteResult::NotAttached);
}

} // namespace
} // namespace korvan::app
