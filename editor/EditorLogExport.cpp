/*
 * Runs the log archive export on a detached worker and reports the outcome to the page as
 * LogsExported. Two records track a running export. The editor's atomic flag stops a second start.
 * The processor's logExportState, held under logExportLock, keeps the running state and the last
 * result so that a page can ask for them later.
 */
#include "editor/LogExport.h"
#include "editor/PluginEditor.h"

#include "plugin/DetachedWorkers.h"

#include <mutex>

namespace
{
// The text goes under "path" on success and under "error" otherwise.
juce::var outcomeMessage (bool success, const juce::String& text)
{
    auto* o = new juce::DynamicObject();
    o->setProperty ("type", "LogsExported");
    o->setProperty ("success", success);
    o->setProperty (success ? "path" : "error", text);
    return juce::var (o);
}
} // namespace

void SorvelAudioProcessorEditor::exportLogsAsyncHeadless()
{
    // A request made during an export starts nothing and only tells the page that one is still
    // running.
    if (logsExportInProgress.exchange (true))
    {
        auto* o = new juce::DynamicObject();
        o->setProperty ("type", "LogsExportState");
        o->setProperty ("inProgress", true);
        post (juce::var (o));
        return;
    }

    {
        const std::lock_guard<std::mutex> lock (processorRef.logExportLock);
        processorRef.logExportState.inProgress = true;
    }

    // Resolved here, so that the worker touches only the file system.
    const auto source = sorvel::logSourceFolder();
    const auto desktop = juce::File::getSpecialLocation (juce::File::userDesktopDirectory);
    juce::WeakReference<SorvelAudioProcessorEditor> weak (this);

    const bool started = sorvel::DetachedWorkers::start ([weak, source, desktop]
    {
        const auto outcome = sorvel::exportLogArchive (source, desktop, juce::Time::getCurrentTime());
        juce::MessageManager::callAsync ([weak, outcome]
        {
            auto* editor = weak.get();
            if (editor == nullptr)
                return;
            editor->logsExportInProgress = false;
            {
                const std::lock_guard<std::mutex> lock (editor->processorRef.logExportLock);
                auto& state = editor->processorRef.logExportState;
                state.inProgress = false;
                state.hasResult = true;
                state.success = outcome.success;
                state.message = outcome.message;
            }
            editor->post (outcomeMessage (outcome.success, outcome.message));
        });
    });

    // No reply is queued without a worker, so both records are cleared here. Otherwise every later
    // export would be refused and the stored state would stay in progress.
    if (! started)
    {
        juce::Logger::writeToLog ("[LogExport] Could not start the export worker");
        logsExportInProgress = false;
        const std::lock_guard<std::mutex> lock (processorRef.logExportLock);
        processorRef.logExportState.inProgress = false;
    }
}
