// The remote-device approval panel headless, with the JUCE message loop: the
// rows follow the server's approval list, the panel's height follows the
// rows, and each click sends its approval answer and changes nothing until
// the server answers.

#include "client/model/Authorisation.h"
#include "client/ui/panels/AuthorisationController.h"
#include "tests/gui/panels/PanelModelHarness.h"
#include "tests/gui/support/HeadlessGui.h"

#include <gtest/gtest.h>

using namespace paneltest;
using namespace std::chrono_literals;

namespace {

std::string approval(const std::string& type, const std::string& host, const std::string& id, bool authorised,
                     bool remove = false)
{
    return "<approval type=\"" + type + "\" hostname=\"" + host + "\" id=\"" + id + "\" authorised=\"" +
           (authorised ? "true" : "false") + "\"" + (remove ? " remove=\"true\"" : "") + "/>";
}

struct ApprovalPanel : ::testing::Test
{
    ApprovalPanel() : harness("")
    {
        harness.server->getAuthorisation()->setLocalHostName("this-machine");
        controller = std::make_unique<AuthorisationController>(harness.server->getAuthorisation());
        controller->getView()->setSize(295, 0);
    }
    AuthorisationView& view() { return static_cast<AuthorisationView&>(*controller->getView()); }
    std::vector<std::string> shownHosts()
    {
        std::vector<std::string> hosts;
        for (const auto& row : view().getRows())
            hosts.push_back(row->getHostNameLabel().getText().toStdString() + "/" + row->getPairId() + "/" +
                            row->getApproveButton().getButtonText().toStdString());
        return hosts;
    }
    // The server's message, shown once the message loop has turned.
    void dispatch(const std::string& text)
    {
        harness.dispatch(text);
        ASSERT_TRUE(loop.runUntil([&] { return !controller->isRefreshPending(); }));
    }
    // The button's click, delivered by the message loop; the answer sent.
    std::string click(juce::Button& button)
    {
        button.triggerClick();
        loop.runUntil([&] { return !harness.sent.messages.empty(); }, 2s);
        const auto sent = harness.sent.take();
        return sent.size() == 1 ? sent.front() : "<" + std::to_string(sent.size()) + " messages>";
    }

    guitest::HeadlessGui loop;
    DeviceHarness harness;
    std::unique_ptr<AuthorisationController> controller;
};

} // namespace

TEST_F(ApprovalPanel, TakesNoRoomWithoutRequestsAndGrowsByARowPerRequest)
{
    EXPECT_EQ(view().getHeight(), 0);
    dispatch(approval("request", "laptop", "11", false));
    EXPECT_EQ(view().getHeight(), 97);
    EXPECT_EQ(view().getTitle().getText(), "Remote Devices");
    dispatch(approval("response", "tablet", "12", true));
    dispatch(approval("request", "desk", "13", false));
    EXPECT_EQ(view().getHeight(), 151);
    EXPECT_EQ(shownHosts(), (std::vector<std::string>{"laptop/11/Approve", "tablet/12/Reject", "desk/13/Approve"}));
    const auto& rows = view().getRows();
    for (std::size_t i = 0; i < rows.size(); ++i)
    {
        EXPECT_EQ(rows[i]->getBounds(), juce::Rectangle<int>(0, static_cast<int>(i) * 27, 247, 22));
        EXPECT_EQ(rows[i]->getApproveButton().getRight(), 247);
        EXPECT_EQ(rows[i]->getRemoveButton().getBounds(), juce::Rectangle<int>(0, 2, 20, 18));
        EXPECT_FALSE(rows[i]->getRemoveButton().isVisible());
    }
    // This machine's own record is never listed.
    dispatch(approval("response", "this-machine", "1", true));
    EXPECT_EQ(rows.size(), 3u);
}

// Another machine that happens to bear this machine's host name asks like
// any other; its listed entry follows the server's answers (approved,
// withdrawn, removed), while this machine's own record stays unlisted.
TEST_F(ApprovalPanel, AListedMachineOfThisHostNameFollowsTheAnswers)
{
    dispatch(approval("request", "this-machine", "21", false));
    EXPECT_EQ(shownHosts(), (std::vector<std::string>{"this-machine/21/Approve"}));
    dispatch(approval("response", "this-machine", "21", true));
    EXPECT_EQ(shownHosts(), (std::vector<std::string>{"this-machine/21/Reject"}));
    dispatch(approval("response", "this-machine", "1", true)); // this machine's own record
    dispatch(approval("response", "this-machine", "21", false));
    EXPECT_EQ(shownHosts(), (std::vector<std::string>{"this-machine/21/Approve"}));
    dispatch(approval("response", "this-machine", "21", false, true));
    EXPECT_TRUE(shownHosts().empty());
}

TEST_F(ApprovalPanel, EachButtonSendsItsAnswerAndTheRowWaitsForTheServer)
{
    dispatch(approval("request", "laptop", "11", false));
    auto& row = *view().getRows().front();
    EXPECT_EQ(click(row.getApproveButton()),
              "<approval type=\"response\" authorised=\"true\" hostname=\"laptop\" id=\"11\"/>\n");
    EXPECT_EQ(row.getApproveButton().getButtonText(), "Approve");
    EXPECT_FALSE(row.getApproveButton().getToggleState());
    // A second click before the answer sends again.
    EXPECT_EQ(click(row.getApproveButton()),
              "<approval type=\"response\" authorised=\"true\" hostname=\"laptop\" id=\"11\"/>\n");

    dispatch(approval("response", "laptop", "11", true));
    EXPECT_EQ(row.getApproveButton().getButtonText(), "Reject");
    EXPECT_EQ(click(row.getApproveButton()),
              "<approval type=\"response\" authorised=\"false\" hostname=\"laptop\" id=\"11\"/>\n");
    EXPECT_EQ(row.getApproveButton().getButtonText(), "Reject");

    EXPECT_EQ(click(row.getRemoveButton()),
              "<approval type=\"response\" authorised=\"false\" hostname=\"laptop\" id=\"11\" remove=\"true\"/>\n");
    EXPECT_EQ(view().getRows().size(), 1u);
    dispatch(approval("response", "laptop", "11", false, true));
    EXPECT_TRUE(view().getRows().empty());
    EXPECT_EQ(view().getHeight(), 0);
}

TEST_F(ApprovalPanel, WhenTheListShrinksTheRemainingRowsAreRefilledInOrder)
{
    dispatch(approval("request", "a", "1", false));
    dispatch(approval("response", "b", "2", true));
    dispatch(approval("request", "c", "3", false));
    auto* second = view().getRows()[1].get();
    dispatch(approval("response", "b", "2", false, true));
    EXPECT_EQ(shownHosts(), (std::vector<std::string>{"a/1/Approve", "c/3/Approve"}));
    // Row objects stay; the second one now shows the third request.
    EXPECT_EQ(view().getRows()[1].get(), second);
    EXPECT_FALSE(second->getApproveButton().getToggleState());
    EXPECT_EQ(view().getHeight(), 124);
    // Its click names the request it now shows.
    EXPECT_EQ(click(view().getRows()[1]->getApproveButton()),
              "<approval type=\"response\" authorised=\"true\" hostname=\"c\" id=\"3\"/>\n");
}

TEST(ApprovalPanelWithoutServer, StaysEmptyAndSendsNothing)
{
    guitest::HeadlessGui loop;
    AuthorisationController controller(nullptr);
    auto& view = static_cast<AuthorisationView&>(*controller.getView());
    view.setSize(295, 0);
    EXPECT_EQ(view.getHeight(), 0);
    EXPECT_TRUE(view.getRows().empty());
    controller.approveClicked("laptop", "11");
    controller.removeClicked("laptop", "11");
}

// Many remote computers asking at once: the panel is laid out once for the
// whole burst, not once per message.
TEST_F(ApprovalPanel, ABurstOfRequestsIsLaidOutOnce)
{
    struct Layouts : juce::ComponentListener
    {
        void componentMovedOrResized(juce::Component&, bool, bool resized) override { count += resized ? 1 : 0; }
        int count = 0;
    } layouts;
    view().addComponentListener(&layouts);
    for (int i = 0; i < 200; ++i)
        harness.dispatch(approval("request", "host-" + std::to_string(i), std::to_string(i), false));
    ASSERT_TRUE(loop.runUntil([&] { return !controller->isRefreshPending(); }));
    // The list keeps the newest 64 unapproved requests, as the server does.
    EXPECT_EQ(view().getRows().size(), Authorisation::kMaxUnapproved);
    EXPECT_EQ(view().getHeight(), 70 + 27 * static_cast<int>(Authorisation::kMaxUnapproved));
    EXPECT_EQ(layouts.count, 1);
    view().removeComponentListener(&layouts);
}
