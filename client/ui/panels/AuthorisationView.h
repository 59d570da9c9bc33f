#pragma once

// The "Remote Devices" panel: one row per remote computer that asked the
// server for approval, with its host name, an "Approve"/"Reject" button that
// shows the state the server reported, and an "x" (shown while the mouse is
// over the row) that removes the request. Clicks only report; the rows
// change when the server's answer reaches the model.

#include "client/base/Listenable.h"
#include "client/ui/layout/StackContainer.h"
#include "client/ui/panels/SettingsPanel.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <string>
#include <vector>

class AuthorisationViewListener
{
public:
    virtual ~AuthorisationViewListener() = default;
    virtual void approveClicked(const std::string& hostName, const std::string& pairId) = 0;
    virtual void rejectClicked(const std::string& hostName, const std::string& pairId) = 0;
    virtual void removeClicked(const std::string& hostName, const std::string& pairId) = 0;
};

// One request as the panel shows it; authorised is 1 when approved.
struct AuthRequestData
{
    std::string pairId;
    std::string hostName;
    int authorised = 0;
};

class AuthorisationView;

class AuthRequestRow : public juce::Component, public juce::Button::Listener
{
public:
    explicit AuthRequestRow(AuthorisationView& owner);
    ~AuthRequestRow() override;

    void show(const AuthRequestData& request);
    void resized() override;
    void mouseEnter(const juce::MouseEvent& event) override;
    void mouseExit(const juce::MouseEvent& event) override;
    void buttonClicked(juce::Button* button) override;

    const std::string& getPairId() const { return m_pairId; }
    juce::Label& getHostNameLabel() { return m_hostName; }
    juce::TextButton& getApproveButton() { return m_approve; }
    juce::TextButton& getRemoveButton() { return m_remove; }

private:
    AuthorisationView* m_owner;
    std::string m_pairId;
    juce::Label m_hostName;
    juce::TextButton m_approve;
    juce::TextButton m_remove;
};

class AuthorisationView : public SettingsPanel, public Listenable<AuthorisationViewListener>
{
public:
    AuthorisationView();
    ~AuthorisationView() override;

    // Shows exactly these requests, in this order.
    void update(const std::vector<AuthRequestData>& requests);
    void resized() override;

    const std::vector<std::shared_ptr<AuthRequestRow>>& getRows() const { return m_rows; }
    juce::Label& getTitle() { return m_title; }

private:
    void layOut();

    juce::Label m_title;
    std::vector<std::shared_ptr<AuthRequestRow>> m_rows;
    StackContainer m_stack;
};
