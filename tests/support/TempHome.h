#pragma once
#include <juce_core/juce_core.h>

namespace sorvel::test
{
// Points HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME and XDG_DATA_HOME at a fresh temporary folder for its
// lifetime (and clears XDG_DESKTOP_DIR), so that "~" paths never touch the real home folder.
// The desktop is ~/Desktop unless a test writes ~/.config/user-dirs.dirs.
class TempHome
{
public:
    TempHome();
    ~TempHome();

    juce::File home() const { return dir; }
    juce::File file (const juce::String& relative) const { return dir.getChildFile (relative); }

private:
    juce::File dir;
    juce::StringPairArray saved;
    juce::StringArray unset;

    JUCE_DECLARE_NON_COPYABLE (TempHome)
};

// A fresh temporary folder, deleted with its contents at destruction.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    juce::File path() const { return dir; }
    juce::File file (const juce::String& relative) const { return dir.getChildFile (relative); }

private:
    juce::File dir;
    JUCE_DECLARE_NON_COPYABLE (TempDir)
};

// The names of what a folder holds, sorted and joined by spaces.
juce::String childNames (const juce::File& folder);

// Folder of the build tree and of the sources, from the environment ctest sets.
juce::File buildDir();
juce::File sourceDir();
juce::File fixture (const juce::String& relative);
} // namespace sorvel::test
