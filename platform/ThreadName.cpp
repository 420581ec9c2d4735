/*
 * Names the calling thread in the system's list, cut to 15 UTF-8 bytes plus its terminator.
 */
#include "platform/ThreadName.h"
#include <pthread.h>

namespace sorvel::platform
{
void nameCurrentThread (const juce::String& name)
{
    char cut[16] = {};
    name.copyToUTF8 (cut, sizeof (cut));
    ::pthread_setname_np (::pthread_self(), cut);
}
} // namespace sorvel::platform
