/*
 * Decodes a rendered WAV file into a float buffer without a general-purpose reader.
 * decodeRenderedWav checks the RIFF/WAVE head, then walks the chunk list once to confirm that
 * every chunk ends inside the file. It walks the list again to find the first "fmt " and "data"
 * chunks, checks the claimed layout against fixed bounds before allocating, and converts
 * interleaved frames block by block into per-channel floats. Non-finite samples are zeroed before
 * the result replaces the caller's buffer.
 */
#include "render/RenderedWav.h"

#include "render/SegmentPostProcessor.h"

#include <cstring>
#include <limits>
#include <optional>
#include <vector>

namespace
{
// Limits no rendered file comes near.
constexpr int kMaxDecodedChannels = 16;
// Together with kMaxDecodedSeconds this caps the frame count: at 48000 Hz, at most 172,800,000
// frames pass.
constexpr double kMaxDecodedSampleRate = 768000.0;
constexpr double kMaxDecodedSeconds = 3600.0;

constexpr juce::uint16 kFormatPcm = 1;
constexpr juce::uint16 kFormatFloat = 3;
constexpr juce::uint16 kFormatExtensible = 0xfffe;
// The extensible format's sub-format GUID after its leading format tag.
constexpr juce::uint8 kSubFormatTail[12] = { 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71 };

void log (const juce::String& text)
{
    juce::Logger::writeToLog (text);
}

// Little-endian reads: byte 0 is least significant.
juce::uint16 le16 (const juce::uint8* p) { return (juce::uint16) (p[0] | (p[1] << 8)); }
juce::uint32 le32 (const juce::uint8* p) { return (juce::uint32) p[0] | ((juce::uint32) p[1] << 8) | ((juce::uint32) p[2] << 16) | ((juce::uint32) p[3] << 24); }

bool isRiffWave (juce::InputStream& in)
{
    char head[12] {};
    return in.read (head, 12) == 12 && std::memcmp (head, "RIFF", 4) == 0 && std::memcmp (head + 8, "WAVE", 4) == 0;
}

// Every chunk after the 12-byte RIFF head, as far as the file goes, ends inside the file.
bool riffChunksFitFile (juce::InputStream& in, juce::int64 fileBytes)
{
    juce::int64 position = 12;
    while (position + 8 <= fileBytes)
    {
        in.setPosition (position);
        char type[4];
        if (in.read (type, 4) != 4)
            return false;
        // The length is taken as unsigned, so a huge value stays positive and cannot move the walk
        // backwards.
        const auto length = (juce::int64) (juce::uint32) in.readInt();
        // An odd-length chunk is followed by a pad byte, and that byte may be missing at the end
        // of the file: a 5-byte chunk at 12 ends at 26, and a 25-byte file still passes.
        const auto end = position + 8 + length + (length & 1);
        if (end > fileBytes + (length & 1))
            return false;
        position = end;
    }
    return true;
}

struct SampleLayout
{
    int channels = 0;
    double sampleRate = 0.0;
    int bitsPerSample = 0;
    bool isFloat = false;
    juce::int64 dataStart = 0;
    juce::int64 dataBytes = 0;
};

// The first "fmt " and "data" chunks, every other chunk skipped unread; nothing when either
// is missing or the format is not one of the forms read.
std::optional<SampleLayout> findSampleLayout (juce::InputStream& in, juce::int64 fileBytes)
{
    std::optional<SampleLayout> format;
    std::optional<std::pair<juce::int64, juce::int64>> data;

    // The walk stops once both chunks are found, so chunks after them are never read.
    for (juce::int64 position = 12; position + 8 <= fileBytes && ! (format && data);)
    {
        in.setPosition (position);
        juce::uint8 head[8];
        if (in.read (head, 8) != 8)
            return std::nullopt;
        const auto length = (juce::int64) le32 (head + 4);
        const auto body = position + 8;

        if (std::memcmp (head, "fmt ", 4) == 0 && ! format)
        {
            juce::uint8 fmt[40] {};
            // At most 40 bytes are read; for a chunk of 16 to 39 bytes only its own length is
            // read, and the rest stays zero.
            const auto wanted = (int) juce::jmin ((juce::int64) sizeof (fmt), length);
            if (length < 16 || in.read (fmt, wanted) != wanted)
                return std::nullopt;

            auto tag = le16 (fmt);
            if (tag == kFormatExtensible)
            {
                // The extensible form needs the full 40 bytes and the expected sub-format bytes,
                // and the two bytes after the inner tag must be zero; the inner tag at offset 24
                // then decides the sample form.
                if (length < 40 || std::memcmp (fmt + 28, kSubFormatTail, sizeof (kSubFormatTail)) != 0 || le16 (fmt + 26) != 0)
                    return std::nullopt;
                tag = le16 (fmt + 24);
            }

            SampleLayout layout;
            layout.channels = le16 (fmt + 2);
            layout.sampleRate = (double) le32 (fmt + 4);
            layout.bitsPerSample = le16 (fmt + 14);
            layout.isFloat = tag == kFormatFloat;
            const bool known = (tag == kFormatPcm && (layout.bitsPerSample == 8 || layout.bitsPerSample == 16
                                                      || layout.bitsPerSample == 24 || layout.bitsPerSample == 32))
                            || (tag == kFormatFloat && layout.bitsPerSample == 32);
            if (! known || layout.channels < 1 || layout.sampleRate <= 0.0)
                return std::nullopt;
            format = layout;
        }
        else if (std::memcmp (head, "data", 4) == 0 && ! data)
        {
            // The data length is clipped to the bytes present: with a 1000-byte file, the body at
            // 44 and a claim of 2000, 956 bytes are used.
            data = std::make_pair (body, juce::jmin (length, fileBytes - body));
        }
        // Skips the body and its pad byte, whether or not the chunk was used.
        position = body + length + (length & 1);
    }

    if (! format || ! data)
        return std::nullopt;
    format->dataStart = data->first;
    format->dataBytes = data->second;
    return format;
}

// One sample as JUCE's reader gives it: integers scaled by 2^-(bits - 1), floats as stored.
float sampleAt (const juce::uint8* p, int bits, bool isFloat)
{
    if (isFloat)
    {
        float f;
        std::memcpy (&f, p, sizeof (f));
        return f;
    }
    switch (bits)
    {
        // 8-bit samples are unsigned, centred on 128.
        case 8:  return (float) ((int) p[0] - 128) * (1.0f / 128.0f);
        case 16: return (float) (juce::int16) le16 (p) * (1.0f / 32768.0f);
        // The three bytes fill the top of an int32, and the division by 256 sign-extends them: ff
        // ff 7f gives 8388607, about 0.9999999.
        case 24: return (float) ((juce::int32) ((juce::uint32) p[0] << 8 | (juce::uint32) p[1] << 16 | (juce::uint32) p[2] << 24) / 256)
                      * (1.0f / 8388608.0f);
        default: return (float) (juce::int32) le32 (p) * (1.0f / 2147483648.0f);
    }
}
} // namespace

namespace sorvel
{
bool decodeRenderedWav (const juce::File& file, juce::AudioBuffer<float>& out, double& sampleRate, bool& noReader)
{
    // Cleared first, so that it is set only by the not-RIFF and unreadable-format cases.
    noReader = false;
    juce::FileInputStream input (file);
    // A file that fails to open counts as 0 bytes and is reported through noReader.
    const auto fileBytes = input.openedOk() ? input.getTotalLength() : (juce::int64) 0;
    if (fileBytes < 12 || ! isRiffWave (input))
    {
        noReader = true;
        return false;
    }

    // A chunk that runs past the end is logged, and noReader stays false.
    if (! riffChunksFitFile (input, fileBytes))
    {
        log ("[Scheduler] Audio file too long to decode: " + file.getFullPathName());
        return false;
    }

    const auto layout = findSampleLayout (input, fileBytes);
    if (! layout)
    {
        noReader = true;
        return false;
    }

    const auto bytesPerSample = layout->bitsPerSample / 8;
    const auto bytesPerFrame = bytesPerSample * layout->channels;
    // A trailing partial frame is dropped: 3 data bytes of 16-bit stereo (4 bytes per frame) give
    // length 0, and the call returns false.
    const auto length = layout->dataBytes / bytesPerFrame;
    if (length < 1)
        return false;

    // The header's claims are checked before anything is allocated, in bounds no rendered
    // segment comes near.
    const bool sane = layout->channels <= kMaxDecodedChannels
                   && layout->sampleRate >= 1.0 && layout->sampleRate <= kMaxDecodedSampleRate
                   && length <= (juce::int64) (layout->sampleRate * kMaxDecodedSeconds)
                   && length <= std::numeric_limits<int>::max();
    if (! sane)
    {
        log ("[Scheduler] Audio file too long to decode: " + file.getFullPathName());
        return false;
    }

    // Decoding goes into a local buffer, so out is left untouched on every early return.
    juce::AudioBuffer<float> decoded (layout->channels, (int) length);
    constexpr int kFramesPerBlock = 4096;
    // Sized for one block: 4096 frames of 16 channels at 32 bits is 262,144 bytes.
    std::vector<juce::uint8> block ((size_t) (kFramesPerBlock * bytesPerFrame));
    input.setPosition (layout->dataStart);

    for (int frame = 0; frame < (int) length;)
    {
        const auto frames = juce::jmin (kFramesPerBlock, (int) length - frame);
        const auto bytes = frames * bytesPerFrame;
        // A short read, such as a file truncated after the checks, fails the whole decode.
        if (input.read (block.data(), bytes) != bytes)
            return false;
        for (int ch = 0; ch < layout->channels; ++ch)
        {
            auto* dest = decoded.getWritePointer (ch, frame);
            // src starts at this channel's offset within the first frame and moves one frame per
            // sample.
            const auto* src = block.data() + ch * bytesPerSample;
            for (int i = 0; i < frames; ++i, src += bytesPerFrame)
                dest[i] = sampleAt (src, layout->bitsPerSample, layout->isFloat);
        }
        frame += frames;
    }

    // Runs before the buffer is handed out, so the caller never sees NaN or infinite samples.
    SegmentPostProcessor::replaceNonFiniteSamples (decoded);
    sampleRate = layout->sampleRate;
    out = std::move (decoded);
    return true;
}
} // namespace sorvel
