// Turns an enciphered log file back into text, one message per line, with the build's key.
#include "plugin/EncryptedFileLogger.h"
#include "tools/logreader/LogDecode.h"
#include <iostream>

int main (int argc, char** argv)
{
    // A wrong argument count exits with 2, which is kept apart from the 1 used for missing,
    // unreadable or partly unreadable files.
    if (argc != 2)
    {
        std::cerr << "usage: sorvel-logreader <log file>\n";
        return 2;
    }

    // A relative path resolves against the current directory, and an absolute path is used as
    // given.
    juce::File file (juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]));
    if (! file.existsAsFile())
    {
        std::cerr << "sorvel-logreader: no such file: " << argv[1] << "\n";
        return 1;
    }

    const juce::BlowFish cipher (EncryptedFileLogger::kKey, EncryptedFileLogger::kKeyLength);
    juce::MemoryBlock bytes;
    if (! file.loadFileAsData (bytes))
    {
        std::cerr << "sorvel-logreader: cannot read " << argv[1] << "\n";
        return 1;
    }

    const auto decoded = sorvel::logfile::decodeLogBytes (bytes.getData(), bytes.getSize(), cipher, EncryptedFileLogger::kHeader);
    for (auto& message : decoded.messages)
        std::cout << message << "\n";

    const int bad = decoded.badLines;
    // Messages that did decode have already been printed, but a single bad line still makes the
    // exit status 1.
    if (bad > 0)
    {
        std::cerr << "sorvel-logreader: " << bad << " line(s) could not be read\n";
        return 1;
    }
    return 0;
}
