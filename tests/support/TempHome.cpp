/*
 * Creates uniquely named temporary folders and redirects the home and XDG variables into one of
 * them. TempHome records each variable's prior value, or its absence, before overriding it and
 * restores exactly that on destruction. It also resolves the build and source folders from
 * environment variables, with compile-time defaults as fallback.
 */
#include "tests/support/TempHome.h"
#include <cstdlib>

namespace sorvel::test
{
namespace
{
juce::File makeTempFolder (const juce::String& prefix)
{
    auto base = juce::File::getSpecialLocation (juce::File::tempDirectory);
    for (;;)
    {
        // A random 64-bit hex suffix is retried until an unused folder can be created, so
        // concurrent test programs get distinct folders.
        auto f = base.getChildFile (prefix + juce::String::toHexString (juce::Random::getSystemRandom().nextInt64()));
        if (! f.exists() && f.createDirectory())
            return f;
    }
}

const char* const kVars[] = { "HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_DESKTOP_DIR" };
} // namespace

TempHome::TempHome() : dir (makeTempFolder ("sorvel-home-"))
{
    for (auto* v : kVars)
    {
        // An unset variable is remembered separately so that the destructor unsets it again
        // instead of setting it to an empty string.
        if (auto* old = std::getenv (v))
            saved.set (v, old);
        else
            unset.add (v);
    }
    ::setenv ("HOME", dir.getFullPathName().toRawUTF8(), 1);
    ::setenv ("XDG_CONFIG_HOME", dir.getChildFile (".config").getFullPathName().toRawUTF8(), 1);
    ::setenv ("XDG_CACHE_HOME", dir.getChildFile (".cache").getFullPathName().toRawUTF8(), 1);
    ::setenv ("XDG_DATA_HOME", dir.getChildFile (".local/share").getFullPathName().toRawUTF8(), 1);
    // JUCE finds the desktop only through ~/.config/user-dirs.dirs or ~/Desktop, never this
    // variable: it is cleared so that nothing seems to depend on it.
    ::unsetenv ("XDG_DESKTOP_DIR");
}

TempHome::~TempHome()
{
    for (auto& k : saved.getAllKeys())
        ::setenv (k.toRawUTF8(), saved[k].toRawUTF8(), 1);
    for (auto& k : unset)
        ::unsetenv (k.toRawUTF8());
    dir.deleteRecursively();
}

TempDir::TempDir() : dir (makeTempFolder ("sorvel-tmp-")) {}
TempDir::~TempDir() { dir.deleteRecursively(); }

juce::String childNames (const juce::File& folder)
{
    juce::StringArray names;
    for (const auto& f : folder.findChildFiles (juce::File::findFilesAndDirectories, false, "*"))
        names.add (f.getFileName());
    // sort(false) sorts case-sensitively and makes the result independent of directory order:
    // children b and a give "a b".
    names.sort (false);
    return names.joinIntoString (" ");
}

juce::File buildDir()
{
    if (auto* p = std::getenv ("SORVEL_BUILD_DIR"))
        return juce::File (p);
    // SORVEL_DEFAULT_BUILD_DIR is a compile-time macro, used when the environment does not name a
    // build folder.
    return juce::File (SORVEL_DEFAULT_BUILD_DIR);
}

juce::File sourceDir()
{
    if (auto* p = std::getenv ("SORVEL_SOURCE_DIR"))
        return juce::File (p);
    return juce::File (SORVEL_DEFAULT_SOURCE_DIR);
}

juce::File fixture (const juce::String& relative)
{
    return sourceDir().getChildFile ("tests/fixtures").getChildFile (relative);
}
} // namespace sorvel::test
