/*
 * Runs the three file-changing script steps. Each step arrives as a word list whose first word is
 * the command. runFileStep dispatches on that word, and each step expands a leading "~/" against
 * HOME and reports failure through the error string. Writing creates missing parent folders first.
 * Call isFileStep before runFileStep, because runFileStep treats any word other than write_file or
 * replace_file as remove_file.
 */
#include "FileSteps.h"
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace notation_host
{
std::string expandHome (const std::string& path)
{
    // Only a "~/" prefix is expanded; "~" alone and "~name/" stay as they are, and so does
    // everything when HOME is unset. With HOME=/tmp/h, "~/a.txt" becomes "/tmp/h/a.txt", because
    // substr(1) keeps the slash.
    if (path.rfind ("~/", 0) == 0)
        if (const char* home = std::getenv ("HOME"))
            return std::string (home) + path.substr (1);
    return path;
}

namespace
{
bool makeParents (const std::string& path, std::string& error)
{
    // Starting at index 1 avoids making an empty folder name for an absolute path. For example,
    // "/tmp/h/x/f.txt" creates /tmp, /tmp/h and /tmp/h/x, and existing folders are accepted.
    for (auto slash = path.find ('/', 1); slash != std::string::npos; slash = path.find ('/', slash + 1))
    {
        const auto dir = path.substr (0, slash);
        if (::mkdir (dir.c_str(), 0755) != 0 && errno != EEXIST)
        {
            error = "cannot create folder " + dir + ": " + std::strerror (errno);
            return false;
        }
    }
    return true;
}

bool writeBytes (const std::string& path, const std::string& bytes, std::string& error)
{
    if (! makeParents (path, error))
        return false;
    std::ofstream out (path, std::ios::binary | std::ios::trunc);
    out << bytes;
    out.close();
    // Checked after close so that failures while flushing are caught too.
    if (! out)
    {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

bool readBytes (const std::string& path, std::string& bytes, std::string& error)
{
    std::ifstream in (path, std::ios::binary);
    if (! in)
    {
        error = "cannot read " + path;
        return false;
    }
    bytes.assign (std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>());
    return true;
}

// write_file <path> <text...>: the file's content becomes the rest of the line, written in place.
bool writeFile (const std::vector<std::string>& w, std::string& error)
{
    if (w.size() < 2)
    {
        error = "write_file needs a path";
        return false;
    }
    std::string text;
    // Words are rejoined with single spaces: "write_file ~/a b  c" writes "b c\n", and with no
    // text the file holds only "\n".
    for (size_t i = 2; i < w.size(); ++i)
        text += (i > 2 ? " " : "") + w[i];
    return writeBytes (expandHome (w[1]), text + "\n", error);
}

// replace_file <source> <path>: the source's bytes go to a temporary file beside the path,
// which is then renamed over it (a new file in one step, as editors save).
bool replaceFile (const std::vector<std::string>& w, std::string& error)
{
    if (w.size() < 3)
    {
        error = "replace_file needs a source and a path";
        return false;
    }
    std::string bytes;
    const auto target = expandHome (w[2]);
    // The temporary file sits in the target's folder, so rename replaces the target in one step on
    // the same file system.
    const auto temp = target + ".host-tmp";
    if (! readBytes (expandHome (w[1]), bytes, error) || ! writeBytes (temp, bytes, error))
        return false;
    if (std::rename (temp.c_str(), target.c_str()) != 0)
    {
        error = "cannot rename over " + target + ": " + std::strerror (errno);
        ::unlink (temp.c_str());
        return false;
    }
    return true;
}

// remove_file <path>: fails when there is no such file.
bool removeFile (const std::vector<std::string>& w, std::string& error)
{
    if (w.size() < 2)
    {
        error = "remove_file needs a path";
        return false;
    }
    const auto path = expandHome (w[1]);
    // Fails with ENOENT when the file does not exist.
    if (::unlink (path.c_str()) != 0)
    {
        error = "cannot remove " + path + ": " + std::strerror (errno);
        return false;
    }
    return true;
}
} // namespace

bool isFileStep (const std::string& command)
{
    return command == "write_file" || command == "replace_file" || command == "remove_file";
}

// Expects at least one word.
bool runFileStep (const std::vector<std::string>& w, std::string& error)
{
    if (w[0] == "write_file")
        return writeFile (w, error);
    if (w[0] == "replace_file")
        return replaceFile (w, error);
    return removeFile (w, error);
}
} // namespace notation_host
