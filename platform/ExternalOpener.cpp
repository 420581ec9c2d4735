/*
 * Checks web URLs and hands a URL or path to an xdg-open found on PATH, started in a detached
 * grandchild so the caller never waits for it. openExternally first consults a process-wide test
 * hook under openerLock, then finds the opener with findOnPath and launches it with spawnDetached.
 * isOpenableWebUrl stands apart and is not called by openExternally.
 */
#include "platform/ExternalOpener.h"

#include "platform/OutsideInput.h"

#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace sorvel::platform
{
namespace
{
std::mutex openerLock;
std::function<bool (const juce::String&)> openerForTesting;

bool isUrlCharacter (juce::juce_wchar c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return juce::String ("-._~:/?#[]@!$&'()*+,;=%").containsChar (c);
}

bool isHexDigit (juce::juce_wchar c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

juce::String findOnPath (const juce::String& name)
{
    // Read as bytes rather than through JUCE, which makes a String of them unchecked: an entry
    // that is not UTF-8 is passed over.
    const char* const variable = std::getenv ("PATH");
    // With PATH unset, the usual system folders are searched. Entries that are empty, relative or
    // not valid UTF-8 become a non-absolute path and are skipped, so the current folder is never
    // searched.
    std::istringstream entries (variable != nullptr ? variable : "/usr/local/bin:/usr/bin:/bin");
    for (std::string entry; std::getline (entries, entry, ':');)
    {
        const auto dir = textFromSystem (entry.c_str()).value_or (juce::String());
        if (! juce::File::isAbsolutePath (dir))
            continue;
        const auto candidate = juce::File (dir).getChildFile (name);
        // The first entry holding a readable, executable regular file wins, in PATH order.
        if (candidate.existsAsFile() && candidate.hasReadAccess() && ::access (candidate.getFullPathName().toRawUTF8(), X_OK) == 0)
            return candidate.getFullPathName();
    }
    return {};
}

// The opener outlives this call: a short-lived middle child starts it and exits at once, so
// the opener is adopted by init and nothing here waits for it.
bool spawnDetached (const juce::String& program, const juce::String& argument)
{
    // Everything the children need is prepared before fork: after it, only async-signal-safe
    // calls are made.
    const std::string programText = program.toStdString();
    const std::string argumentText = argument.toStdString();
    char* const argv[] = { const_cast<char*> (programText.c_str()), const_cast<char*> (argumentText.c_str()), nullptr };

    const pid_t middle = ::fork();
    if (middle < 0)
        return false;

    if (middle == 0)
    {
        const pid_t opener = ::fork();
        if (opener == 0)
        {
            ::setsid();
            ::execv (programText.c_str(), argv);
            ::_exit (127);
        }
        ::_exit (opener < 0 ? 1 : 0);
    }

    // Only the middle child is reaped, retrying on EINTR. It exits 0 when the second fork
    // succeeded and 1 when it failed. An execv failure in the grandchild (exit 127) is not seen
    // here, so true means the grandchild was forked, not that execv succeeded.
    int status = 0;
    while (::waitpid (middle, &status, 0) < 0 && errno == EINTR) {}
    return WIFEXITED (status) && WEXITSTATUS (status) == 0;
}
} // namespace

bool isOpenableWebUrl (const juce::String& url, juce::String* reasonRefused)
{
    auto refuse = [reasonRefused] (const char* reason)
    {
        if (reasonRefused != nullptr)
            *reasonRefused = reason;
        return false;
    };

    if (url.isEmpty())
        return refuse ("empty URL");
    if (url.getNumBytesAsUTF8() > 2048)
        return refuse ("longer than 2048 bytes");

    for (auto p = url.getCharPointer(); ! p.isEmpty(); ++p)
        if (! isUrlCharacter (*p))
            return refuse ("character not allowed in a URL");

    // Each '%' needs two hex digits after it: "a%2F" passes, while "a%2" or "%zz" is refused.
    for (int i = 0; i < url.length(); ++i)
        if (url[i] == '%' && ! (i + 2 < url.length() && isHexDigit (url[i + 1]) && isHexDigit (url[i + 2])))
            return refuse ("malformed percent escape");

    const auto lower = url.toLowerCase();
    const int schemeLength = lower.startsWith ("https://") ? 8 : lower.startsWith ("http://") ? 7 : 0;
    if (schemeLength == 0)
        return refuse ("not an http or https URL");

    auto authority = url.substring (schemeLength);
    for (auto end : { '/', '?', '#' })
        authority = authority.upToFirstOccurrenceOf (juce::String::charToString (end), false, false);
    authority = authority.fromLastOccurrenceOf ("@", false, false);
    const auto host = authority.startsWithChar ('[') ? authority.upToFirstOccurrenceOf ("]", false, false).substring (1)
                                                      : authority.upToFirstOccurrenceOf (":", false, false);
    if (host.isEmpty())
        return refuse ("no host");

    return true;
}

bool openExternally (const juce::String& target)
{
    {
        // The hook runs with the lock held, so it must not call setExternalOpenerForTesting. It
        // also receives empty targets, which the real path refuses below.
        const std::lock_guard<std::mutex> lock (openerLock);
        if (openerForTesting)
            return openerForTesting (target);
    }

    if (target.isEmpty())
        return false;

    const auto opener = findOnPath ("xdg-open");
    if (opener.isEmpty())
        return false;
    return spawnDetached (opener, target);
}

void setExternalOpenerForTesting (std::function<bool (const juce::String&)> opener)
{
    const std::lock_guard<std::mutex> lock (openerLock);
    openerForTesting = std::move (opener);
}
} // namespace sorvel::platform
