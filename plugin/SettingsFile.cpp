#include "plugin/SettingsFile.h"
#include "platform/CheckedFileOutput.h"
#include "platform/OutsideInput.h"
#include "platform/XmlCheck.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace sorvel
{
namespace
{
constexpr const char* kRootTag = "PROPERTIES";
constexpr const char* kValueTag = "VALUE";

// A disk that is full or a folder that cannot be made stays so for a while: a failed save is
// tried again after this, not at once, and logs a line each time.
constexpr int kRetryDelayMs = 5000;

// JUCE's single-line writer writes an element that follows text at an indentation of 0, and
// at 0 it writes a null line break (strlen of null) before a child element that follows no
// text, after a last child that is an element, and when attributes wrap. A value holding such
// an element cannot be given back (JUCE's own loader dies on it).
bool writesOnOneLine (const juce::XmlElement& e, bool atZero)
{
    if (atZero && e.getNumAttributes() > 1) // the first attribute never wraps
        return false;
    bool lastWasText = false;
    for (auto* c = e.getFirstChildElement(); c != nullptr; c = c->getNextElement())
    {
        if (! c->isTextElement() && ((atZero && ! lastWasText) || ! writesOnOneLine (*c, lastWasText)))
            return false;
        lastWasText = c->isTextElement();
    }
    return ! (atZero && e.getFirstChildElement() != nullptr && ! lastWasText);
}

// The document in place whole or not at all: written to a temporary file beside the target,
// every byte of it on the disk, then renamed over the old file in one step. JUCE's file stream
// misses a write cut short at its last flush, and its move deletes the target first.
bool replaceWithDocument (const juce::File& target, const juce::XmlElement& doc, juce::String& whyNot)
{
    // Made each time: it may have been removed while the settings were open.
    const auto folder = target.getParentDirectory().createDirectory();
    if (folder.failed())
    {
        whyNot = "cannot make its folder: " + folder.getErrorMessage();
        return false;
    }

    juce::TemporaryFile temporary (target);
    {
        auto out = platform::openCheckedFileOutput (temporary.getFile());
        if (out == nullptr)
        {
            const auto error = errno;
            whyNot = "cannot create " + temporary.getFile().getFileName() + ": " + juce::String (std::strerror (error));
            return false;
        }
        doc.writeTo (*out, {});
        if (! out->closeSynced())
        {
            whyNot = out->getErrorText();
            return false;
        }
    }
    if (::rename (temporary.getFile().getFullPathName().toRawUTF8(), target.getFullPathName().toRawUTF8()) != 0)
    {
        const auto error = errno;
        whyNot = "cannot rename " + temporary.getFile().getFileName() + " into place: " + juce::String (std::strerror (error));
        return false;
    }
    return true;
}
} // namespace

std::optional<juce::StringPairArray> readSettingsValues (const juce::File& file, size_t maxBytes, juce::String& whyNot)
{
    juce::StringPairArray values (true);
    if (! file.exists())
        return values;

    juce::FileInputStream in (file);
    if (! in.openedOk())
    {
        whyNot = "cannot be opened";
        return std::nullopt;
    }
    juce::MemoryBlock bytes;
    if (! readAtMost (in, maxBytes, bytes))
    {
        whyNot = "is larger than " + juce::String ((juce::int64) maxBytes) + " bytes";
        return std::nullopt;
    }
    const auto text = platform::checkedSettingsText (bytes, whyNot);
    if (! text)
        return std::nullopt;

    // The whole checked text at once: JUCE's reader of a file first parses a cut-off head of it,
    // where a character split at the cut runs it past its buffer.
    const auto doc = juce::parseXML (*text);
    if (doc == nullptr || ! doc->hasTagName (kRootTag))
    {
        whyNot = "is not a settings document";
        return std::nullopt;
    }
    for (auto* e : doc->getChildWithTagNameIterator (kValueTag))
    {
        const auto name = e->getStringAttribute ("name");
        if (name.isEmpty())
            continue;
        // A value that looked like XML is kept by JUCE's writer as a child element.
        if (auto* child = e->getFirstChildElement())
        {
            if (! writesOnOneLine (*child, false))
            {
                whyNot = "holds a value that cannot be read";
                return std::nullopt;
            }
            values.set (name, child->toString (juce::XmlElement::TextFormat().singleLine().withoutHeader()));
        }
        else
            values.set (name, e->getStringAttribute ("val"));
    }
    return values;
}

//==============================================================================
SettingsFile::SettingsFile (const juce::File& f, int millisecondsBeforeSaving)
    : juce::PropertySet (true), file (f), saveDelayMs (millisecondsBeforeSaving)
{
}

SettingsFile::~SettingsFile()
{
    const juce::ScopedLock sl (getLock());
    stopTimer();
    // The last try: nothing is left to try again.
    if (needsWriting && file != juce::File())
        writeFile();
}

bool SettingsFile::save()
{
    const juce::ScopedLock sl (getLock());
    stopTimer();
    if (file == juce::File())
        return false;
    if (writeFile())
        return true;
    if (saveDelayMs >= 0)
        startTimer (juce::jmax (saveDelayMs, kRetryDelayMs));
    return false;
}

bool SettingsFile::writeFile()
{
    juce::XmlElement doc (kRootTag);
    const auto& all = getAllProperties();
    for (int i = 0; i < all.size(); ++i)
    {
        auto* e = doc.createNewChildElement (kValueTag);
        e->setAttribute ("name", all.getAllKeys()[i]);
        e->setAttribute ("val", all.getAllValues()[i]);
    }
    juce::String whyNot;
    needsWriting = ! replaceWithDocument (file, doc, whyNot);
    if (needsWriting)
        juce::Logger::writeToLog ("[Settings] Could not save " + file.getFullPathName() + ": " + whyNot);
    return ! needsWriting;
}

bool SettingsFile::saveIfNeeded()
{
    const juce::ScopedLock sl (getLock());
    return ! needsWriting || save();
}

void SettingsFile::propertyChanged()
{
    const juce::ScopedLock sl (getLock());
    needsWriting = true;
    if (saveDelayMs > 0)
        startTimer (saveDelayMs);
    else if (saveDelayMs == 0)
        saveIfNeeded();
}

void SettingsFile::timerCallback()
{
    saveIfNeeded();
}
} // namespace sorvel
