/*
 * Builds a tab controller for each output and tracks which index is selected, starting at 0.
 * Clicks, and refreshes that hide the selected tab, come back through selectOutput(), which moves
 * the highlight and then tells the listeners. The outputs are kept in m_outputs because the tab
 * controllers hold them only as raw pointers.
 */
#include "client/ui/device/OutputTabsController.h"

#include "client/model/Device.h"

OutputTabsController::OutputTabsController(std::vector<std::shared_ptr<Output>> outputs) : m_outputs(std::move(outputs))
{
    for (std::size_t k = 0; k < m_outputs.size(); ++k)
    {
        auto tab = std::make_shared<OutputTabController>(this, m_outputs[k].get(), static_cast<int>(k));
        m_tabs.push_back(tab);
        m_view.addTab(tab->getTab());
        tab->setSelected(static_cast<int>(k) == m_selected);
    }
    if (!m_outputs.empty())
        if (const auto device = m_outputs.front()->getDevice())
            for (const auto& input : device->getInputs())
                if (const auto& available = input->getAvailable())
                    m_availableWatches.emplace_back(available, [this] {
                        for (const auto& tab : m_tabs)
                            tab->refresh();
                    });
}

OutputTabsController::~OutputTabsController()
{
    // The availability watches go first because their callbacks walk m_tabs; the tabs follow while
    // the view showing them still exists.
    m_availableWatches.clear();
    m_tabs.clear();
}

void OutputTabsController::addListener(SelectedOutputListener* listener)
{
    Listenable<SelectedOutputListener>::addListener(listener);
    if (listener && !m_tabs.empty())
        listener->selectedOutputChanged(getSelectedOutput());
}

Output* OutputTabsController::getSelectedOutput() const
{
    return m_selected >= 0 && static_cast<std::size_t>(m_selected) < m_tabs.size()
               ? m_tabs[static_cast<std::size_t>(m_selected)]->getOutput()
               : nullptr;
}

void OutputTabsController::selectOutput(int index)
{
    if (index == m_selected || index < 0 || static_cast<std::size_t>(index) >= m_tabs.size())
        return;
    if (static_cast<std::size_t>(m_selected) < m_tabs.size())
        m_tabs[static_cast<std::size_t>(m_selected)]->setSelected(false);
    // Set before the listeners are called, so getSelectedIndex() and getSelectedOutput() already
    // give the new choice.
    m_selected = index;
    m_tabs[static_cast<std::size_t>(index)]->setSelected(true);
    call(&SelectedOutputListener::selectedOutputChanged, getSelectedOutput());
}
