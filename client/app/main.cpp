// Sonavir's entry: JUCE's standard GUI application sequence.
#include "client/app/QuindelControlApplication.h"

int main(int argc, char* argv[])
{
    juce::JUCEApplicationBase::createInstance = &createApplication;
    return juce::JUCEApplicationBase::main(argc, const_cast<const char**>(argv));
}
