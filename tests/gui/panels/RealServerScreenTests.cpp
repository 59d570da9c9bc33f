// Panels under Xvfb against the real server with an emulated interface: a
// remote computer that subscribes appears as a request, and the user's
// clicks approve it, withdraw the approval and remove it, each shown only
// when the server's answer has come back; a gain-halo colour picked with the
// mouse is stored by the interface and echoed.

#include "client/model/Server.h"
#include "client/ui/panels/AuthorisationController.h"
#include "client/ui/panels/HaloSettingsController.h"
#include "tests/gui/panels/PanelScreenRig.h"
#include "tests/gui/panels/PanelWindowFixture.h"
#include "tests/support/ProtocolClient.h"
#include "tests/support/ReferenceModels.h"

#include <gtest/gtest.h>

using namespace paneltest;

namespace {

class ApprovalScreenTest : public PanelScreenTest
{
protected:
    AuthorisationView& view() { return static_cast<AuthorisationView&>(*m_controller->getView()); }
    std::string rowText()
    {
        if (view().getRows().empty())
            return "none";
        auto& row = *view().getRows().front();
        return row.getHostNameLabel().getText().toStdString() + "/" +
               row.getApproveButton().getButtonText().toStdString();
    }
    // What the remote client hears about itself.
    std::optional<std::string> remoteHears(const std::string& part)
    {
        return m_remote->receiveMatching([&](const std::string& text) { return text.find(part) != std::string::npos; });
    }

    ProgramLook m_look;
    std::unique_ptr<AuthorisationController> m_controller;
    std::unique_ptr<testsupport::ProtocolClient> m_remote;
};

} // namespace

TEST_F(ApprovalScreenTest, ARemoteComputerIsApprovedRejectedAndRemovedByClicks)
{
    auto device = connect(testsupport::kMoravelMD3.name);
    ASSERT_TRUE(device);
    auto server = device->getServer();
    ASSERT_TRUE(server);
    m_controller = std::make_unique<AuthorisationController>(server->getAuthorisation());
    juce::Component page;
    page.addAndMakeVisible(view());
    view().setBounds(0, 0, 295, 0);
    page.setSize(295, 160);
    show(page, 295, 160);
    EXPECT_EQ(view().getHeight(), 0);

    // Another computer (another client key) subscribes to the interface.
    m_remote = std::make_unique<testsupport::ProtocolClient>(tcpPort(*m_server));
    m_remote->keepAlive(); // the shipped time-out: it stays through the clicks
    m_remote->sendDetails("remote-laptop", "remote-laptop-key");
    m_remote->send("<device-subscribe devid=\"" + std::to_string(device->getId()) + "\" subscribe=\"true\"/>");
    ASSERT_TRUE(runUntil([&] { return rowText() == "remote-laptop/Approve"; })) << rowText();
    EXPECT_EQ(view().getHeight(), 97);
    auto& row = *view().getRows().front();
    screenshot("approval-request");

    EXPECT_FALSE(row.getRemoveButton().isVisible());

    clickCentre(row.getApproveButton());
    ASSERT_TRUE(runUntil([&] { return rowText() == "remote-laptop/Reject"; })) << rowText();
    EXPECT_TRUE(remoteHears("authorised=\"true\""));
    EXPECT_TRUE(row.getApproveButton().getToggleState());
    // The mouse rests on the row: its remove button shows.
    ASSERT_TRUE(runUntil([&] { return row.getRemoveButton().isVisible(); }));
    screenshot("approval-approved");

    clickCentre(row.getApproveButton());
    ASSERT_TRUE(runUntil([&] { return rowText() == "remote-laptop/Approve"; })) << rowText();
    EXPECT_TRUE(remoteHears("authorised=\"false\""));

    ASSERT_TRUE(runUntil([&] { return row.getRemoveButton().isVisible(); }));
    clickCentre(row.getRemoveButton());
    ASSERT_TRUE(runUntil([&] { return view().getRows().empty(); })) << rowText();
    EXPECT_EQ(view().getHeight(), 0);
    EXPECT_TRUE(remoteHears("remove=\"true\""));
    m_controller.reset();
}

TEST_F(PanelScreenTest, AHaloColourPickedWithTheMouseIsStoredByTheInterface)
{
    ProgramLook look;
    auto device = connect(testsupport::kQuindelQAUsb.name);
    ASSERT_TRUE(device);
    ASSERT_TRUE(device->getHaloSettings());
    device->subscribe();
    const auto& good = device->getHaloSettings()->getGoodMeterColour();
    const auto& preview = device->getHaloSettings()->getEnablePreviewMode();
    ASSERT_TRUE(preview);
    ASSERT_TRUE(runUntil([&] { return !good->getValue().empty(); }));
    HaloSettingsController halo(device->getHaloSettings());
    auto& view = halo.getHaloView();
    view.setSize(295, 130);
    show(view, 295, 130);
    auto* role = view.getRoleSwatch("Good");
    EXPECT_EQ(role->getColourName().toStdString(), good->getValue());
    screenshot("halo-panel-interface");

    clickCentre(*role);
    ASSERT_TRUE(runUntil([&] {
        return view.getPicker().getAlpha() == 1.0f &&
               !juce::Desktop::getInstance().getAnimator().isAnimating(&view.getPicker());
    }));
    HaloColourButton* target = nullptr;
    for (auto* swatch : view.getPicker().getSwatches())
        if (swatch->getColourName().toStdString() != good->getValue())
            target = swatch;
    ASSERT_NE(target, nullptr);
    const auto chosen = target->getColourName();
    clickCentre(*target);
    ASSERT_TRUE(runUntil([&] { return role->getColourName() == chosen; })) << role->getColourName();
    EXPECT_EQ(good->getValue(), chosen.toStdString());
    ASSERT_TRUE(runUntil([&] { return !view.isPicking() && view.getPicker().getAlpha() == 0.0f; }));
    screenshot("halo-panel-interface-chosen");

    // The picker shrank back under the resting pointer: the preview the pick
    // ended stays ended, in the sets sent and on the interface.
    catchUp();
    const auto previewItem = "<item id=\"" + std::to_string(preview->getId()) + "\" value=\"";
    std::string lastPreview;
    for (const auto& text : m_sent->sent)
        for (auto at = text.find(previewItem); at != std::string::npos; at = text.find(previewItem, at + 1))
            lastPreview =
                text.substr(at + previewItem.size(), text.find('"', at + previewItem.size()) - at - previewItem.size());
    EXPECT_EQ(lastPreview, "false");
    // A set sent now is echoed after everything sent before it.
    device->setNickname("Halo check");
    ASSERT_TRUE(runUntil([&] { return device->getNicknameValue() == "Halo check"; }));
    EXPECT_FALSE(preview->getValue());
}
