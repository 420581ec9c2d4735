#pragma once
#include "tests/support/RenderServerPort.h"
#include "tests/support/StandInServer.h"
#include "tests/support/TempHome.h"

#include <memory>

namespace sorvel::test
{
// The stand-in render server serving a voice list of the test's own, on the port the
// processors reach while it lives. With ownOutput it writes its audio into `output`.
struct ServerWithVoices
{
    explicit ServerWithVoices (const char* voicesJson, bool ownOutput = false)
    {
        data.file ("voices.json").replaceWithText (voicesJson);
        juce::StringArray arguments { "--data", data.path().getFullPathName() };
        if (ownOutput)
            arguments.addArray ({ "--output", output.path().getFullPathName() });
        server = std::make_unique<StandInServer> (arguments);
        started = server->start();
        port = std::make_unique<PortGuard> (server->port());
    }

    TempDir data, output;
    std::unique_ptr<StandInServer> server;
    std::unique_ptr<PortGuard> port;
    bool started = false;
};
} // namespace sorvel::test
